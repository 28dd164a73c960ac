// /proc/sys on the host: the base tables through real proc inodes (reads,
// writes and the position rule of the value handlers), the row checks and
// their messages, duplicates, name order, directories made and dropped on
// demand, nested tables, permissions, change notification, namespaced sets
// seen through links, and unregistration waiting for a handler.
#include <algorithm>

#include "fs/proc/proc_fixture.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/stat.h>
#include <varnu/sysctl.h>

namespace {

// A /proc/sys directory on the proc fixture, as the proc root makes it.
class sysctl_env {
 public:
  // Makes "sys" under the proc root and then swaps its operations for the sysctl directory's, so
  // that lookups below it go to the sysctl code, as the proc root does.
  explicit sysctl_env(bool own_task = true) : p(own_task) {
    proc_dir_entry *de = proc_mkdir("sys", nullptr);
    EXPECT_NE(de, nullptr);
    de->proc_iops = &proc_sys_dir_operations;
    de->proc_fops = &proc_sys_dir_file_operations;
    de->nlink = 0;
    sys = p.lookup(p.root, "sys");
    EXPECT_NE(sys, nullptr);
  }
  ~sysctl_env() {
    // Puts the held dentries newest first, which drops children before their parents, since walk()
    // pushes each parent before its child.
    for (auto it = held.rbegin(); it != held.rend(); ++it) dput(*it);
    dput(sys);
    // Drop the cached dentries (and with their inodes the headers' counts).
    shrink_dcache_parent(p.root);
    remove_proc_entry("sys", nullptr);
    host::printk_clear();
  }

  // The dentry of a path below /proc/sys ("" is /proc/sys), or none.
  dentry *walk(const std::string &path) {
    // Every dentry found, including the intermediate ones, is pushed to held and keeps its
    // reference until the environment ends. A component under a file stops the walk at the check
    // for a lookup operation, so "kernel/printk/x" gives none.
    dentry *d = sys;
    size_t start = 0;
    while (start < path.size()) {
      size_t slash = path.find('/', start);
      std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!d_inode(d)->i_op->lookup) return nullptr;  // not a directory
      d = p.lookup(d, name.c_str());
      if (!d) return nullptr;
      held.push_back(d);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return d;
  }

  struct open_file {
    proc_env::open_file of;
    bool ok = false;
  };
  bool open(open_file &o, const std::string &path) {
    dentry *d = walk(path);
    if (!d) return false;
    p.open(o.of, d);
    // Only an open result of 0 counts as open; the file is left unreleased.
    o.ok = o.of.open_result == 0;
    return o.ok;
  }

  std::string read(const std::string &path) {
    open_file o;
    if (!open(o, path)) return "no file";
    return p.read(&o.of.f);
  }

  ssize_t write(file *f, const std::string &text, loff_t pos = 0) {
    host::user_thread_scope s(p.us);
    p.us.poke(UBUF, text.data(), text.size());
    // f_pos is set before the call, so the handler sees the given position; the handler's result
    // is returned unchanged.
    f->f_pos = pos;
    return f->f_op->write(f, reinterpret_cast<const char *>(UBUF), text.size(), &f->f_pos);
  }
  ssize_t write(const std::string &path, const std::string &text, loff_t pos = 0) {
    open_file o;
    // A value that no handler returns, marking a path that could not be opened.
    if (!open(o, path)) return -9999;
    return write(&o.of.f, text, pos);
  }

  std::vector<std::string> list(const std::string &path) {
    dentry *d = path.empty() ? sys : walk(path);
    if (!d) return {"no directory"};
    listing l;
    file f{};
    f.f_path.dentry = d;
    f.f_inode = d_inode(d);
    f.f_op = d_inode(d)->i_fop;
    EXPECT_EQ(f.f_op->iterate_shared(&f, &l.ctx), 0);
    return l.names;
  }

  proc_env p;
  dentry *sys = nullptr;
  std::vector<dentry *> held;
};

using names = std::vector<std::string>;

// The kernel log since the last clear, its pieces (continuations too)
// joined without their level markers.
std::string log_text() {
  std::string t;
  for (const auto &r : host::printk_log()) t += r.text;
  return t;
}

// Shared by every test below; a test that changes one of them sets it back before it ends.
int value_a = 1, value_b = 2, value_c = 3;

// --- The base tables ---------------------------------------------------------------------------------

TEST(ProcSys, BaseTablesReadAndWriteThroughTheirHandlers) {
  sysctl_env s;
  // As user id 0 with no capabilities.
  s.p.env.become(0, 0, {});
  sysctl_header *base = register_sysctl_table(sysctl_base_table);
  ASSERT_NE(base, nullptr) << "every base row passes the checks";
  names top = s.list("");
  for (const char *dir : {"kernel", "vm", "fs", "debug", "dev"})
    EXPECT_NE(std::find(top.begin(), top.end(), dir), top.end()) << dir;

  EXPECT_EQ(s.read("kernel/printk"), "7\t4\t1\t7\n");
  EXPECT_EQ(s.read("vm/min_free_kbytes"), std::to_string(min_free_kbytes) + "\n");
  {
    sysctl_env::open_file o;
    ASSERT_TRUE(s.open(o, "kernel/printk"));
    // Writing "4" sets only the first of the four values; the rest keep theirs, as the next read
    // shows.
    EXPECT_EQ(s.write(&o.of.f, "4"), 1);
    EXPECT_EQ(console_printk[0], 4);
    EXPECT_EQ(s.read("kernel/printk"), "4\t4\t1\t7\n");
    // A write at a later position is taken and ignored.
    EXPECT_EQ(s.write(&o.of.f, "6", 3), 1);
    EXPECT_EQ(s.read("kernel/printk"), "4\t4\t1\t7\n");
    // Restores the first value, so the later read sees the starting contents again.
    EXPECT_EQ(s.write(&o.of.f, "7\n"), 2);
  }
  EXPECT_EQ(s.read("kernel/printk"), "7\t4\t1\t7\n");
  // A read from the end gives nothing.
  {
    sysctl_env::open_file o;
    ASSERT_TRUE(s.open(o, "kernel/printk"));
    EXPECT_EQ(s.p.read(&o.of.f), "7\t4\t1\t7\n");
    // The first read left the position at the end, so the second gives an empty string.
    EXPECT_EQ(s.p.read(&o.of.f), "");
  }
  // A name that is not there, and a file used as a directory.
  EXPECT_EQ(s.walk("kernel/no_such_row"), nullptr);
  EXPECT_EQ(s.walk("kernel/printk/x"), nullptr);
  unregister_sysctl_table(base);
  EXPECT_EQ(s.list(""), (names{".", ".."})) << "the directories went with their last table";
}

// --- Registration ------------------------------------------------------------------------------------

TEST(ProcSys, RowChecksPrintEveryProblemAndRegisterNothing) {
  // Each bad row follows a valid "ok" row; the test expects every message for the bad row and no
  // trace of the registration, not even "ok" or the directory "t".
  sysctl_env s;
  ctl_table child[] = {{"c", &value_a, sizeof(int), 0644, proc_dointvec}, {}};
  struct {
    ctl_table row;
    std::vector<std::string> messages;
  } cases[] = {
      {{"r", nullptr, sizeof(int), 0644, proc_dointvec}, {"sysctl table check failed: t/r No data\n"}},
      {{"r", nullptr, sizeof(int), 01644, proc_dointvec},
       {"sysctl table check failed: t/r No data\n", "sysctl table check failed: t/r bogus .mode 01644\n"}},
      {{"r", &value_a, 0, 0644, proc_dostring}, {"sysctl table check failed: t/r No maxlen\n"}},
      {{"r", &value_a, sizeof(int), 0644, nullptr}, {"sysctl table check failed: t/r No proc_handler\n"}},
      {{"r", nullptr, 0, 0555, proc_dointvec, child},
       {"sysctl table check failed: t/r Not a file\n", "sysctl table check failed: t/r No data\n",
        "sysctl table check failed: t/r No maxlen\n", "sysctl table check failed: t/r bogus .mode 0555\n"}},
      // Handlers of their own may go without data.
      {{"r", nullptr, 0, 0644, proc_do_cad_pid}, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.messages.empty() ? "accepted" : c.messages[0]);
    ctl_table table[] = {{"ok", &value_b, sizeof(int), 0644, proc_dointvec}, c.row, {}};
    // The log is cleared first, so that only this registration's check messages are counted; other
    // log lines are filtered out.
    host::printk_clear();
    sysctl_header *h = register_sysctl("t", table);
    std::vector<std::string> got;
    for (const auto &r : host::printk_log())
      if (r.text.find("sysctl table check failed") != std::string::npos) got.push_back(r.text);
    EXPECT_EQ(got, c.messages);
    if (c.messages.empty()) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(s.list("t"), (names{".", "..", "ok", "r"}));
      unregister_sysctl_table(h);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(s.walk("t"), nullptr) << "nothing registered, not even the directory";
    }
  }
}

TEST(ProcSys, DuplicatesAreRefusedAndRowsListInNameOrder) {
  sysctl_env s;
  ctl_table first[] = {{"b", &value_a, sizeof(int), 0644, proc_dointvec}, {}};
  ctl_table dup[] = {{"aaa", &value_b, sizeof(int), 0644, proc_dointvec},
                     {"b", &value_b, sizeof(int), 0644, proc_dointvec},
                     {}};
  ctl_table other[] = {{"aaa", &value_c, sizeof(int), 0644, proc_dointvec},
                       {"ab", &value_c, sizeof(int), 0644, proc_dointvec},
                       {}};
  sysctl_header *h1 = register_sysctl("a/b", first);
  ASSERT_NE(h1, nullptr);
  host::printk_clear();
  // "a//b/" names the same directory as "a/b", so the second "b" is found to be a duplicate;
  // "aaa", inserted just before it, must not stay.
  EXPECT_EQ(register_sysctl("a//b/", dup), nullptr);
  EXPECT_NE(log_text().find("sysctl duplicate entry: /a/b//b\n"), std::string::npos)
      << "the duplicate message names the directory and the row";
  // The row inserted before the duplicate went again.
  EXPECT_EQ(s.list("a/b"), (names{".", "..", "b"}));
  // "other" gets a new "aaa", which now succeeds because the failed one was taken back.
  sysctl_header *h2 = register_sysctl("a/b", other);
  ASSERT_NE(h2, nullptr);
  // Plain byte order, not the length-first order of the proc registry.
  EXPECT_EQ(s.list("a/b"), (names{".", "..", "aaa", "ab", "b"}));
  EXPECT_EQ(s.read("a/b/aaa"), "3\n");
  unregister_sysctl_table(h1);
  EXPECT_EQ(s.list("a/b"), (names{".", "..", "aaa", "ab"}));
  unregister_sysctl_table(h2);
  EXPECT_EQ(s.list(""), (names{".", ".."})) << "directories made on demand go with their last table";
  // A file in the way of a path.
  ctl_table file_a[] = {{"f", &value_a, sizeof(int), 0644, proc_dointvec}, {}};
  sysctl_header *hf = register_sysctl("d", file_a);
  host::printk_clear();
  // The path runs into the file "f"; the message carries the path as the code printed it and the
  // error number.
  EXPECT_EQ(register_sysctl("d/f/g", first), nullptr);
  EXPECT_NE(log_text().find("sysctl could not get directory: /d//f -20\n"), std::string::npos);
  unregister_sysctl_table(hf);
  // A null header must be accepted.
  unregister_sysctl_table(nullptr);
}

TEST(ProcSys, NestedTablesBecomeFlatSubHeaders) {
  sysctl_env s;
  ctl_table leaf[] = {{"x", &value_a, sizeof(int), 0644, proc_dointvec}, {}};
  ctl_table lone[] = {{"leaf", nullptr, 0, 0555, nullptr, leaf}, {}};
  ctl_table top[] = {{"n", nullptr, 0, 0555, nullptr, lone}, {}};
  // A chain of lone directories: one flat table under "n/leaf".
  sysctl_header *h = register_sysctl_table(top);
  ASSERT_NE(h, nullptr);
  // The header keeps the caller's top table, while its parent's first row is "leaf": the rows sit
  // flat in n/leaf.
  EXPECT_EQ(h->ctl_table_arg, top);
  ASSERT_NE(h->parent, nullptr);
  EXPECT_STREQ(h->parent->header.rows[0].procname, "leaf");
  EXPECT_EQ(s.read("n/leaf/x"), "1\n");

  // Files mixed with directories: the files are registered from a copy.
  ctl_table sub1[] = {{"y", &value_b, sizeof(int), 0644, proc_dointvec}, {}};
  ctl_table sub2[] = {{"z", &value_c, sizeof(int), 0444, proc_dointvec}, {}};
  ctl_table mixed[] = {{"s1", nullptr, 0, 0555, nullptr, sub1},
                       {"f", &value_a, sizeof(int), 0644, proc_dointvec},
                       {"s2", nullptr, 0, 0555, nullptr, sub2},
                       {}};
  ctl_table outer[] = {{"m", nullptr, 0, 0555, nullptr, mixed}, {}};
  sysctl_header *hm = register_sysctl_table(outer);
  ASSERT_NE(hm, nullptr);
  EXPECT_EQ(s.list("m"), (names{".", "..", "f", "s1", "s2"}));
  EXPECT_EQ(s.read("m/s1/y"), "2\n");
  EXPECT_EQ(s.read("m/s2/z"), "3\n");
  EXPECT_EQ(s.list(""), (names{".", "..", "m", "n"}));

  // A registration failing half-way takes back what it registered.
  ctl_table clash_sub[] = {{"y", &value_c, sizeof(int), 0644, proc_dointvec}, {}};
  ctl_table clash[] = {{"g", &value_a, sizeof(int), 0644, proc_dointvec},
                       {"s1", nullptr, 0, 0555, nullptr, clash_sub},
                       {}};
  ctl_table clash_outer[] = {{"m", nullptr, 0, 0555, nullptr, clash}, {}};
  // "g" would fit, but "s1/y" already exists, so nothing is registered and "m" keeps only its
  // earlier names.
  EXPECT_EQ(register_sysctl_table(clash_outer), nullptr);
  EXPECT_EQ(s.list("m"), (names{".", "..", "f", "s1", "s2"}));

  // A path of 4096 bytes or more is refused.
  std::string longname(4092, 'l');
  ctl_table longdir[] = {{longname.c_str(), nullptr, 0, 0555, nullptr, leaf}, {}};
  const ctl_path path[] = {{"p"}, {}};
  EXPECT_EQ(register_sysctl_paths(path, longdir), nullptr);
  // After both are gone, /proc/sys holds only its own entries again.
  unregister_sysctl_table(hm);
  unregister_sysctl_table(h);
  EXPECT_EQ(s.list(""), (names{".", ".."}));
  host::printk_clear();
}

// --- Files ---------------------------------------------------------------------------------------------

TEST(ProcSys, PermissionsFollowTheRowModeWithoutOverride) {
  sysctl_env s;
  ctl_table table[] = {{"ro", &value_a, sizeof(int), 0444, proc_dointvec},
                       {"root_only", &value_b, sizeof(int), 0600, proc_dointvec},
                       {"rw", &value_c, sizeof(int), 0644, proc_dointvec},
                       {}};
  sysctl_header *h = register_sysctl("perm", table);
  ASSERT_NE(h, nullptr);
  struct {
    uid_t uid;
    gid_t gid;
    const char *row;
    int mask;
    int result;
  } cases[] = {
      {0, 0, "ro", MAY_READ, 0},
      {0, 0, "ro", MAY_WRITE, -EACCES},  // even for user id 0
      {1000, 1000, "ro", MAY_READ, 0},
      {0, 0, "root_only", MAY_READ | MAY_WRITE, 0},
      {1000, 0, "root_only", MAY_READ, -EACCES},  // group 0 is not enough
      {1000, 1000, "root_only", MAY_READ, -EACCES},
      {1000, 1000, "rw", MAY_WRITE, -EACCES},
      {1000, 1000, "rw", MAY_READ, 0},
      {0, 0, "rw", MAY_EXEC, -EACCES},  // never executable
      {0, 0, "rw", MAY_WRITE | MAY_NOT_BLOCK, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.row) + " uid " + std::to_string(c.uid) + " mask " + std::to_string(c.mask));
    // Both capabilities are given in every case, so each refusal shows that the row mode alone
    // decides.
    s.p.env.become(c.uid, c.gid, {CAP_DAC_OVERRIDE, CAP_SYS_ADMIN});
    // Each walk adds to held; the dentries stay referenced until the environment ends.
    inode *ino = d_inode(s.walk(std::string("perm/") + c.row));
    EXPECT_EQ(ino->i_op->permission(ino, c.mask), c.result);
  }
  // The directory itself: searchable, not writable.
  inode *dir = d_inode(s.sys);
  EXPECT_EQ(dir->i_op->permission(dir, MAY_EXEC | MAY_READ), 0);
  EXPECT_EQ(dir->i_op->permission(dir, MAY_WRITE), -EACCES);
  // Attributes: the row's mode; mode and owner changes are refused.
  s.p.env.become(0, 0, {});
  dentry *rw = s.walk("perm/rw");
  struct kstat st{};
  path pp{};
  pp.dentry = rw;
  EXPECT_EQ(d_inode(rw)->i_op->getattr(&pp, &st, 0, 0), 0);
  EXPECT_EQ(st.mode, S_IFREG | 0644);
  iattr chmod{};
  chmod.ia_valid = ATTR_MODE;
  chmod.ia_mode = 0666;
  // Refused even as user id 0.
  EXPECT_EQ(d_inode(rw)->i_op->setattr(rw, &chmod), -EPERM);
  // A descriptor opened while allowed, used after the right went: -EPERM.
  sysctl_env::open_file o;
  // Opened and written as user id 0; after the switch to 1000, both the write and the read fail,
  // so the rights are checked on each use and not only at open.
  ASSERT_TRUE(s.open(o, "perm/root_only"));
  EXPECT_EQ(s.write(&o.of.f, "5"), 1);
  EXPECT_EQ(value_b, 5);
  s.p.env.become(1000, 1000, {});
  EXPECT_EQ(s.write(&o.of.f, "6"), -EPERM);
  EXPECT_EQ(s.p.read(&o.of.f), "error " + std::to_string(-EPERM));
  EXPECT_EQ(value_b, 5);
  // Puts value_b back to its starting value for the other tests.
  value_b = 2;
  unregister_sysctl_table(h);
}

// Defines the poll state that the row's poll field points at and that proc_sys_poll_notify is
// given.
DEFINE_CTL_TABLE_POLL(test_poll);

TEST(ProcSys, PollReportsEachChangeOnce) {
  sysctl_env s;
  ctl_table table[] = {{"polled", &value_a, sizeof(int), 0644, proc_dointvec, nullptr, &test_poll}, {}};
  sysctl_header *h = register_sysctl("n", table);
  ASSERT_NE(h, nullptr);
  sysctl_env::open_file o;
  ASSERT_TRUE(s.open(o, "n/polled"));
  file *f = &o.of.f;
  // The first poll gives the quiet mask; after a notify the next poll gives another mask, and the
  // poll after that gives the quiet one again, so each change is reported once per file.
  EXPECT_EQ(f->f_op->poll(f, nullptr), 0x45u);
  proc_sys_poll_notify(&test_poll);
  EXPECT_EQ(f->f_op->poll(f, nullptr), 0x4Bu);
  EXPECT_EQ(f->f_op->poll(f, nullptr), 0x45u);
  // A null state must be tolerated.
  proc_sys_poll_notify(nullptr);
  // A file opened after a change starts from that change.
  proc_sys_poll_notify(&test_poll);
  sysctl_env::open_file o2;
  ASSERT_TRUE(s.open(o2, "n/polled"));
  // o2 opened after the change and so sees the quiet mask, while f, which has not polled since
  // that change, still reports it.
  EXPECT_EQ(o2.of.f.f_op->poll(&o2.of.f, nullptr), 0x45u);
  EXPECT_EQ(f->f_op->poll(f, nullptr), 0x4Bu);
  unregister_sysctl_table(h);
  // Once the table is gone: error and hang-up, and reads fail.
  EXPECT_EQ(f->f_op->poll(f, nullptr), 0x18u);
  EXPECT_EQ(s.p.read(f), "error " + std::to_string(-ENOENT));
}

// --- Sets of namespaces ------------------------------------------------------------------------------

int seen_calls;
// Counts its calls and always answers 1, so the set's rows are visible.
int test_is_seen(sysctl_set *) {
  seen_calls++;
  return 1;
}
sysctl_set ns_set;
// Ignores the root and always gives ns_set, so every lookup through ns_root ends there.
sysctl_set *test_lookup(sysctl_root *) { return &ns_set; }
sysctl_root ns_root = {{}, test_lookup, nullptr, nullptr};

TEST(ProcSys, RowsOfAnotherSetAppearThroughLinks) {
  sysctl_env s;
  // The set must be set up before rows are registered in it.
  setup_sysctl_set(&ns_set, &ns_root, test_is_seen);
  ctl_table empty[] = {{}};
  ctl_table dir[] = {{"user", nullptr, 0, 0555, nullptr, empty}, {}};
  sysctl_header *hd = register_sysctl_table(dir);
  ASSERT_NE(hd, nullptr);
  ctl_table rows[] = {{"max_a", &value_a, sizeof(int), 0644, proc_dointvec},
                      {"max_b", &value_b, sizeof(int), 0644, proc_dointvec},
                      {}};
  // Rows in ns_set under the same path "user" that the default set holds as an empty directory;
  // the listing of /proc/sys/user shows them.
  sysctl_header *hn = __register_sysctl_table(&ns_set, "user", rows);
  ASSERT_NE(hn, nullptr);
  EXPECT_EQ(s.list("user"), (names{".", "..", "max_a", "max_b"}));
  EXPECT_EQ(s.read("user/max_b"), "2\n");
  inode *ino = d_inode(s.walk("user/max_a"));
  EXPECT_EQ(PROC_I(ino)->sysctl, hn) << "the link was followed into the set";
  EXPECT_TRUE(S_ISREG(ino->i_mode));
  // Drops every held dentry and shrinks the cache, so that no cached inode still refers to hn when
  // it is unregistered.
  for (dentry *d : s.held) dput(d);
  s.held.clear();
  shrink_dcache_parent(s.p.root);
  unregister_sysctl_table(hn);
  EXPECT_EQ(s.list("user"), (names{".", ".."})) << "the links went with the rows";
  // The set is retired only after its rows are gone; no warning may be raised.
  retire_sysctl_set(&ns_set);
  EXPECT_TRUE(host::take_warnings().empty());
  unregister_sysctl_table(hd);
}

// --- Unregistration waits for handlers ----------------------------------------------------------------

completion *handler_gate;
// Set while slow_handler waits at the gate; the harness polls it to know that the reader is inside
// the handler.
bool in_handler;
// Blocks on handler_gate before doing the ordinary integer work, holding the row in use for as
// long as the test keeps the gate closed.
int slow_handler(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  in_handler = true;
  wait_for_completion(handler_gate);
  in_handler = false;
  return proc_dointvec(table, write, buffer, lenp, ppos);
}

TEST(ProcSys, UnregistrationWaitsForAHandlerAndRefusesNewUsers) {
  // Run under two scheduler seeds, on one CPU with the tick; the environment is built without its
  // own task, so the harness's tasks run the reads.
  for (u32 seed : host::seeds(2)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
    sysctl_env s(false);
    completion gate;
    init_completion(&gate);
    handler_gate = &gate;
    in_handler = false;
    ctl_table table[] = {{"slow", &value_c, sizeof(int), 0644, slow_handler}, {}};
    sysctl_header *head = register_sysctl("w", table);
    ASSERT_NE(head, nullptr);
    sysctl_env::open_file o;
    ASSERT_TRUE(s.open(o, "w/slow"));
    file *f = &o.of.f;
    ssize_t first = 0, late = 0;
    auto *reader = h.spawn("reader", [&] {
      host::user_thread_scope us(s.p.us);
      first = f->f_op->read(f, reinterpret_cast<char *>(UBUF), 64, &f->f_pos);
    });
    // The removal starts only once the reader is known to be inside the handler.
    ASSERT_TRUE(h.run_until([&] { return in_handler; }, 10 * MS));
    bool gone = false;
    auto *remover = h.spawn("remover", [&] {
      unregister_sysctl_table(head);
      gone = true;
    });
    // Five milliseconds with the gate still closed: the remover must still be blocked.
    h.run_for(5 * MS);
    EXPECT_FALSE(gone) << "unregistration returned while a handler ran";
    // The latecomer uses its own position and must fail at once with -ENOENT instead of waiting,
    // and it finishes while the gate is still closed.
    auto *latecomer = h.spawn("late", [&] {
      host::user_thread_scope us(s.p.us);
      loff_t pos = 0;
      late = f->f_op->read(f, reinterpret_cast<char *>(UBUF), 64, &pos);
    });
    ASSERT_TRUE(h.run_until([&] { return latecomer->finished; }, 10 * MS));
    EXPECT_EQ(late, -ENOENT) << "a read started after unregistration began";
    // Opening the gate lets the reader finish, and only then can the remover return.
    complete(&gate);
    ASSERT_TRUE(h.run_until([&] { return reader->finished && remover->finished; }, 10 * MS));
    // value_c is 3, so the read gives "3\n", two bytes.
    EXPECT_EQ(first, 2) << "the running read completed";
    EXPECT_EQ(s.list(""), (names{".", ".."}));
  }
}

}  // namespace
