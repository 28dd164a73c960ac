// fcntl and file-owner signals: the status-flag rules, descriptor
// commands and path-only descriptors, owners by process, group and
// thread with their signals (plain SIGIO, a chosen signal with its band,
// the permission rule), and the asynchronous-notification lists.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/user_memory.h"
#include "kernel/pid_env.h"

#include "host/fcntl_undefs.h"

#include <mips/signal.h>
#include <varnu/fasync.h>
#include <varnu/fdtable.h>
#include <varnu/signal.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

// Counts calls into count_fasync; the fixture constructor zeroes it so each test can tell whether
// F_SETFL reached the fasync slot.
int fasync_calls;
// A driver's slot: it keeps the bit, as fasync_helper would.
int count_fasync(int, file *f, int on) {
  // The FASYNC bit is set or cleared here, so a second F_SETFL asking for the same state sees no
  // change and makes no further call.
  fasync_calls++;
  if (on)
    f->f_flags |= FASYNC;
  else
    f->f_flags &= ~FASYNC;
  return 0;
}
// A check_flags slot that refuses any request containing 0x80; F_SETFL on such a file returns its
// -EACCES unchanged.
int refuse_flags(int flags) { return flags & 0x80 ? -EACCES : 0; }
// Three operation tables: no slots, only a fasync slot, only a check_flags slot.
const file_operations plain_fops = {};
const file_operations async_fops = {.fasync = count_fasync};
const file_operations checked_fops = {.check_flags = refuse_flags};

// The user address mapped for one page in the constructor; F_GETOWN_EX and F_SETOWN_EX records are
// poked and peeked there.
constexpr u32 UBUF = 0x10000;

struct Fcntl : ::testing::Test {
  fs_env env;
  files_env fe{env};
  host::pid_env pids;
  host::user_space us;
  Fcntl() {
    fcntl_init();
    fasync_calls = 0;
    us.map(UBUF, 4096);
    // Task 100 is the number the owner tests use as process and thread id.
    EXPECT_EQ(pids.give(&env.task, 100), 100);
    // Caught, so they queue rather than stop the group or vanish.
    for (int sig : {int{SIGIO}, int{SIGURG}, 40}) env.sh.action[sig - 1].handler = reinterpret_cast<void (*)(int)>(0x1000);
  }
  ~Fcntl() override {
    // Owners are detached from descriptors 0 to 7 before the queues are flushed and the task's pid
    // is unlinked.
    for (int fd = 0; fd < 8; fd++)
      if (file *f = fcheck_files(fe.files(), static_cast<unsigned>(fd))) f_delown(f);
    flush_sigqueue(&env.task.pending);
    flush_sigqueue(&env.sig.shared_pending);
    pids.unlink(&env.task);
    host::rcu_grace_period();
    fcntl_reset_for_test();
  }
  // The default flags 0x2 are the access mode that F_GETFL keeps through every F_SETFL in these
  // tests.
  int install(const file_operations *fops, unsigned flags = 0x2, fmode_t mode = FMODE_READ | FMODE_WRITE) {
    file *f = fe.open(fops, mode);
    f->f_flags = flags;
    return fe.install(f);
  }
  file *at(int fd) { return fcheck_files(fe.files(), static_cast<unsigned>(fd)); }
  // shared picks the group-wide pending set; otherwise the task's own set is checked.
  bool pending(bool shared, int sig) {
    return sigismember(shared ? &env.sig.shared_pending.signal : &env.task.pending.signal, sig);
  }
  // Walks the pending list and returns the siginfo of the first entry with that signal, or
  // nullptr, since the signal set alone shows only presence.
  const siginfo *queued(bool shared, int sig) {
    list_link *head = shared ? &env.sig.shared_pending.list : &env.task.pending.list;
    for (list_link *l = head->next; l != head; l = l->next) {
      auto *q = container_of(l, varnu::sigqueue, list);
      if (q->info.si_signo == sig) return &q->info;
    }
    return nullptr;
  }
};

TEST_F(Fcntl, StatusFlagsChangeOnlyTheMaskedBits) {
  int fd = install(&plain_fops);
  // Of the three bits requested, only 0x80 is kept; the access mode 0x2 stays as installed.
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0x80 | 0x1000 | 0x100), 0);
  EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), 0x2 | 0x80) << "access mode kept; async and others ignored";
  // F_SETFL replaces the changeable bits rather than adding to them: 0x80 is gone after this call.
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0x8), 0);
  EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), 0x2 | 0x8);

  // Append-only inodes keep the append bit.
  fe.ino->i_flags |= S_APPEND;
  // With the append-only inode, a request without 0x8 is refused, while one that includes it
  // passes.
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0), -EPERM);
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0x8 | 0x80), 0);
  fe.ino->i_flags &= ~S_APPEND;
  // No access times: the owner or CAP_FOWNER.
  fe.ino->i_uid = KUIDT_INIT(4242);
  // The inode's uid 4242 differs from the caller's, and no CAP_FOWNER is held yet.
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_NOATIME), -EPERM);
  env.become(1000, 1000, {CAP_FOWNER});
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_NOATIME), 0);
  // Direct I/O needs the mapping's direct_IO slot.
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, 0x8000), -EINVAL);
  int checked = install(&checked_fops);
  EXPECT_EQ(sys_fcntl(checked, F_SETFL, 0x80), -EACCES);

  // The asynchronous bit goes through the fasync slot only.
  int async = install(&async_fops);
  EXPECT_EQ(sys_fcntl(async, F_SETFL, 0x1000), 0);
  EXPECT_EQ(fasync_calls, 1);
  EXPECT_EQ(sys_fcntl(async, F_SETFL, 0x1000), 0);
  EXPECT_EQ(fasync_calls, 1) << "no change, no call";
}

// path_only installs the file with FMODE_PATH; result is the exact return expected from sys_fcntl.
struct cmd_case {
  const char *what;
  unsigned cmd;
  unsigned long arg;
  bool path_only;
  long result;
};
// With only descriptor 0 open, F_DUPFD from 5 gives 5 and F_DUPFD_CLOEXEC from 0 gives 1; F_SETSIG
// accepts 128 but not 129; path-only files still answer F_GETFL and F_DUPFD but refuse F_SETFL and
// F_SETOWN.
const cmd_case cmd_cases[] = {
    {"duplicate from 5", F_DUPFD, 5, false, 5},
    {"duplicate with close-on-exec", F_DUPFD_CLOEXEC, 0, false, 1},
    {"close-on-exec query", F_GETFD, 0, false, 0},
    {"set close-on-exec", F_SETFD, 3, false, 0},
    {"signal 129", F_SETSIG, 129, false, -EINVAL},
    {"signal 128", F_SETSIG, 128, false, 0},
    {"unknown command 5", 5, 0, false, -EINVAL},
    {"unknown command 17", 17, 0, false, -EINVAL},
    {"path-only: status flags", F_GETFL, 0, true, 0x2},
    {"path-only: set status flags", F_SETFL, 0x80, true, -EBADF},
    {"path-only: duplicate", F_DUPFD, 0, true, 1},
    {"path-only: owner", F_SETOWN, 100, true, -EBADF},
};

TEST_F(Fcntl, DescriptorCommandsAndPathOnlyDescriptors) {
  for (const cmd_case &c : cmd_cases) {
    SCOPED_TRACE(c.what);
    int fd = install(&plain_fops, 0x2, c.path_only ? FMODE_PATH : FMODE_READ | FMODE_WRITE);
    // Each case needs descriptor 0, so the previous case must have emptied the table.
    ASSERT_EQ(fd, 0);
    EXPECT_EQ(sys_fcntl(fd, c.cmd, c.arg), c.result);
    for (unsigned n = 0; n < 8; n++) __close_fd(fe.files(), n);
    // Runs the releases queued by the closes so the files are really gone before the next case.
    task_work_run();
  }
  int fd = install(&plain_fops);
  EXPECT_EQ(sys_fcntl(fd, F_DUPFD_CLOEXEC, 0), 1);
  EXPECT_EQ(sys_fcntl(1, F_GETFD, 0), FD_CLOEXEC);
  EXPECT_EQ(sys_fcntl(1, F_SETFD, 0), 0);
  EXPECT_EQ(sys_fcntl(1, F_GETFD, 0), 0);
  EXPECT_EQ(sys_fcntl(fd, F_SETSIG, 40), 0);
  EXPECT_EQ(sys_fcntl(fd, F_GETSIG, 0), 40);
  EXPECT_EQ(sys_fcntl(fd, F_SETSIG, 0), 0);
  EXPECT_EQ(sys_fcntl(fd, F_GETSIG, 0), 0);
  EXPECT_EQ(sys_fcntl64(fd, F_GETFL, 0), 0x2);
  // Descriptor 77 is not open.
  EXPECT_EQ(sys_fcntl(77, F_GETFL, 0), -EBADF);
}

TEST_F(Fcntl, OwnersByProcessGroupAndTheExtendedRecord) {
  int fd = install(&plain_fops);
  // Group 5 exists: our task leads it.
  ASSERT_EQ(pids.alloc(), 101);
  struct pid *grp = pids.live.at(101);
  // The task's group link is replaced here and restored at the end.
  pid_link saved = env.task.pids[PIDTYPE_PGID];
  env.task.pids[PIDTYPE_PGID].pid = grp;
  attach_pid(&env.task, PIDTYPE_PGID);

  host::user_thread_scope user(us);
  auto *rec = reinterpret_cast<f_owner_ex __user *>(UBUF);
  // A negative F_SETOWN argument names a process group: -101 means group 101, read back as -101 by
  // F_GETOWN and as F_OWNER_PGRP with pid 101 by F_GETOWN_EX.
  EXPECT_EQ(sys_fcntl(fd, F_SETOWN, static_cast<unsigned long>(-101)), 0);
  EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), -101);
  EXPECT_EQ(sys_fcntl(fd, F_GETOWN_EX, UBUF), 0);
  f_owner_ex got{};
  us.peek(UBUF, &got, sizeof(got));
  EXPECT_EQ(got.type, F_OWNER_PGRP);
  EXPECT_EQ(got.pid, 101);

  // A group owner signals the whole group.
  send_sigio(&at(fd)->f_owner, fd, varnu::POLL_IN);
  EXPECT_TRUE(pending(true, SIGIO));

  // A number that does not exist clears the owner.
  EXPECT_EQ(sys_fcntl(fd, F_SETOWN, 555), 0);
  EXPECT_EQ(sys_fcntl(fd, F_GETOWN, 0), 0);
  EXPECT_EQ(send_sigurg(&at(fd)->f_owner), 0) << "no owner";

  // Type 9 is not an owner kind, so EINVAL even though pid 100 exists.
  f_owner_ex bad = {9, 100};
  us.poke(UBUF, &bad, sizeof(bad));
  EXPECT_EQ(sys_fcntl(fd, F_SETOWN_EX, UBUF), -EINVAL);
  f_owner_ex missing = {F_OWNER_PID, 555};
  us.poke(UBUF, &missing, sizeof(missing));
  // A valid kind with a missing pid gives ESRCH; an unmapped record address gives EFAULT.
  EXPECT_EQ(sys_fcntl(fd, F_SETOWN_EX, UBUF), -ESRCH);
  EXPECT_EQ(sys_fcntl(fd, F_SETOWN_EX, 0x90000000), -EFAULT);
  (void)rec;

  detach_pid(&env.task, PIDTYPE_PGID);  // the last user frees the record
  pids.live.erase(101);
  env.task.pids[PIDTYPE_PGID] = saved;
}

TEST_F(Fcntl, SigioSignalsCarryTheBandAndFollowTheOwnerKind) {
  int fd = install(&plain_fops);
  host::user_thread_scope user(us);
  // A chosen signal to one thread only, with the reason's band and fd.
  f_owner_ex tid = {F_OWNER_TID, 100};
  us.poke(UBUF, &tid, sizeof(tid));
  ASSERT_EQ(sys_fcntl(fd, F_SETOWN_EX, UBUF), 0);
  ASSERT_EQ(sys_fcntl(fd, F_SETSIG, 40), 0);
  send_sigio(&at(fd)->f_owner, fd, varnu::POLL_OUT);
  // A thread owner's signal lands in the task's private queue, with band and fd filled in.
  const siginfo *si = queued(false, 40);
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->si_code & 0xffff, 2);
  EXPECT_EQ(si->si_band, 0x104);
  EXPECT_EQ(si->si_fd, fd);
  EXPECT_FALSE(pending(true, 40)) << "the thread, not the group";

  // A process owner: the group, plain SIGIO.
  ASSERT_EQ(sys_fcntl(fd, F_SETOWN, 100), 0);
  ASSERT_EQ(sys_fcntl(fd, F_SETSIG, 0), 0);
  send_sigio(&at(fd)->f_owner, fd, varnu::POLL_HUP);
  EXPECT_TRUE(pending(true, SIGIO));
  // send_sigurg returns 1 when it has an owner to signal, against 0 above.
  EXPECT_EQ(send_sigurg(&at(fd)->f_owner), 1);
  EXPECT_TRUE(pending(true, SIGURG));
}

TEST_F(Fcntl, OwnersWhoseUidsMatchNeitherIdOfTheTargetSignalNothing) {
  int fd = install(&plain_fops);
  ASSERT_EQ(sys_fcntl(fd, F_SETOWN, 100), 0);  // recorded as uid 1000
  fown_struct *o = &at(fd)->f_owner;
  struct row {
    uid_t uid, euid;
    bool delivered;
  } rows[] = {{1000, 1000, true}, {7, 1000, true}, {1000, 7, true}, {7, 0, true}, {7, 8, false}};
  for (const row &r : rows) {
    // The trace tag joins the two ids, e.g. 7 and 8 give 708.
    SCOPED_TRACE(r.uid * 100 + r.euid);
    // Emptied per row so an earlier delivery cannot satisfy this row's check.
    flush_sigqueue(&env.sig.shared_pending);
    o->uid = KUIDT_INIT(r.uid);
    o->euid = KUIDT_INIT(r.euid);
    send_sigio(o, fd, varnu::POLL_IN);
    EXPECT_EQ(pending(true, SIGIO), r.delivered);
  }
}

TEST_F(Fcntl, FasyncListsHoldOneEntryPerFile) {
  int fd = install(&plain_fops);
  file *f = at(fd);
  fasync_struct *list = nullptr;
  // The first add creates the entry and returns 1; a second add for the same file returns 0 and
  // only rewrites fa_fd to 9.
  EXPECT_EQ(fasync_helper(fd, f, 1, &list), 1);
  EXPECT_EQ(fasync_helper(9, f, 1, &list), 0) << "only the descriptor changes";
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->fa_next, nullptr);
  EXPECT_EQ(list->fa_fd, 9);
  EXPECT_TRUE(f->f_flags & FASYNC);

  // kill_fasync signals through the file's owner, so one is set first.
  ASSERT_EQ(sys_fcntl(fd, F_SETOWN, 100), 0);
  kill_fasync(&list, SIGURG, varnu::POLL_PRI);
  EXPECT_FALSE(pending(true, SIGIO)) << "SIGURG needs a chosen signal";
  EXPECT_FALSE(pending(true, SIGURG));
  kill_fasync(&list, SIGIO, varnu::POLL_IN);
  EXPECT_TRUE(pending(true, SIGIO));

  // A corrupt entry stops the walk with a message.
  list->magic = 0;
  host::printk_clear();
  kill_fasync(&list, SIGIO, varnu::POLL_IN);
  bool said = false;
  for (const auto &r : host::printk_log()) said |= r.text.find("kill_fasync: bad magic number in fasync_struct!") != std::string::npos;
  EXPECT_TRUE(said);
  // Restored so the removal below can find and free the entry.
  list->magic = FASYNC_MAGIC;

  // Removal returns 1, empties the list and clears FASYNC; a second removal returns 0.
  EXPECT_EQ(fasync_helper(fd, f, 0, &list), 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(f->f_flags & FASYNC);
  EXPECT_EQ(fasync_helper(fd, f, 0, &list), 0);
  kill_fasync(&list, SIGIO, varnu::POLL_IN);  // empty: nothing at all
}

}  // namespace
