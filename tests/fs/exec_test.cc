// Program execution up to the format: the strings on the new stack (order,
// the per-string limit, the stack-size rule, faults in the vectors), the
// checks of the opened file, execveat's file names, the format walk
// (-ENOEXEC goes on, other errors and a released file stop, the module
// request of a binary header, the recursion limit, SIGSEGV past the point
// of no return) and the "#!" loader's first-line parsing and nesting.
// The formats seen here are fakes that read the new stack and stop the
// execution with an error, so the old program is never replaced.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/request_module_fake.h"

#include "fs/namei_fixture.h"
#include "mm/mm_machine.h"

#include <mips/cacheflush.h>
#include <varnu/binfmts.h>
#include <varnu/cred.h>
#include <varnu/fdtable.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mutex.h>
#include <varnu/nsproxy.h>
#include <varnu/page_placeholder.h>
#include <varnu/resource.h>
#include <varnu/rmap.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/swap.h>
#include <varnu/task_work.h>

namespace varnu {
extern kmem_cache *mm_cachep;
extern kmem_cache *cred_jar;
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;
}  // namespace varnu

namespace {

using namespace varnu;
using varnu::test::namei_env;

// What a fake format saw of the execution.
struct seen {
  int calls = 0;
  std::vector<std::string> argv, envp;
  std::string filename, interp, exec_string;
  unsigned interp_flags = 0;
  int writecount = 0;
  unsigned depth = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  unsigned per_clear = 0;
  int unsafe = 0;
};

// The NUL-terminated string at a user address of the new address space.
std::string stack_string(bprm *b, unsigned long addr) {
  std::string s;
  for (;;) {
    page *pg = nullptr;
    down_read(&b->mm->mmap_sem);
    const long n = get_user_pages_remote(current, b->mm, addr, 1, FOLL_FORCE, &pg, nullptr, nullptr);
    up_read(&b->mm->mmap_sem);
    if (n != 1) return s + "<fault>";
    const char *k = static_cast<const char *>(page_address(pg));
    unsigned long o = addr & ~PAGE_MASK;
    for (; o < PAGE_SIZE && k[o]; o++) s += k[o];
    put_page(pg);
    if (o < PAGE_SIZE) return s;
    addr = (addr & PAGE_MASK) + PAGE_SIZE;
  }
}

class Exec : public testing::Test {
 protected:
  static inline Exec *me = nullptr;
  std::unique_ptr<mmtest::memory> mem =
      std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
  std::unique_ptr<namei_env> e;
  std::map<const inode *, std::string> contents;
  std::vector<binfmt *> registered;
  seen fake;      // the "FAKE" format: records and fails with -EPERM
  int fake_ret = -EPERM;
  page *zero = nullptr;
  static constexpr u32 UVEC = 0x20000;  // user pages for the vectors and strings

  binfmt fake_format = {{nullptr, nullptr}, nullptr, record, nullptr, nullptr, 0};

  void SetUp() override {
    me = this;
    anon_vma_init();
    setup_protection_map();
    zero = alloc_page(GFP_KERNEL | __GFP_ZERO);
    SetPageReserved(zero);
    empty_zero_page = reinterpret_cast<unsigned long>(page_address(zero));
    zero_page_mask = 0;
    init_zero_pfn();
    e = std::make_unique<namei_env>();
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, 0, nullptr);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, 0, nullptr);
    mmap_init();
    cred_init();
    mutex_init(&e->sig.cred_guard_mutex);
    e->task.allowed_count = 1;
    cpumask_set_cpu(0, &e->task.cpus_allowed);
    e->task.parent = e->task.real_parent = &e->task;
    e->fops.read = [](file *f, char __user *buf, size_t n, loff_t *pos) -> ssize_t {
      const std::string &c = me->contents[file_inode(f)];
      if (*pos >= static_cast<loff_t>(c.size())) return 0;
      n = std::min(n, c.size() - static_cast<size_t>(*pos));
      std::memcpy(reinterpret_cast<char *>(buf), c.data() + *pos, n);
      *pos += static_cast<loff_t>(n);
      return static_cast<ssize_t>(n);
    };
    e->us.map(UVEC, 0x60000);
    // The teardown of an address space may call the other processor.
    local_irq_enable();
  }
  void TearDown() override {
    for (binfmt *f : registered) unregister_binfmt(f);
    task_work_run();
    local_irq_disable();
    e.reset();
    host::rcu_grace_period();
    kmem_cache_destroy(cred_jar);
    cred_jar = nullptr;
    kmem_cache_destroy(mm_cachep);
    mm_cachep = nullptr;
    kmem_cache_destroy(vm_area_cachep);
    vm_area_cachep = nullptr;
    anon_vma_reset_for_test();
    mmap_reset_for_test();
    lru_add_drain();
    ClearPageReserved(zero);
    __free_page(zero);
    mem.reset();
    me = nullptr;
  }

  void add(binfmt *f, bool head = false) {
    if (head)
      insert_binfmt(f);
    else
      register_binfmt(f);
    registered.push_back(f);
  }

  static int record(bprm *b) {
    if (std::memcmp(b->buf, "FAKE", 4) != 0) return -ENOEXEC;
    seen &s = me->fake;
    s.calls++;
    s.depth = b->recursion_depth;
    s.filename = b->filename;
    s.interp = b->interp;
    s.interp_flags = b->interp_flags;
    s.euid = b->cred->euid.val;
    s.egid = b->cred->egid.val;
    s.per_clear = b->per_clear;
    s.unsafe = b->unsafe;
    s.writecount = atomic_read(&file_inode(b->file)->i_writecount);
    s.argv.clear();
    s.envp.clear();
    unsigned long p = b->p;
    for (int i = 0; i < b->argc; i++) {
      s.argv.push_back(stack_string(b, p));
      p += s.argv.back().size() + 1;
    }
    for (int i = 0; i < b->envc; i++) {
      s.envp.push_back(stack_string(b, p));
      p += s.envp.back().size() + 1;
    }
    s.exec_string = stack_string(b, b->exec);
    return me->fake_ret;
  }

  // A file with contents below an existing directory.
  inode *file_at(const char *dir, const char *name, const std::string &body, umode_t mode = 0755) {
    e->make(dir, name, S_IFREG | mode);
    path p;
    std::string full = std::string(dir) + (std::string(dir) == "/" ? "" : "/") + name;
    EXPECT_EQ(kern_path(full.c_str(), LOOKUP_FOLLOW, &p), 0);
    inode *ino = d_inode(p.dentry);
    path_put(&p);
    contents[ino] = body;
    return ino;
  }

  // User vectors: the strings, then the pointer arrays (null-terminated).
  u32 next_user = UVEC;
  u32 user_vector(const std::vector<std::string> &strs) {
    std::vector<u32> ptrs;
    for (const std::string &s : strs) {
      e->us.poke_string(next_user, s);
      ptrs.push_back(next_user);
      next_user += static_cast<u32>(s.size() + 1);
    }
    ptrs.push_back(0);
    next_user = (next_user + 3) & ~3u;
    const u32 at = next_user;
    e->us.poke(at, ptrs.data(), ptrs.size() * 4);
    next_user += static_cast<u32>(ptrs.size() * 4);
    return at;
  }

  int exec(const char *name, const std::vector<std::string> &argv, const std::vector<std::string> &envp) {
    next_user = UVEC;
    const u32 a = user_vector(argv), v = user_vector(envp);
    e->us.poke_string(UNAME_AT, name);
    int r;
    {
      host::user_thread_scope s(e->us);
      r = static_cast<int>(sys_execve(reinterpret_cast<const char *>(UNAME_AT),
                                      reinterpret_cast<const char *const *>(a),
                                      reinterpret_cast<const char *const *>(v)));
    }
    task_work_run();
    return r;
  }
  static constexpr u32 UNAME_AT = namei_env::UNAME;
};

// The strings lie, from high to low: the file name, the environment, the
// arguments; each vector keeps its order.
TEST_F(Exec, StringsOnTheNewStack) {
  add(&fake_format);
  inode *ino = file_at("/", "prog", "FAKE");
  EXPECT_EQ(exec("/prog", {"prog", "one", ""}, {"A=1", "B=22"}), -EPERM);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(fake.argv, (std::vector<std::string>{"prog", "one", ""}));
  EXPECT_EQ(fake.envp, (std::vector<std::string>{"A=1", "B=22"}));
  EXPECT_EQ(fake.exec_string, "/prog") << "the file name's address is recorded";
  EXPECT_EQ(fake.filename, "/prog");
  EXPECT_EQ(fake.writecount, -1) << "writers are denied while the file executes";
  EXPECT_EQ(atomic_read(&ino->i_writecount), 0) << "and allowed again afterwards";
  EXPECT_EQ(e->task.in_execve, 0u);
  EXPECT_EQ(e->fsx.in_exec, 0);

  // No vectors at all.
  {
    host::user_thread_scope s(e->us);
    e->us.poke_string(UNAME_AT, "/prog");
    EXPECT_EQ(sys_execve(reinterpret_cast<const char *>(UNAME_AT), nullptr, nullptr), -EPERM);
  }
  task_work_run();
  EXPECT_TRUE(fake.argv.empty());
  EXPECT_TRUE(fake.envp.empty());
}

// One string may be 131072 bytes with its NUL; past 131072 bytes of
// strings the stack area may take a quarter of the stack limit.
TEST_F(Exec, StringLimits) {
  add(&fake_format);
  file_at("/", "prog", "FAKE");
  const std::string max(131071, 'x');
  EXPECT_EQ(exec("/prog", {"p", max}, {}), -EPERM);
  EXPECT_EQ(fake.argv.size(), 2u);
  EXPECT_EQ(fake.argv[1], max);
  EXPECT_EQ(exec("/prog", {"p", max + "y"}, {}), -E2BIG);
  EXPECT_EQ(fake.calls, 1);

  // 160 KiB of strings: a stack limit of 512 KiB (a quarter is 128 KiB)
  // refuses them, 1 MiB accepts them.
  const std::string half(80 * 1024, 'z');
  e->sig.rlim[RLIMIT_STACK].rlim_cur = 512 * 1024;
  EXPECT_EQ(exec("/prog", {half, half}, {}), -E2BIG);
  e->sig.rlim[RLIMIT_STACK].rlim_cur = 1024 * 1024;
  EXPECT_EQ(exec("/prog", {half, half}, {}), -EPERM);
  EXPECT_EQ(fake.calls, 2);
  // Below 128 KiB the limit does not count, however small.
  e->sig.rlim[RLIMIT_STACK].rlim_cur = 4096;
  EXPECT_EQ(exec("/prog", {"p", "q"}, {}), -EPERM);
  EXPECT_EQ(fake.calls, 3);
}

TEST_F(Exec, FaultsInTheVectors) {
  add(&fake_format);
  file_at("/", "prog", "FAKE");
  e->us.poke_string(UNAME_AT, "/prog");
  const u32 good = user_vector({"ok"});
  // A pointer array in unmapped memory, and a string pointer into it.
  const u32 bad_ptrs[] = {0x7000000, 0};
  const u32 bad = next_user;
  e->us.poke(bad, bad_ptrs, sizeof bad_ptrs);
  next_user += sizeof bad_ptrs;
  struct row {
    u32 argv, envp;
  };
  for (const row &r : {row{0x7000000, good}, row{good, 0x7000000}, row{bad, good}, row{good, bad}}) {
    SCOPED_TRACE(std::to_string(r.argv) + " " + std::to_string(r.envp));
    host::user_thread_scope s(e->us);
    EXPECT_EQ(sys_execve(reinterpret_cast<const char *>(UNAME_AT), reinterpret_cast<const char *const *>(r.argv),
                         reinterpret_cast<const char *const *>(r.envp)),
              -EFAULT);
  }
  task_work_run();
  EXPECT_EQ(fake.calls, 0);
}

// What may be executed at all, and what the format walk answers.
TEST_F(Exec, FileChecksAndTheWalk) {
  e->make("/", "dir", S_IFDIR | 0755);
  file_at("/", "prog", "FAKE");
  file_at("/", "text", "just text");
  file_at("/", "noexec", "FAKE", 0644);
  EXPECT_EQ(exec("/prog", {"p"}, {}), -ENOENT) << "no format registered";
  add(&fake_format);
  struct row {
    const char *name;
    int want;
  };
  const row rows[] = {
      {"/dir", -EACCES},     // not a regular file
      {"/noexec", -EACCES},  // no execute permission
      {"/nothing", -ENOENT},
      {"/text", -ENOEXEC},  // printable: no module request
      {"/prog", -EPERM},
  };
  static int requests;
  requests = 0;
  request_module_fake = [](const char *) {
    requests++;
    return -ENOENT;
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(exec(r.name, {"p"}, {}), r.want);
  }
  EXPECT_EQ(requests, 0);

  // A file open for writing is busy.
  file *w = filp_open("/prog", O_WRONLY, 0);
  ASSERT_FALSE(IS_ERR(w));
  EXPECT_EQ(exec("/prog", {"p"}, {}), -ETXTBSY);
  fput(w);
  task_work_run();
}

// execveat: flags, the descriptor itself, and names relative to one.
TEST_F(Exec, ExecveatNames) {
  add(&fake_format);
  e->make("/", "d", S_IFDIR | 0755);
  file_at("/d", "prog", "FAKE");
  const int fd = static_cast<int>(sys_open("/d/prog", O_RDONLY, 0));
  const int dfd = static_cast<int>(sys_open("/d", O_RDONLY, 0));
  ASSERT_GE(fd, 0);
  ASSERT_GE(dfd, 0);
  const u32 a = user_vector({"x"});
  auto at = [&](int dir, const char *name, int flags) {
    e->us.poke_string(UNAME_AT, name);
    host::user_thread_scope s(e->us);
    const long r = sys_execveat(dir, reinterpret_cast<const char *>(UNAME_AT),
                                reinterpret_cast<const char *const *>(a), nullptr, flags);
    task_work_run();
    return r;
  };
  EXPECT_EQ(at(fd, "", AT_EMPTY_PATH), -EPERM);
  EXPECT_EQ(fake.filename, "/dev/fd/" + std::to_string(fd));
  EXPECT_EQ(fake.interp_flags, 0u);
  EXPECT_EQ(at(dfd, "prog", 0), -EPERM);
  EXPECT_EQ(fake.filename, "/dev/fd/" + std::to_string(dfd) + "/prog");
  EXPECT_EQ(fake.exec_string, fake.filename);
  EXPECT_EQ(at(dfd, "/d/prog", 0), -EPERM);
  EXPECT_EQ(fake.filename, "/d/prog") << "an absolute name stays";
  EXPECT_EQ(at(fd, "", 0), -ENOENT) << "an empty name needs the flag";
  EXPECT_EQ(at(dfd, "prog", 0x2), -EINVAL);
  // Through a close-on-exec descriptor the path is gone after execution.
  set_close_on_exec(static_cast<unsigned>(dfd), 1);
  EXPECT_EQ(at(dfd, "prog", 0), -EPERM);
  EXPECT_EQ(fake.interp_flags, BINPRM_FLAGS_PATH_INACCESSIBLE);
  EXPECT_EQ(fake.calls, 4);
  sys_close(static_cast<unsigned>(fd));
  sys_close(static_cast<unsigned>(dfd));
  task_work_run();
}

// The format walk on a bare loader state: the order, the results that end
// it, the module request of a binary header and the recursion limit.
struct walk_format {
  binfmt fmt;
  std::vector<int> results;  // one per call; the last repeats
  int calls = 0;
  bool drop_file = false, drop_mm = false;
};
std::vector<walk_format *> walkers;
std::vector<int> walk_order;

template <int N>
int walk_load(bprm *b) {
  walk_format *w = walkers[N];
  walk_order.push_back(N);
  const int r = w->results[std::min<size_t>(static_cast<size_t>(w->calls), w->results.size() - 1)];
  w->calls++;
  if (w->drop_file) b->file = nullptr;
  if (w->drop_mm) b->mm = nullptr;
  return r;
}

TEST_F(Exec, FormatWalk) {
  walk_format w0{{{nullptr, nullptr}, nullptr, walk_load<0>, nullptr, nullptr, 0}, {-ENOEXEC}};
  walk_format w1{{{nullptr, nullptr}, nullptr, walk_load<1>, nullptr, nullptr, 0}, {-ENOEXEC}};
  walkers = {&w0, &w1};
  file dummy_file{};
  mm_struct dummy_mm{};
  bprm b{};
  b.file = &dummy_file;
  b.mm = &dummy_mm;
  static std::vector<std::string> requests;
  requests.clear();
  request_module_fake = [](const char *name) {
    requests.push_back(name);
    return 0;
  };
  auto run = [&](const char *header) {
    walk_order.clear();
    w0.calls = w1.calls = 0;
    std::memcpy(b.buf, header, 4);
    b.file = &dummy_file;
    b.mm = &dummy_mm;
    return search_binary_handler(&b);
  };
  EXPECT_EQ(run("#!/b"), -ENOENT) << "an empty registry";
  add(&w0.fmt);
  add(&w1.fmt);

  // Printable: one walk, no request.
  EXPECT_EQ(run("#!/b"), -ENOEXEC);
  EXPECT_EQ(walk_order, (std::vector<int>{0, 1}));
  EXPECT_TRUE(requests.empty());
  // Binary: a request named by bytes 2 and 3, and one more walk.
  EXPECT_EQ(run("\x7f" "ELF"), -ENOEXEC);
  EXPECT_EQ(walk_order, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(requests, (std::vector<std::string>{"binfmt-464c"}));
  // A failed request ends the search after the first walk.
  request_module_fake = [](const char *) { return -ENOENT; };
  EXPECT_EQ(run("\x01\x02\x03\x04"), -ENOEXEC);
  EXPECT_EQ(walk_order, (std::vector<int>{0, 1}));

  // Another error ends the walk; so does -ENOEXEC without the file.
  w0.results = {-EACCES};
  EXPECT_EQ(run("#!/b"), -EACCES);
  EXPECT_EQ(walk_order, (std::vector<int>{0}));
  w0.results = {-ENOEXEC};
  w0.drop_file = true;
  EXPECT_EQ(run("#!/b"), -ENOEXEC);
  EXPECT_EQ(walk_order, (std::vector<int>{0}));
  w0.drop_file = false;
  // Success of the second.
  w1.results = {0};
  EXPECT_EQ(run("#!/b"), 0);
  EXPECT_EQ(walk_order, (std::vector<int>{0, 1}));
  EXPECT_EQ(b.recursion_depth, 0u) << "the depth is back";

  // Past the point of no return a failure kills the task.
  w0.results = {-EINVAL};
  w0.drop_mm = true;
  EXPECT_FALSE(sigismember(&e->task.pending.signal, SIGSEGV));
  EXPECT_EQ(run("#!/b"), -EINVAL);
  EXPECT_TRUE(sigismember(&e->task.pending.signal, SIGSEGV) || sigismember(&e->sig.shared_pending.signal, SIGSEGV));
  w0.drop_mm = false;

  // Too deep.
  b.recursion_depth = 6;
  EXPECT_EQ(run("#!/b"), -ELOOP);
  EXPECT_TRUE(walk_order.empty());
  b.recursion_depth = 5;
  w0.results = {0};
  EXPECT_EQ(run("#!/b"), 0);
  b.recursion_depth = 0;

  // A format without a loading function is refused.
  binfmt empty{{nullptr, nullptr}, nullptr, nullptr, nullptr, nullptr, 0};
  register_binfmt(&empty);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  walkers.clear();
}

// Set-id files give their owner or group, unless the task may not gain
// privileges or shares its file-system context outside the group.
TEST_F(Exec, SetIdRules) {
  add(&fake_format);
  inode *suid = file_at("/", "suid", "FAKE", 04755);
  inode *sgid = file_at("/", "sgid", "FAKE", 02755);
  inode *sgid_nox = file_at("/", "sgid-nox", "FAKE", 02745);
  for (inode *ino : {suid, sgid, sgid_nox}) {
    ino->i_uid = KUIDT_INIT(0);
    ino->i_gid = KGIDT_INIT(50);
  }
  // The fixture's mount is in the task's mount namespace.
  nsproxy ns{};
  ns.mnt_ns = e->mount.m.ns;
  e->task.nsproxy = &ns;
  struct row {
    const char *name;
    bool no_new_privs, shared_fs;
    uid_t euid;
    gid_t egid;
    unsigned per_clear;
    int unsafe;
  };
  const row rows[] = {
      {"/suid", false, false, 0, 1000, PER_CLEAR_ON_SETID, 0},
      {"/sgid", false, false, 1000, 50, PER_CLEAR_ON_SETID, 0},
      {"/sgid-nox", false, false, 1000, 1000, 0, 0},  // set-group-id without group execute
      {"/suid", true, false, 1000, 1000, 0, LSM_UNSAFE_NO_NEW_PRIVS},
      {"/suid", false, true, 1000, 1000, PER_CLEAR_ON_SETID, LSM_UNSAFE_SHARE},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.no_new_privs ? " nnp" : "") + (r.shared_fs ? " shared" : ""));
    e->task.atomic_flags = r.no_new_privs ? 1 : 0;
    e->fsx.users = r.shared_fs ? 2 : 1;
    EXPECT_EQ(exec(r.name, {"x"}, {}), -EPERM);
    EXPECT_EQ(fake.euid, r.euid);
    EXPECT_EQ(fake.egid, r.egid);
    EXPECT_EQ(fake.per_clear, r.per_clear);
    EXPECT_EQ(fake.unsafe, r.unsafe);
    EXPECT_EQ(e->fsx.in_exec, 0);
  }
  e->task.atomic_flags = 0;
  e->fsx.users = 1;
  e->task.nsproxy = nullptr;
}

// The "#!" loader: the first line decides the interpreter and its one
// argument; the script's path replaces argument 0.
TEST_F(Exec, ScriptFirstLine) {
  add(&script_format, true);
  add(&fake_format);
  file_at("/", "interp", "FAKE");
  const std::string longname(125 - 1, 'a');  // "/" + 124: the 125 bytes kept
  file_at("/", longname.c_str(), "FAKE");
  struct row {
    std::string line;
    int want;
    std::vector<std::string> argv;
  };
  const std::vector<row> rows = {
      {"#!/interp -x -e\necho", -EPERM, {"/interp", "-x -e", "/s", "two"}},
      {"#!  /interp  \n", -EPERM, {"/interp", "/s", "two"}},
      {"#!\t/interp\targ \t\n", -EPERM, {"/interp", "arg", "/s", "two"}},
      {"#!/interp", -EPERM, {"/interp", "/s", "two"}},  // no newline
      {"#!   \t \n/interp", -ENOEXEC, {}},
      {"#!", -ENOEXEC, {}},
      {"#!/" + longname + "zzzz trailing", -EPERM, {"/" + longname, "/s", "two"}},
      {"#!/missing\n", -ENOENT, {}},
      {"#!/s8\n", -ELOOP, {}},  // itself, until too deep
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    const std::string name = "s" + std::to_string(n++);
    file_at("/", name.c_str(), r.line);
    path p;
    ASSERT_EQ(kern_path(("/" + name).c_str(), 0, &p), 0);
    const int calls = fake.calls;
    EXPECT_EQ(exec(("/" + name).c_str(), {"one", "two"}, {"E=1"}), r.want);
    if (!r.argv.empty()) {
      EXPECT_EQ(fake.calls, calls + 1);
      std::vector<std::string> args = r.argv;
      args[args.size() - 2] = "/" + name;
      EXPECT_EQ(fake.argv, args);
      EXPECT_EQ(fake.envp, (std::vector<std::string>{"E=1"}));
      EXPECT_EQ(fake.interp, r.argv[0]);
      EXPECT_EQ(fake.filename, "/" + name) << "the program's name is the script's";
    } else {
      EXPECT_EQ(fake.calls, calls);
    }
    EXPECT_EQ(atomic_read(&d_inode(p.dentry)->i_writecount), 0) << "the script is released";
    path_put(&p);
  }
}

// Scripts may name scripts: five levels run, a sixth is too deep.
TEST_F(Exec, ScriptNesting) {
  add(&script_format, true);
  add(&fake_format);
  file_at("/", "bin", "FAKE");
  file_at("/", "s1", "#!/bin\n");
  for (int i = 2; i <= 6; i++)
    file_at("/", ("s" + std::to_string(i)).c_str(), "#!/s" + std::to_string(i - 1) + "\n");
  EXPECT_EQ(exec("/s5", {"x"}, {}), -EPERM);
  EXPECT_EQ(fake.argv, (std::vector<std::string>{"/bin", "/s1", "/s2", "/s3", "/s4", "/s5"}));
  EXPECT_EQ(fake.depth, 6u);
  EXPECT_EQ(fake.interp, "/bin");
  EXPECT_EQ(exec("/s6", {"x"}, {}), -ELOOP);
  EXPECT_EQ(fake.calls, 1);

  // A script through a close-on-exec descriptor cannot be interpreted.
  const int dfd = static_cast<int>(sys_open("/", O_RDONLY, 0));
  ASSERT_GE(dfd, 0);
  set_close_on_exec(static_cast<unsigned>(dfd), 1);
  e->us.poke_string(UNAME_AT, "s1");
  {
    host::user_thread_scope s(e->us);
    EXPECT_EQ(sys_execveat(dfd, reinterpret_cast<const char *>(UNAME_AT), nullptr, nullptr, 0), -ENOENT);
  }
  sys_close(static_cast<unsigned>(dfd));
  task_work_run();
}

}  // namespace
