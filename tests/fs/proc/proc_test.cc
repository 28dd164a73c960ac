// The proc registry and filesystem on the host: name order, refused and
// duplicate names with their warnings, inode numbers, link counts, removal
// (leaks, subtrees, rundown of running operations and open files, release
// called once when a close races the removal), the file wrappers, lookups
// and listings through a real proc superblock, and the mount options.
#include "fs/proc/proc_fixture.h"
#include "kernel/pid_env.h"

namespace {

// Lists the entry de through proc_readdir_de starting at position from and stops after limit
// names. The file's path is always the mount root, whichever entry is listed. end_pos and result,
// when given, receive the position reached and the call's return value.
std::vector<std::string> list_dir(proc_env &p, proc_dir_entry *de, loff_t from = 0, size_t limit = ~size_t{0},
                                  loff_t *end_pos = nullptr, int *result = nullptr) {
  listing l;
  l.ctx.pos = from;
  l.limit = limit;
  file f{};
  f.f_path.dentry = p.root;
  f.f_inode = d_inode(p.root);
  // In the tests below this returns 0 when the limit stops the listing or the start lies past the
  // end, and 1 once every remaining child has been emitted.
  int r = proc_readdir_de(de, &f, &l.ctx);
  if (end_pos) *end_pos = l.ctx.pos;
  if (result) *result = r;
  return l.names;
}

// An operations table with every slot empty. Entries made with it take the wrapper defaults that
// ProcFiles.EmptySlotsGiveTheDefaults checks.
const file_operations dummy_fops = {};

// The dots always come first. Children follow, shorter names before longer ones and equal lengths
// in byte order, so {"zz", "a", "bb", "ab"} lists as a, ab, bb, zz.
TEST(ProcRegistry, ListingsOrderNamesByLengthThenBytes) {
  proc_env p;
  struct {
    std::vector<const char *> names;
    std::vector<std::string> listed;
  } cases[] = {
      {{"zz", "a", "bb", "ab"}, {".", "..", "a", "ab", "bb", "zz"}},
      {{"aaa", "b"}, {".", "..", "b", "aaa"}},
      {{"sysvipc", "driver", "tty", "bus", "fs"}, {".", "..", "fs", "bus", "tty", "driver", "sysvipc"}},
  };
  for (auto &c : cases) {
    // Each case builds a fresh "d" and removes it again at the end, so the same name is free for
    // the next case.
    proc_dir_entry *dir = proc_mkdir("d", nullptr);
    ASSERT_NE(dir, nullptr);
    for (const char *n : c.names) ASSERT_NE(proc_create(n, 0, dir, &dummy_fops), nullptr) << n;
    EXPECT_EQ(list_dir(p, dir), c.listed);
    EXPECT_EQ(remove_proc_subtree("d", nullptr), 0);
  }
}

// Plain decimal names up to 4294967279 are refused in the root only. A leading zero, a letter, a
// larger value or a non-root parent makes the name acceptable. The cases run in order, so
// "driver/12" finds the "12" made under driver by the case above it.
TEST(ProcRegistry, RefusedNamesWarnAndCreateNothing) {
  proc_env p;
  proc_dir_entry *driver = proc_mkdir("driver", nullptr);
  std::string n255(255, 'n'), n256(256, 'n');
  struct {
    const char *name;
    proc_dir_entry *parent;
    const char *warning;  // none: accepted
  } cases[] = {
      {"12", nullptr, "create '/proc/12' by hand"},
      {"0", nullptr, "create '/proc/0' by hand"},
      {"4294967279", nullptr, "create '/proc/4294967279' by hand"},
      {"012", nullptr, nullptr},
      {"x12", nullptr, nullptr},
      {"4294967280", nullptr, nullptr},
      {"42949672800", nullptr, nullptr},
      {"12", driver, nullptr},
      {n255.c_str(), nullptr, nullptr},
      {n256.c_str(), nullptr, "name len 256"},
      {"driver/", nullptr, "name len 0"},
      {"a/b", nullptr, "name 'a/b'"},
      {"driver/12", nullptr, "already registered"},
  };
  for (auto &c : cases) {
    // Cut to 20 characters so the 255- and 256-character names stay short in failure output.
    SCOPED_TRACE(std::string(c.name).substr(0, 20));
    proc_dir_entry *e = proc_create(c.name, 0, c.parent, &dummy_fops);
    if (c.warning) {
      EXPECT_EQ(e, nullptr);
      EXPECT_TRUE(warned(c.warning));
    } else {
      EXPECT_NE(e, nullptr);
      EXPECT_TRUE(host::take_warnings().empty());
    }
  }
  // A mode with another file type is refused with a bare warning.
  EXPECT_EQ(proc_create("dir", S_IFDIR | 0555, nullptr, &dummy_fops), nullptr);
  // Only the count of warnings is checked here, not their text.
  EXPECT_EQ(host::take_warnings().size(), 1u);
  // Nothing can be added below a mount point.
  ASSERT_NE(proc_create_mount_point("driver/mp"), nullptr);
  EXPECT_EQ(proc_create("driver/mp/x", 0, nullptr, &dummy_fops), nullptr);
  EXPECT_TRUE(warned("attempt to add to permanently empty directory"));
  // Removes the accepted root-level names one by one. The "12" under driver goes with its subtree
  // on the next line.
  for (const char *n : {"012", "x12", "4294967280", "42949672800", n255.c_str()}) remove_proc_entry(n, nullptr);
  EXPECT_EQ(remove_proc_subtree("driver", nullptr), 0);
  host::printk_clear();
}

// Numbers are handed out lowest-free from 0xF0000000: a gets F0000000 and b gets F0000001. The
// refused duplicate briefly takes F0000002 and gives it back, so c gets it. Removing a frees
// F0000000 for the symlink d.
TEST(ProcRegistry, InodeNumbersAreLowestFreeFromF0000000AndSurviveDuplicates) {
  proc_env p;
  proc_dir_entry *a = proc_create("a", 0, nullptr, &dummy_fops);
  proc_dir_entry *b = proc_create("b", 0, nullptr, &dummy_fops);
  EXPECT_EQ(a->low_ino, 0xF0000000u);
  EXPECT_EQ(b->low_ino, 0xF0000001u);
  EXPECT_EQ(proc_create("a", 0, nullptr, &dummy_fops), nullptr);
  EXPECT_TRUE(warned("proc_dir_entry '/proc/a' already registered"));
  // The duplicate's number went back: the next entry takes it.
  proc_dir_entry *c = proc_create("c", 0, nullptr, &dummy_fops);
  EXPECT_EQ(c->low_ino, 0xF0000002u);
  remove_proc_entry("a", nullptr);
  proc_dir_entry *d = proc_symlink("d", nullptr, "target");
  EXPECT_EQ(d->low_ino, 0xF0000000u) << "a removed entry's number is reused";
  // A symlink's size is its target's length: "target" is 6 bytes.
  EXPECT_EQ(d->size, 6);
  for (const char *n : {"b", "c", "d"}) remove_proc_entry(n, nullptr);
}

// A new directory starts at nlink 2 and adds one to its parent. Plain files change neither count.
TEST(ProcRegistry, DirectoriesCountInTheirParentsLinkCount) {
  proc_env p;
  unsigned base = proc_root.nlink;
  proc_dir_entry *d = proc_mkdir("dir", nullptr);
  EXPECT_EQ(proc_root.nlink, base + 1);
  EXPECT_EQ(d->nlink, 2u);
  EXPECT_EQ(d->mode, S_IFDIR | 0555);
  EXPECT_EQ(proc_mkdir("dir", nullptr), nullptr);
  warnings_text();
  // The refused duplicate must not bump the root's count.
  EXPECT_EQ(proc_root.nlink, base + 1) << "a failed mkdir leaves the count";
  proc_create("file", 0, nullptr, &dummy_fops);
  EXPECT_EQ(proc_root.nlink, base + 1) << "files do not count";
  remove_proc_entry("dir", nullptr);
  remove_proc_entry("file", nullptr);
  EXPECT_EQ(proc_root.nlink, base);
  // A missing name warns.
  remove_proc_entry("dir", nullptr);
  EXPECT_TRUE(warned("name 'dir'"));
}

// The directory is unlinked even though children remain.
TEST(ProcRegistry, RemovingANonEmptyDirectoryWarnsAndLeaksItsChildren) {
  proc_env p;
  proc_dir_entry *d = proc_mkdir("dir", nullptr);
  proc_dir_entry *kids[] = {proc_create("zz", 0, d, &dummy_fops), proc_create("b", 0, d, &dummy_fops)};
  remove_proc_entry("dir", nullptr);
  // The warning names the first child in listing order: "b" sorts before "zz" because it is
  // shorter.
  EXPECT_TRUE(warned("remove_proc_entry: removing non-empty directory '/proc/dir', leaking at least 'b'"));
  EXPECT_EQ(p.lookup(p.root, "dir"), nullptr);
  // The children stay allocated; the test gives them back by hand.
  for (proc_dir_entry *k : kids) pde_put(k);
}

// The tree is t/{u/v/f, g, l}, with three directories adding to the root's count only through t.
TEST(ProcRegistry, SubtreeRemovalTakesEverythingBelow) {
  proc_env p;
  unsigned base = proc_root.nlink;
  proc_mkdir("t", nullptr);
  proc_mkdir("t/u", nullptr);
  proc_mkdir("t/u/v", nullptr);
  proc_create("t/u/v/f", 0, nullptr, &dummy_fops);
  proc_create("t/g", 0, nullptr, &dummy_fops);
  proc_symlink("t/l", nullptr, "u/v");
  // Every directory on the path exists and only "x" is missing, so the call gives -ENOENT quietly.
  EXPECT_EQ(remove_proc_subtree("t/x", nullptr), -ENOENT);
  EXPECT_TRUE(host::take_warnings().empty()) << "a missing final name gives no warning";
  // A missing middle directory warns with the whole path.
  EXPECT_EQ(remove_proc_subtree("x/t", nullptr), -ENOENT);
  EXPECT_TRUE(warned("name 'x/t'"));
  EXPECT_EQ(remove_proc_subtree("t", nullptr), 0);
  // The whole subtree is gone, so the root's count is back to its base.
  EXPECT_EQ(proc_root.nlink, base);
  EXPECT_EQ(remove_proc_subtree("t", nullptr), -ENOENT);
}

// Position 0 is ".", 1 is ".." and position n >= 2 is the child with index n - 2.
TEST(ProcRegistry, ListingsResumeAtTheirPosition) {
  proc_env p;
  proc_dir_entry *d = proc_mkdir("d", nullptr);
  for (const char *n : {"a", "b", "c", "d", "e"}) proc_create(n, 0, d, &dummy_fops);
  loff_t pos;
  int r;
  // The dots and two children, then the buffer is full.
  EXPECT_EQ(list_dir(p, d, 0, 4, &pos, &r), (std::vector<std::string>{".", "..", "a", "b"}));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(list_dir(p, d, pos, 2, &pos, &r), (std::vector<std::string>{"c", "d"}));
  // Entries removed in between shift the rest: "d" comes again.
  remove_proc_entry("a", d);
  // With "a" gone the children are b, c, d, e. Position 4 is now index 2, which is "d" again, then
  // "e".
  EXPECT_EQ(list_dir(p, d, 4, ~size_t{0}, &pos, &r), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(r, 1) << "all children emitted";
  // Position 9 lies past the last child, so nothing is emitted.
  EXPECT_EQ(list_dir(p, d, 9, ~size_t{0}, &pos, &r), std::vector<std::string>{});
  EXPECT_EQ(r, 0);
  remove_proc_subtree("d", nullptr);
}

// --- Files through the wrappers ------------------------------------------------------------------

int show_hello(seq_file *m, void *v) {
  // private_ carries the data pointer passed to proc_create_single_data, here "world".
  seq_printf(m, "hello %s\n", static_cast<const char *>(m->private_));
  return 0;
}

// A mode of 0 becomes S_IFREG | 0444. The looked-up inodes carry the entry's low_ino and link
// count, and PDE maps the inode back to its entry.
TEST(ProcFiles, ReadsGoThroughTheWrappersOfAProcInode) {
  proc_env p;
  static char who[] = "world";
  proc_dir_entry *dir = proc_mkdir("dir", nullptr);
  proc_dir_entry *e = proc_create_single_data("greeting", 0, dir, show_hello, who);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mode, S_IFREG | 0444);
  dentry *dd = p.lookup(p.root, "dir");
  ASSERT_NE(dd, nullptr);
  EXPECT_EQ(d_inode(dd)->i_ino, dir->low_ino);
  EXPECT_EQ(d_inode(dd)->i_nlink, 2u);
  EXPECT_EQ(p.lookup(dd, "missing"), nullptr);
  dentry *d = p.lookup(dd, "greeting");
  ASSERT_NE(d, nullptr);
  inode *ino = d_inode(d);
  EXPECT_EQ(ino->i_fop, &proc_reg_file_ops);
  EXPECT_EQ(ino->i_mode, S_IFREG | 0444);
  EXPECT_EQ(PDE(ino), e);
  proc_env::open_file of;
  p.open(of, d);
  ASSERT_EQ(of.open_result, 0);
  EXPECT_EQ(p.read(&of.f), "hello world\n");
  // "hello " is 6 bytes, so a read after seeking to 6 yields only "world\n".
  EXPECT_EQ(of.f.f_op->llseek(&of.f, 6, 0), 6);
  EXPECT_EQ(p.read(&of.f), "world\n");
  p.close(of);
  dput(d);
  dput(dd);
  remove_proc_subtree("dir", nullptr);
}

// An entry whose operations a test scripts and counts.
struct scripted {
  // The counters are static so the plain function pointers in scripted_fops can reach them. reset
  // must run at the start of every test that uses them.
  static inline int opens, releases, reads;
  // When set, read or release blocks on its gate until the test completes it, holding a thread
  // inside the operation.
  static inline completion *read_gate, *release_gate;
  // Set while a thread is inside read or release, for tests to poll with run_until.
  static inline bool in_read, in_release;
  static void reset() {
    opens = releases = reads = 0;
    read_gate = release_gate = nullptr;
    in_read = in_release = false;
  }
  static int open(inode *, file *) {
    opens++;
    return 0;
  }
  static int release(inode *, file *) {
    // Raised before the wait so a test can see the release has begun even while it is blocked.
    in_release = true;
    if (release_gate) wait_for_completion(release_gate);
    releases++;
    in_release = false;
    return 0;
  }
  // Always returns 0 bytes, so p.read gives an empty string.
  static ssize_t read(file *, char *, size_t n, loff_t *) {
    in_read = true;
    if (read_gate) wait_for_completion(read_gate);
    reads++;
    in_read = false;
    return 0;
  }
};
const file_operations scripted_fops = {
    .read = scripted::read,
    .open = scripted::open,
    .release = scripted::release,
};

// After removal every wrapper fails without calling the entry's operations. Read, write, mmap and
// get_unmapped_area give -EIO, llseek gives -EINVAL and ioctl gives -ENOTTY. A fresh open gives
// -ENOENT and opens stays at 1.
TEST(ProcFiles, OperationsOnARemovedEntryFailAndReleaseRunsOnce) {
  proc_env p;
  scripted::reset();
  proc_create("s", 0, nullptr, &scripted_fops);
  dentry *d = p.lookup(p.root, "s");
  proc_env::open_file of;
  p.open(of, d);
  ASSERT_EQ(of.open_result, 0);
  EXPECT_EQ(p.read(&of.f), "");
  EXPECT_EQ(scripted::reads, 1);
  // Removal closes the open file: release runs now, once.
  remove_proc_entry("s", nullptr);
  // Removal itself ran release for the still-open file.
  EXPECT_EQ(scripted::releases, 1);
  file *f = &of.f;
  host::user_thread_scope s(p.us);
  EXPECT_EQ(f->f_op->read(f, reinterpret_cast<char *>(UBUF), 1, &f->f_pos), -EIO);
  EXPECT_EQ(f->f_op->write(f, reinterpret_cast<char *>(UBUF), 1, &f->f_pos), -EIO);
  EXPECT_EQ(f->f_op->mmap(f, nullptr), -EIO);
  EXPECT_EQ(f->f_op->llseek(f, 0, 0), -EINVAL);
  EXPECT_EQ(f->f_op->unlocked_ioctl(f, 0, 0), -ENOTTY);
  EXPECT_EQ(f->f_op->poll(f, nullptr), 0x45u);
  EXPECT_EQ(f->f_op->get_unmapped_area(f, 0x1000, 1, 0, 0), static_cast<unsigned long>(-EIO));
  proc_env::open_file again;
  p.open(again, d);
  EXPECT_EQ(again.open_result, -ENOENT);
  EXPECT_EQ(scripted::reads, 1);
  EXPECT_EQ(scripted::opens, 1);
  // The later close calls nothing.
  p.close(of);
  // The close after removal must not call release a second time.
  EXPECT_EQ(scripted::releases, 1);
  dput(d);
}

// The entry has no read, so p.read shows its -EIO error as "error -5". The other slots fall back
// to the defaults checked here.
TEST(ProcFiles, EmptySlotsGiveTheDefaults) {
  proc_env p;
  proc_create("e", 0, nullptr, &dummy_fops);
  dentry *d = p.lookup(p.root, "e");
  proc_env::open_file of;
  p.open(of, d);
  ASSERT_EQ(of.open_result, 0);
  file *f = &of.f;
  EXPECT_EQ(p.read(f), "error -5");
  EXPECT_EQ(f->f_op->llseek(f, 3, 0), 3) << "the default seek";
  EXPECT_EQ(f->f_op->poll(f, nullptr), 0x45u);
  EXPECT_EQ(f->f_op->unlocked_ioctl(f, 0, 0), -ENOTTY);
  EXPECT_EQ(f->f_op->get_unmapped_area(f, 0x4000, 1, 0, 0), 0x4000u) << "no mm: the address as asked";
  p.close(of);
  dput(d);
  remove_proc_entry("e", nullptr);
}

TEST(ProcFiles, RemovalWaitsForAReadInsideTheEntry) {
  // Each seed schedules the threads differently on one processor with ticks.
  for (u32 seed : host::seeds(2)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
    proc_env p(false);
    scripted::reset();
    completion gate;
    init_completion(&gate);
    scripted::read_gate = &gate;
    proc_create("s", 0, nullptr, &scripted_fops);
    dentry *d = p.lookup(p.root, "s");
    proc_env::open_file of;
    p.open(of, d);
    ssize_t first = 1, late = 1;
    auto *reader = h.spawn("reader", [&] {
      host::user_thread_scope s(p.us);
      first = of.f.f_op->read(&of.f, reinterpret_cast<char *>(UBUF), 1, &of.f.f_pos);
    });
    // The reader is now blocked on the gate inside scripted::read.
    ASSERT_TRUE(h.run_until([&] { return scripted::in_read; }, 10 * MS));
    bool removed = false;
    auto *remover = h.spawn("remover", [&] {
      remove_proc_entry("s", nullptr);
      removed = true;
    });
    h.run_for(5 * MS);
    EXPECT_FALSE(removed) << "removal returned while a read ran inside the entry";
    // A negative in_use marks that removal has started and is waiting for users to leave.
    EXPECT_LT(atomic_read(&PDE(d_inode(d))->in_use), 0) << "removal has begun";
    auto *latecomer = h.spawn("late", [&] {
      host::user_thread_scope s(p.us);
      late = of.f.f_op->read(&of.f, reinterpret_cast<char *>(UBUF), 1, &of.f.f_pos);
    });
    ASSERT_TRUE(h.run_until([&] { return latecomer->finished; }, 10 * MS));
    // The late read is refused at once instead of blocking on the gate.
    EXPECT_EQ(late, -EIO) << "a read started after the removal began";
    // Letting the first read finish lets the removal finish. The removal then releases the open
    // file exactly once.
    complete(&gate);
    ASSERT_TRUE(h.run_until([&] { return reader->finished && remover->finished; }, 10 * MS));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(scripted::reads, 1);
    EXPECT_EQ(scripted::releases, 1);
    p.close(of);
    EXPECT_EQ(scripted::releases, 1);
    dput(d);
  }
}

// Two files share the entry. The removal blocks inside the release of the newer one, b, on the
// release gate.
TEST(ProcFiles, ACloseRacingTheRemovalGetsOneReleaseAndWaitsForIt) {
  for (u32 seed : host::seeds(2)) {
    host::machine m(seed);
    sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
    proc_env p(false);
    scripted::reset();
    completion gate;
    init_completion(&gate);
    scripted::release_gate = &gate;
    proc_create("s", 0, nullptr, &scripted_fops);
    dentry *d = p.lookup(p.root, "s");
    proc_env::open_file a, b;
    p.open(a, d);
    p.open(b, d);
    // The removal starts the release of the newest file and sleeps in it.
    auto *remover = h.spawn("remover", [&] { remove_proc_entry("s", nullptr); });
    ASSERT_TRUE(h.run_until([&] { return scripted::in_release; }, 10 * MS));
    // Both files are closed meanwhile: the one being released waits for
    // that call; the other one is released by its own close.
    bool closed_b = false;
    auto *closer_b = h.spawn("close-b", [&] {
      p.close(b);
      closed_b = true;
    });
    h.run_for(5 * MS);
    EXPECT_FALSE(closed_b) << "close returned before the release it raced with";
    // complete_all rather than complete, so any later release waiting on this gate passes as well.
    complete_all(&gate);
    auto *closer_a = h.spawn("close-a", [&] { p.close(a); });
    ASSERT_TRUE(h.run_until([&] { return remover->finished && closer_a->finished && closer_b->finished; }, 10 * MS));
    EXPECT_EQ(scripted::releases, 2) << "one release per file";
    // Every opener has been released and unlinked from the entry.
    EXPECT_TRUE(list_empty(&PDE(d_inode(d))->pde_openers));
    dput(d);
  }
}

// --- The root and the mount options -------------------------------------------------------------------

TEST(ProcRoot, TheRootListsRegisteredEntriesAndLooksThemUp) {
  // Root inode 1 lists ".", "..", the registered entries, then self and thread-self.
  host::pid_env pids;  // no process to list
  proc_env p;
  EXPECT_EQ(d_inode(p.root)->i_ino, 1u);
  EXPECT_EQ(d_inode(p.root)->i_mode, S_IFDIR | 0555);
  proc_mkdir("bus", nullptr);
  proc_symlink("mounts", nullptr, "self/mounts");
  listing l;
  l.limit = 3;
  file f{};
  f.f_path.dentry = p.root;
  f.f_inode = d_inode(p.root);
  EXPECT_EQ(proc_root_operations.iterate_shared(&f, &l.ctx), 0);
  // With limit 3 the first call emits ".", ".." and "bus" and stops at position 3.
  EXPECT_EQ(l.ctx.pos, 3);
  l.limit = ~size_t{0};
  // The same ctx resumes at position 3, and l.names keeps the first three names, so it ends with
  // all six.
  EXPECT_EQ(proc_root_operations.iterate_shared(&f, &l.ctx), 0);
  EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", "bus", "mounts", "self", "thread-self"}));
  EXPECT_EQ(l.ctx.pos, 256 + 2 + 32768) << "the processes follow from position 256";
  dentry *link = p.lookup(p.root, "mounts");
  ASSERT_NE(link, nullptr);
  delayed_call done{};
  EXPECT_STREQ(d_inode(link)->i_op->get_link(link, d_inode(link), &done), "self/mounts");
  // get_link holds the entry until the delayed call runs, which drops in_use back to 0.
  EXPECT_EQ(atomic_read(&PDE(d_inode(link))->in_use), 1) << "the walk holds the entry";
  do_delayed_call(&done);
  EXPECT_EQ(atomic_read(&PDE(d_inode(link))->in_use), 0);
  // "self/mounts" is 11 bytes.
  EXPECT_EQ(d_inode(link)->i_size, 11);
  dput(link);
  remove_proc_entry("bus", nullptr);
  remove_proc_entry("mounts", nullptr);
}

// Options are applied left to right. Those before an error stay applied, so "gid=7,bogus" fails
// but leaves gid 7. Empty items are skipped. Errors go to the log at level 3.
TEST(ProcRoot, MountOptions) {
  proc_env p;
  struct {
    const char *options;
    bool ok;
    const char *message;  // printed at error level
    int hide_pid;
    gid_t gid;
    const char *shown;
  } cases[] = {
      {"hidepid=3", false, "proc: hidepid value must be between 0 and 2.\n", 0, 0, ""},
      {"hidepid=2,gid=5", true, nullptr, 2, 5, ",gid=5,hidepid=2"},
      {"foo", false, "proc: unrecognized mount option \"foo\" or missing value\n", 0, 0, ""},
      {"hidepid=x", false, "proc: unrecognized mount option \"hidepid=x\" or missing value\n", 0, 0, ""},
      {"", true, nullptr, 0, 0, ""},
      {",,", true, nullptr, 0, 0, ""},
      {"gid=7,bogus", false, "proc: unrecognized mount option \"bogus\" or missing value\n", 0, 7, ",gid=7"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.options);
    // Reset before each case so every case starts from the defaults.
    p.ns.hide_pid = 0;
    p.ns.pid_gid = GLOBAL_ROOT_GID;
    host::printk_clear();
    std::string text = c.options;
    EXPECT_EQ(proc_remount(&p.env.sb, nullptr, text.data()), c.ok ? 0 : -EINVAL);
    EXPECT_EQ(p.ns.hide_pid, c.hide_pid);
    EXPECT_EQ(p.ns.pid_gid.val, c.gid);
    if (c.message) {
      ASSERT_FALSE(host::printk_log().empty());
      EXPECT_EQ(host::printk_log().back().text, c.message);
      EXPECT_EQ(host::printk_log().back().level, 3);
    } else {
      EXPECT_TRUE(host::printk_log().empty());
    }
    // The mount table's options.
    seq_file m{};
    char buf[64] = {};
    m.buf = buf;
    m.size = sizeof buf;
    EXPECT_EQ(proc_show_options(&m, p.root), 0);
    // Only non-default values are shown, gid before hidepid, each with a leading comma.
    EXPECT_EQ(std::string(buf, m.count), c.shown);
  }
  host::printk_clear();
}

}  // namespace
