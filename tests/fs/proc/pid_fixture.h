// Processes for the tests of the per-process files: thread-group leaders
// and threads numbered in the initial pid namespace with their own signal
// state and credentials, an address space with areas and page tables on
// request, and helpers that open, read and write files below /proc.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "fs/proc/proc_fixture.h"
#include "kernel/pid_env.h"

#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/page-flags.h>
#include <varnu/rbtree.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/task.h>
#include <varnu/stat.h>

#include "fs/proc/neighbours.h"

// The tracing check the files make is the test's to answer (the tests'
// links route the proc code's calls here, see their .cmake files).
inline bool ptrace_allowed_for_test = false;
// The asm label gives this declaration the linker's wrapped name for varnu::ptrace_may_access, so
// the proc code's tracing checks, routed here by the test links, land in the definition below.
extern "C" bool proc_test_ptrace_may_access(varnu::task_struct *, unsigned int) asm(
    "__wrap__ZN5varnu17ptrace_may_accessEPNS_11task_structEj");
// Both arguments are ignored: every check, for any task and any mode, answers with
// ptrace_allowed_for_test. The fixture resets it to false on both construction and destruction.
extern "C" bool proc_test_ptrace_may_access(varnu::task_struct *, unsigned int) { return ptrace_allowed_for_test; }

namespace {

// One task with its own signal state, handler table and credentials. The fixture keeps these in a
// deque, where emplace_back leaves earlier elements in place, so pointers from a task to its
// siblings stay valid.
struct test_task {
  task_struct t{};
  signal_state sig{};
  sighand_table sh{};
  cred cr{};
};

// An address space with areas linked into its list and tree, and page
// tables made on first use.
struct test_mm {
  mm_struct mm{};
  // Areas live in a deque so that their addresses stay fixed while linked into the mm's list and
  // tree; tables records each page-table page entry() makes, for the destructor to free.
  std::deque<vm_area_struct> areas;
  std::vector<unsigned long> tables;

  // Both usage counts start at 1000 so that gets and puts made by the code under test cannot bring
  // them down to zero on this object, which the test owns.
  test_mm() {
    mm.area_tree = RB_ROOT_INIT;
    init_rwsem(&mm.mmap_sem);
    spin_lock_init(&mm.page_table_lock);
    atomic_set(&mm.mm_users, 1000);
    atomic_set(&mm.mm_count, 1000);
    mm.task_size = 0x80000000;
    mm.flags = SUID_DUMP_USER;
    // The directory page is zeroed and then given to pgd_init; entry() treats a slot still holding
    // invalid_pte_table as one that has no table yet.
    unsigned long dir = get_zeroed_page(GFP_KERNEL);
    pgd_init(dir);
    mm.pgd = reinterpret_cast<pgd_t *>(dir);
  }
  // Frees only the page-table pages entry() made, then the directory; the areas are not unlinked,
  // since they go with this object.
  ~test_mm() {
    for (unsigned long t : tables) free_page(t);
    free_page(reinterpret_cast<unsigned long>(mm.pgd));
  }

  // Appends an area and links it into both the list and the tree, using the neighbours
  // find_vma_links reports, so the lookup must come first. A range that overlaps an existing area
  // fails the expectation. highest_end only grows: adding 0x3000-0x5000 and then 0x1000-0x2000
  // leaves it at 0x5000.
  vm_area_struct *area(unsigned long start, unsigned long end, unsigned long flags, file *f = nullptr,
                       unsigned long pgoff = 0) {
    vm_area_struct *v = &areas.emplace_back();
    v->start = start;
    v->end = end;
    v->owner_mm = &mm;
    v->vm_flags = flags;
    v->mapped_file = f;
    v->file_pgoff = pgoff;
    list_init(&v->anon_vma_chain);
    vm_area_struct *prev;
    rbtree_node **link, *parent;
    EXPECT_EQ(find_vma_links(&mm, v->start, v->end, &prev, &link, &parent), 0);
    __vma_link_list(&mm, v, prev, parent);
    __vma_link_rb(&mm, v, link, parent);
    mm.map_count++;
    if (mm.highest_end < end) mm.highest_end = end;
    return v;
  }

  // The entry for addr, with a page-table page made on first use.
  pte_t *entry(unsigned long addr) {
    // The top bits of addr pick the directory slot; the variable's name aside, this points into
    // the pgd.
    pgd_t *pmd = mm.pgd + (addr >> PGDIR_SHIFT);
    if (pgd_val(*pmd) == reinterpret_cast<unsigned long>(invalid_pte_table)) {
      unsigned long t = get_zeroed_page(GFP_KERNEL);
      tables.push_back(t);
      *pmd = __pgd(t);
    }
    // The page number's low bits, masked with PTRS_PER_PTE - 1, pick the entry within the slot's
    // table.
    return reinterpret_cast<pte_t *>(pgd_val(*pmd)) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
  }
};

// A page the tests map: its descriptor with the given counts.
struct test_page {
  unsigned long addr;
  page *pg;
  // _mapcount is stored one below the count of maps: maps 0 gives -1, the unmapped state, and maps
  // 1 gives 0.
  test_page(int refs, int maps, bool anon) {
    addr = get_zeroed_page(GFP_KERNEL);
    pg = virt_to_page(reinterpret_cast<void *>(addr));
    atomic_set(&pg->_refcount, refs);
    atomic_set(&pg->_mapcount, maps - 1);
    // An anonymous page's mapping word has its low bit set.
    pg->mapping = anon ? reinterpret_cast<address_space *>(1) : nullptr;
  }
  // Puts the descriptor back to a plain page (no mapping, no flags, mapcount -1, refcount 1)
  // before it is freed, whatever counts the test set.
  ~test_page() {
    pg->mapping = nullptr;
    pg->flags = 0;
    atomic_set(&pg->_mapcount, -1);
    atomic_set(&pg->_refcount, 1);
    free_page(addr);
  }
  unsigned long pfn() const { return page_to_pfn(pg); }
};

class ProcPidFiles : public testing::Test {
 protected:
  std::deque<test_task> tasks;
  host::pid_env pids;
  // The superblock sits on init_pid_ns, the namespace in which pids.give numbers the fixture's
  // tasks, so /proc lookups find them.
  proc_env p{true, &init_pid_ns};
  std::vector<task_struct *> linked;

  // Resets the globals that tests change and that would otherwise leak into the next test: the
  // tracing answer, hide_pid and pid_gid.
  ProcPidFiles() {
    set_proc_pid_nlink();
    ptrace_allowed_for_test = false;
    init_pid_ns.hide_pid = 0;
    init_pid_ns.pid_gid = GLOBAL_ROOT_GID;
  }
  ~ProcPidFiles() override {
    // Only tasks that still hold a pid are unlinked; a test may already have unlinked one itself.
    for (task_struct *t : linked)
      if (t->pids[PIDTYPE_PID].pid) pids.unlink(t);
    ptrace_allowed_for_test = false;
    init_pid_ns.proc_mnt = nullptr;
  }

  // The pid environment must hand out exactly nr. On a mismatch ASSERT_EQ returns from attach
  // early, so the task is never put in linked.
  void attach(task_struct *t, int nr) {
    ASSERT_EQ(pids.give(t, nr), nr);
    linked.push_back(t);
  }

  // A thread-group leader numbered nr, running as uid/gid.
  task_struct *leader(int nr, uid_t uid = 2000) {
    // Credentials are copied from init_cred, with every user id set to uid and every group id set
    // to the same number. The leader is the only member of its thread list and of its signal
    // thread list, its parent is the fixture's own task, and all its limits are unlimited.
    test_task &x = tasks.emplace_back();
    x.cr = init_cred;
    atomic_set(&x.cr.usage, 1000);
    x.cr.uid = x.cr.euid = x.cr.fsuid = x.cr.suid = KUIDT_INIT(uid);
    x.cr.gid = x.cr.egid = x.cr.fsgid = x.cr.sgid = KGIDT_INIT(uid);
    task_struct *t = &x.t;
    atomic_set(&t->usage, 1000);
    t->stack = host::boot_head(0);
    t->real_cred = t->cred = &x.cr;
    t->signal = &x.sig;
    t->sighand = &x.sh;
    spin_lock_init(&x.sh.siglock);
    spin_lock_init(&t->alloc_lock);
    atomic_set(&x.sh.count, 1);
    t->group_leader = t;
    t->real_parent = t->parent = &p.env.task;
    t->exit_signal = 17;
    list_init(&t->thread_group);
    list_init(&x.sig.thread_head);
    list_add_tail(&t->thread_node, &x.sig.thread_head);
    x.sig.nr_threads = 1;
    mutex_init(&x.sig.cred_guard_mutex);
    for (auto &r : x.sig.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    init_sigpending(&t->pending);
    init_sigpending(&x.sig.shared_pending);
    snprintf(t->comm, sizeof t->comm, "task%d", nr);
    t->pid = nr;
    t->tgid = nr;
    attach(t, nr);
    // Read after attach, because attach is what gives the task its pid.
    x.sig.leader_pid = t->pids[PIDTYPE_PID].pid;
    return t;
  }

  // A thread numbered nr of lead's group.
  task_struct *thread(task_struct *lead, int nr) {
    // A thread shares the leader's credentials, signal state, handler table and parent, and is
    // counted into the leader's nr_threads.
    test_task &x = tasks.emplace_back();
    task_struct *t = &x.t;
    atomic_set(&t->usage, 1000);
    t->stack = host::boot_head(0);
    t->real_cred = t->cred = lead->real_cred;
    t->signal = lead->signal;
    t->sighand = lead->sighand;
    spin_lock_init(&t->alloc_lock);
    t->group_leader = lead;
    t->real_parent = t->parent = lead->real_parent;
    t->exit_signal = -1;
    // The mm pointer is copied when the thread is made, so a test must set lead->mm before calling
    // thread().
    t->mm = lead->mm;
    init_sigpending(&t->pending);
    list_add_tail(&t->thread_group, &lead->thread_group);
    list_add_tail(&t->thread_node, &lead->signal->thread_head);
    lead->signal->nr_threads++;
    snprintf(t->comm, sizeof t->comm, "thr%d", nr);
    t->pid = nr;
    t->tgid = lead->tgid;
    attach(t, nr);
    return t;
  }

  // The fixture's current task as a process numbered nr.
  void current_is(int nr) {
    // Makes the fixture's own task a one-thread process numbered nr, with tgid nr and a fresh
    // cred_guard_mutex; the leader_pid is set after attach, for the same reason as in leader().
    task_struct *t = &p.env.task;
    atomic_set(&t->usage, 1000);
    list_init(&t->thread_group);
    t->exit_signal = 17;
    t->tgid = nr;
    mutex_init(&p.env.sig.cred_guard_mutex);
    attach(t, nr);
    p.env.sig.leader_pid = t->pids[PIDTYPE_PID].pid;
  }

  void allow_read() {
    ptrace_allowed_for_test = true;
  }

  // /proc/<dir>/<name>, or none.
  dentry *entry(const char *dir, const char *name) {
    // Drops the directory's reference and keeps the entry's; the caller must dput the result.
    dentry *d = p.lookup(p.root, dir);
    if (!d) return nullptr;
    dentry *e = p.lookup(d, name);
    dput(d);
    return e;
  }

  // On an open failure the file is not read or closed, and the returned text reads "open error N",
  // so a comparison with expected contents fails visibly; open_result carries the plain number. A
  // success is a single read of at most n bytes.
  std::string read_file(dentry *d, int *open_result = nullptr, size_t n = ULEN) {
    proc_env::open_file of;
    p.open(of, d);
    if (open_result) *open_result = of.open_result;
    if (of.open_result) return "open error " + std::to_string(of.open_result);
    std::string s = p.read(&of.f, n);
    p.close(of);
    return s;
  }

  // Reads /proc/<dir>/<name> whole; the entry is dropped again.
  std::string read(const char *dir, const char *name, int *open_result = nullptr) {
    dentry *e = entry(dir, name);
    if (!e) return "no entry";
    std::string s = read_file(e, open_result);
    dput(e);
    return s;
  }

  // Builds a write-only file by hand, without calling the entry's open, and issues one write call
  // of the whole text at position 0, returning the handler's result as it is.
  ssize_t write_file(dentry *d, const std::string &text) {
    proc_env::open_file of;
    of.f.f_path.dentry = d;
    of.f.f_inode = d_inode(d);
    of.f.f_op = d_inode(d)->i_fop;
    of.f.f_mode = FMODE_WRITE;
    host::user_thread_scope s(p.us);
    p.us.poke(UBUF, text.data(), text.size());
    return of.f.f_op->write(&of.f, reinterpret_cast<char *>(UBUF), text.size(), &of.f.f_pos);
  }

  // Splits on '\n' without keeping a trailing empty line: "a\n\nb" gives {"a", "", "b"}, "a\n"
  // gives {"a"} and "" gives none.
  static std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  // Splits on single spaces; because the loop runs while at <= size, "" gives {""} and "a b "
  // gives {"a", "b", ""}.
  static std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= line.size()) {
      size_t sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      out.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    return out;
  }

  // Calls the directory's iterate_shared with a bare file, starting at position from; the
  // listing's actor refuses every name after limit. The iterator's return value is ignored.
  static std::vector<std::string> list(dentry *dir, loff_t from = 0, size_t limit = ~size_t{0}) {
    listing l;
    l.ctx.pos = from;
    l.limit = limit;
    file f{};
    f.f_path.dentry = dir;
    f.f_inode = d_inode(dir);
    d_inode(dir)->i_fop->iterate_shared(&f, &l.ctx);
    return l.names;
  }

  // Reads at most 200 bytes of link text through user memory; a negative result comes back as
  // "error N".
  std::string readlink(dentry *d) {
    host::user_thread_scope s(p.us);
    int r = d_inode(d)->i_op->readlink(d, reinterpret_cast<char *>(UBUF), 200);
    if (r < 0) return "error " + std::to_string(r);
    std::string t(r, '\0');
    p.us.peek(UBUF, t.data(), r);
    return t;
  }
};

}  // namespace
