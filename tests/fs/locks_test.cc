// File locks and leases through the system calls: POSIX ranges merging,
// splitting and changing type, the user records' conversion, conflicts
// between owners (process, open file), the test command, deadlock
// detection and its bound, waiters and their wake-up, flock conversion,
// removal at close, the set/close race, leases (grant, break, deadlines)
// and the /proc/locks text.
#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/user_memory.h"
#include "kernel/pid_env.h"

#include "host/fcntl_undefs.h"
#undef F_RDLCK
#undef F_WRLCK
#undef F_UNLCK
#undef LOCK_SH
#undef LOCK_EX
#undef LOCK_NB
#undef LOCK_UN
#undef LOCK_MAND
#undef LOCK_READ
#undef LOCK_WRITE
#undef LOCK_RW

#include <varnu/fasync.h>
#include <varnu/fdtable.h>
#include <varnu/filelock.h>
#include <varnu/jiffies.h>
#include <varnu/namei.h>
#include <varnu/signal.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

// User-space addresses the fixture maps one page at each of. UBUF carries the flock record into
// fcntl and back out after a test command; UOUT receives the /proc/locks text.
constexpr u32 UBUF = 0x10000;
constexpr u32 UOUT = 0x20000;
// The signal looked for in the pending sets after a lease break. The fixture installs a handler in
// slot SIGIO_NR - 1, because the action table is indexed from 0.
constexpr int SIGIO_NR = 22;

using range = std::tuple<loff_t, loff_t, int>;  // start, end, type

// The caches and the semaphore for the whole fixture (made first, gone last).
struct lock_boot {
  lock_boot() {
    filelock_init();
    fcntl_init();
  }
  // An RCU grace period runs before the fcntl and lock state are reset, so frees deferred by RCU
  // have finished first.
  ~lock_boot() {
    host::rcu_grace_period();
    fcntl_reset_for_test();
    filelock_reset_for_test();
  }
};

// The descriptor racing_lock closes on its next locking call, or -1 for none. It is one-shot: it
// goes back to -1 before the close happens.
int close_during_set = -1;
// Counts every call to racing_lock, unlocks included. The fixture constructor zeroes it.
int lock_calls;
// A file system's lock slot that closes a descriptor in the middle of a set.
int racing_lock(file *f, int, file_lock *fl) {
  lock_calls++;
  // Only a request that is not an unlock triggers the close. The unlock issued after the race
  // therefore runs without closing anything again.
  if (close_during_set >= 0 && fl->fl_type != F_UNLCK) {
    const int fd = close_during_set;
    close_during_set = -1;
    EXPECT_EQ(__close_fd(current->files, static_cast<unsigned>(fd)), 0);
  }
  // The lock is applied normally even though its descriptor was just closed; detecting that is
  // left to the caller.
  return posix_lock_file(f, fl, nullptr);
}

// plain_fops has no lock slot, so fcntl takes the generic POSIX path. racing_fops sends every
// request through racing_lock.
const file_operations plain_fops = {};
const file_operations racing_fops = {.lock = racing_lock};

// Members are built in declaration order and destroyed in reverse. boot therefore comes first and
// goes last, around the file and task environments that hold locks.
struct Locks : ::testing::Test {
  lock_boot boot;
  fs_env env;
  host::pid_env pids;
  files_env fe{env};
  host::user_space us;
  host::user_thread_scope user{us};

  Locks() {
    us.map(UBUF, 4096);
    us.map(UOUT, 4096);
    // The task gets pid 100, which is the pid column in every /proc/locks string below.
    EXPECT_EQ(pids.give(&env.task, 100), 100);
    // A non-null handler in the SIGIO slot, so a lease break has a handled signal to queue to the
    // holder.
    env.sh.action[SIGIO_NR - 1].handler = reinterpret_cast<void (*)(int)>(0x1000);
    // The inode's owner matches the task's uid, which lets the lease tests take leases without a
    // capability.
    fe.ino->i_uid = KUIDT_INIT(1000);
    close_during_set = -1;
    lock_calls = 0;
  }
  ~Locks() override {
    // Clears the signal owner of each file at descriptors 0..15 and flushes both pending queues.
    // This way no lease-break SIGIO or owner reference outlives the test.
    for (int fd = 0; fd < 16; fd++)
      if (file *f = fcheck_files(fe.files(), static_cast<unsigned>(fd))) f_delown(f);
    flush_sigqueue(&env.task.pending);
    flush_sigqueue(&env.sig.shared_pending);
  }

  // Installs a fresh open file of the inode and returns its descriptor; the default is read-write
  // with no lock slot.
  int open(fmode_t mode = FMODE_READ | FMODE_WRITE, const file_operations *fops = &plain_fops) {
    return fe.install(fe.open(fops, mode));
  }
  file *at(int fd) { return fcheck_files(fe.files(), static_cast<unsigned>(fd)); }

  // Writes a 32-bit record at UBUF and passes that address to fcntl. l_start and l_len are
  // narrowed to s32, so offsets beyond 32 bits go through set64.
  long set(int fd, unsigned cmd, int type, loff_t start, loff_t len, int whence = 0, int pid = 0) {
    flock_user l{};
    l.l_type = static_cast<s16>(type);
    l.l_whence = static_cast<s16>(whence);
    l.l_start = static_cast<s32>(start);
    l.l_len = static_cast<s32>(len);
    l.l_pid = pid;
    us.poke(UBUF, &l, sizeof(l));
    return sys_fcntl(static_cast<unsigned>(fd), cmd, UBUF);
  }
  long set64(int fd, unsigned cmd, int type, loff_t start, loff_t len, int whence = 0, int pid = 0) {
    flock64_user l{};
    l.l_type = static_cast<s16>(type);
    l.l_whence = static_cast<s16>(whence);
    l.l_start = start;
    l.l_len = len;
    l.l_pid = pid;
    us.poke(UBUF, &l, sizeof(l));
    return sys_fcntl64(static_cast<unsigned>(fd), cmd, UBUF);
  }
  // Reads the record back from UBUF, where a test command writes the conflicting lock or the
  // unlock answer.
  flock_user got() {
    flock_user l{};
    us.peek(UBUF, &l, sizeof(l));
    return l;
  }
  flock64_user got64() {
    flock64_user l{};
    us.peek(UBUF, &l, sizeof(l));
    return l;
  }

  file_lock_context *ctx() { return fe.ino->i_flctx; }
  // Lists (start, end, type) in list order. The result is empty while the inode has no lock
  // context, which the code creates only with its first lock.
  std::vector<range> list(list_link *head) {
    std::vector<range> r;
    if (!ctx()) return r;
    for (file_lock *fl : list_entries(head, file_lock, fl_list)) r.emplace_back(fl->fl_start, fl->fl_end, fl->fl_type);
    return r;
  }
  std::vector<range> posix() { return ctx() ? list(&ctx()->flc_posix) : std::vector<range>{}; }
  size_t flocks() { return ctx() ? list(&ctx()->flc_flock).size() : 0; }
  size_t leases() { return ctx() ? list(&ctx()->flc_lease).size() : 0; }

  // Reads /proc/locks in chunks of up to 4096 bytes until read returns 0, appending each chunk to
  // the text.
  std::string proc_locks() {
    // Points the fixture superblock's s_fs_info at init_pid_ns for the duration of the read; it is
    // cleared again before returning.
    env.sb.s_fs_info = &init_pid_ns;
    file *pf = fe.open(&proc_locks_operations, FMODE_READ);
    EXPECT_EQ(proc_locks_operations.open(fe.ino, pf), 0);
    loff_t pos = 0;
    std::string text;
    for (;;) {
      const ssize_t n = proc_locks_operations.read(pf, reinterpret_cast<char __user *>(UOUT), 4096, &pos);
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      std::string chunk(static_cast<size_t>(n), '\0');
      us.peek(UOUT, chunk.data(), chunk.size());
      text += chunk;
    }
    fput(pf);
    // The file's final release can be deferred to task work, so the work is run here before the
    // text is returned.
    task_work_run();
    env.sb.s_fs_info = nullptr;
    return text;
  }
};

// --- Ranges of one owner ---------------------------------------------------------

struct step {
  // One request on the descriptor: a type, plus start and length as given to F_SETLK.
  int type;
  loff_t start, len;
};
struct range_case {
  const char *what;
  std::vector<step> steps;
  std::vector<range> result;
};

// The end a lock reaches when its length is 0.
constexpr loff_t EOF_ = OFFSET_MAX;

TEST_F(Locks, OneOwnersRangesMergeSplitAndChangeType) {
  // Ends are inclusive: start 0 with length 10 is 0..9, so (0,10) and (10,10) touch and merge into
  // 0..19. In "one read swallows three", 3 with length 19 is 3..21; it overlaps 0..4 and 20..24,
  // and with 10..14 between them everything joins into 0..24.
  const range_case cases[] = {
      {"adjacent reads become one", {{F_RDLCK, 0, 10}, {F_RDLCK, 10, 10}}, {{0, 19, F_RDLCK}}},
      {"a write inside a read splits it",
       {{F_RDLCK, 0, 20}, {F_WRLCK, 5, 5}},
       {{0, 4, F_RDLCK}, {5, 9, F_WRLCK}, {10, 19, F_RDLCK}}},
      {"unlocking the middle leaves two", {{F_RDLCK, 0, 20}, {F_UNLCK, 5, 5}}, {{0, 4, F_RDLCK}, {10, 19, F_RDLCK}}},
      {"a downgrade over the same range", {{F_WRLCK, 0, 20}, {F_RDLCK, 0, 20}}, {{0, 19, F_RDLCK}}},
      {"one read swallows three",
       {{F_RDLCK, 0, 5}, {F_RDLCK, 10, 5}, {F_RDLCK, 20, 5}, {F_RDLCK, 3, 19}},
       {{0, 24, F_RDLCK}}},
      {"a write across two reads trims both",
       {{F_RDLCK, 0, 10}, {F_RDLCK, 20, 10}, {F_WRLCK, 5, 20}},
       {{0, 4, F_RDLCK}, {5, 24, F_WRLCK}, {25, 29, F_RDLCK}}},
      {"a write over a read and beyond",
       {{F_RDLCK, 10, 10}, {F_WRLCK, 0, 15}},
       {{0, 14, F_WRLCK}, {15, 19, F_RDLCK}}},
      {"a gap of one byte keeps them apart", {{F_WRLCK, 0, 5}, {F_WRLCK, 6, 5}}, {{0, 4, F_WRLCK}, {6, 10, F_WRLCK}}},
      {"length 0 runs to the end of the file", {{F_RDLCK, 10, 0}}, {{10, EOF_, F_RDLCK}}},
      {"to-the-end merges with a lock after it", {{F_RDLCK, 100, 5}, {F_RDLCK, 10, 0}}, {{10, EOF_, F_RDLCK}}},
      {"unlocking the tail of an unbounded lock", {{F_WRLCK, 0, 0}, {F_UNLCK, 50, 0}}, {{0, 49, F_WRLCK}}},
      {"unlocking what is not locked", {{F_RDLCK, 0, 5}, {F_UNLCK, 10, 5}}, {{0, 4, F_RDLCK}}},
      {"unlocking everything", {{F_RDLCK, 0, 5}, {F_WRLCK, 10, 5}, {F_UNLCK, 0, 0}}, {}},
  };
  const int fd = open();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Every step goes through one descriptor of one process, so all the ranges belong to a single
    // owner and never conflict.
    for (const auto &s : c.steps) EXPECT_EQ(set(fd, F_SETLK, s.type, s.start, s.len), 0);
    EXPECT_EQ(posix(), c.result);
    // Each case ends by unlocking 0 to EOF, so the next case starts from no locks.
    EXPECT_EQ(set(fd, F_SETLK, F_UNLCK, 0, 0), 0);
    EXPECT_TRUE(posix().empty());
  }
}

// --- The user records ----------------------------------------------------------

struct record_case {
  const char *what;
  bool wide;
  int type, whence;
  loff_t start, len;
  // The fcntl return value. first and last are the expected inclusive range, checked only when
  // this is 0.
  long result;
  loff_t first, last;
};

TEST_F(Locks, UserRecordsConvertToRanges) {
  // With f_pos 1000 and size 4096: whence 1, start 5, length 10 gives 1005..1014, and whence 2,
  // start -20 gives 4076..4085. A negative length ends before the start, so 100 with -10 gives
  // 90..99, while 5 with -6 would begin at -1. OFFSET_MAX - 9 with length 10 ends exactly at
  // OFFSET_MAX; OFFSET_MAX - 5 with length 10 overflows.
  const record_case cases[] = {
      {"a negative length covers the bytes before", false, F_RDLCK, 0, 100, -10, 0, 90, 99},
      {"from the file position", false, F_RDLCK, 1, 5, 10, 0, 1005, 1014},
      {"from the end of the file", false, F_RDLCK, 2, -20, 10, 0, 4076, 4085},
      {"an unknown origin", false, F_RDLCK, 3, 0, 1, -EINVAL, 0, 0},
      {"a negative start", false, F_RDLCK, 0, -1, 1, -EINVAL, 0, 0},
      {"a negative length reaching before 0", false, F_RDLCK, 0, 5, -6, -EINVAL, 0, 0},
      {"a type above unlock", false, 3, 0, 0, 1, -EINVAL, 0, 0},
      {"64-bit: beyond 32 bits", true, F_WRLCK, 0, 0x100000000LL, 0x10, 0, 0x100000000LL, 0x10000000fLL},
      {"64-bit: the start overflows from the position", true, F_RDLCK, 1, OFFSET_MAX, 1, -EOVERFLOW, 0, 0},
      {"64-bit: the length overflows", true, F_RDLCK, 0, OFFSET_MAX - 5, 10, -EOVERFLOW, 0, 0},
      {"64-bit: the last byte exactly", true, F_RDLCK, 0, OFFSET_MAX - 9, 10, 0, OFFSET_MAX - 9, OFFSET_MAX},
  };
  const int fd = open();
  // The file position and size are the bases for whence 1 and whence 2.
  at(fd)->f_pos = 1000;
  i_size_write(fe.ino, 4096);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const long r = c.wide ? set64(fd, F_SETLK64, c.type, c.start, c.len, c.whence)
                          : set(fd, F_SETLK, c.type, c.start, c.len, c.whence);
    EXPECT_EQ(r, c.result);
    if (c.result == 0) EXPECT_EQ(posix(), (std::vector<range>{{c.first, c.last, c.type}}));
    // Unlocks through the 64-bit command, so ranges beyond 32 bits are also cleared.
    EXPECT_EQ(set64(fd, F_SETLK64, F_UNLCK, 0, 0), 0);
  }
  // An unreadable record.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd), F_SETLK, 0x500000), -EFAULT);
  // 0x500000 lies outside both mapped pages, so the record can be neither read nor written.
  EXPECT_EQ(sys_fcntl64(static_cast<unsigned>(fd), F_GETLK64, 0x500000), -EFAULT);
}

// --- Conflicts and the test command ----------------------------------------------

TEST_F(Locks, OwnersConflictAndTheTestReportsTheHolder) {
  // a and b are separate open files of the same inode; ro is read-only.
  const int a = open(), b = open(), ro = open(FMODE_READ);
  // One process's POSIX locks never conflict with each other, whatever
  // open file they were taken through.
  EXPECT_EQ(set(a, F_SETLK, F_WRLCK, 0, 10), 0);
  // Both locks belong to the process, so 0..9 and 5..14 merge into 0..14 instead of conflicting.
  EXPECT_EQ(set(b, F_SETLK, F_WRLCK, 5, 10), 0);
  EXPECT_EQ(posix(), (std::vector<range>{{0, 14, F_WRLCK}}));
  // Open-file locks belong to the open file: they conflict with the
  // process's locks and with each other.
  EXPECT_EQ(set(a, F_OFD_SETLK, F_RDLCK, 0, 1), -EAGAIN);
  EXPECT_EQ(set(a, F_SETLK, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(set(a, F_OFD_SETLK, F_WRLCK, 100, 10), 0);
  EXPECT_EQ(set(b, F_OFD_SETLK, F_RDLCK, 105, 1), -EAGAIN);
  // The lock at 100 with length 10 covers 100..109, so byte 110 is free.
  EXPECT_EQ(set(b, F_OFD_SETLK, F_RDLCK, 110, 1), 0) << "just after the end";
  EXPECT_EQ(set(a, F_OFD_SETLK, F_RDLCK, 0, 1, 0, 7), -EINVAL) << "a pid with an open-file command";
  // Byte 103 lies in a's open-file write lock at 100..109, which belongs to another owner.
  EXPECT_EQ(set(a, F_SETLK, F_RDLCK, 103, 1), -EAGAIN) << "the process against an open file";
  // The type must be allowed by the open mode.
  EXPECT_EQ(set(ro, F_SETLK, F_WRLCK, 200, 1), -EBADF);
  EXPECT_EQ(set(ro, F_SETLK, F_RDLCK, 200, 1), 0);

  // The test command: the holder of an open-file lock shows as pid -1.
  EXPECT_EQ(set(b, F_OFD_GETLK, F_WRLCK, 0, 0), 0);
  flock_user l = got();
  EXPECT_EQ(l.l_type, F_WRLCK);
  EXPECT_EQ(l.l_start, 100);
  EXPECT_EQ(l.l_len, 10);
  EXPECT_EQ(l.l_pid, -1);
  EXPECT_EQ(l.l_whence, 0);
  // b's own read lock at 110 conflicts with a's test for a write.
  EXPECT_EQ(set64(a, F_OFD_GETLK, F_WRLCK, 108, 0), 0);
  flock64_user w = got64();
  EXPECT_EQ(w.l_type, F_RDLCK);
  EXPECT_EQ(w.l_start, 110);
  EXPECT_EQ(w.l_len, 1);
  // No conflict: type unlock, the rest as given.
  EXPECT_EQ(set(a, F_GETLK, F_RDLCK, 300, 7, 0), 0);
  l = got();
  EXPECT_EQ(l.l_type, F_UNLCK);
  EXPECT_EQ(l.l_start, 300);
  EXPECT_EQ(l.l_len, 7);
  EXPECT_EQ(set(a, F_GETLK, F_UNLCK, 0, 0), -EINVAL) << "testing for an unlock";
  // A non-zero pid with an open-file test command is rejected, as with the set command.
  EXPECT_EQ(set(a, F_OFD_GETLK, F_RDLCK, 0, 0, 0, 1), -EINVAL);

  // A holder beyond 32 bits does not fit the small record.
  EXPECT_EQ(set64(b, F_OFD_SETLK, F_WRLCK, 0x80000000LL, 1), 0);
  // The range 0x7fffffff to EOF meets b's write at 0x80000000. That start does not fit the 32-bit
  // l_start, so only the 64-bit record can report it.
  EXPECT_EQ(set(a, F_GETLK, F_WRLCK, 0x7fffffff, 0), -EOVERFLOW);
  EXPECT_EQ(set64(a, F_GETLK64, F_WRLCK, 0x7fffffff, 0), 0);
  EXPECT_EQ(got64().l_start, 0x80000000LL);
  // So does a length of 2^31 (end 0x7fffffff is still within 32 bits).
  EXPECT_EQ(set64(a, F_SETLK64, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(set64(a, F_OFD_SETLK, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(set64(b, F_OFD_SETLK, F_UNLCK, 0, 0), 0);
  // b now holds a read on 0..0x7fffffff. Its length of 2^31 exceeds the largest s32 even though
  // its end still fits.
  EXPECT_EQ(set64(b, F_OFD_SETLK, F_RDLCK, 0, 0x80000000LL), 0);
  EXPECT_EQ(set(a, F_GETLK, F_WRLCK, 0, 0), -EOVERFLOW);
  EXPECT_EQ(set64(a, F_GETLK64, F_WRLCK, 0, 0), 0);
  EXPECT_EQ(got64().l_len, 0x80000000LL);
}

// --- Waiters and deadlocks -------------------------------------------------------

struct request : file_lock {
  // Builds a POSIX request directly, bypassing fcntl. fl_pid 555 is what /proc/locks prints for
  // such a request. With sleep set, a conflict queues the request instead of failing it.
  request(file *f, void *owner, loff_t start, loff_t end, unsigned char type, bool sleep = true) {
    locks_init_lock(this);
    fl_owner = owner;
    fl_file = f;
    fl_flags = FL_POSIX | (sleep ? FL_SLEEP : 0);
    fl_type = type;
    fl_start = start;
    fl_end = end;
    fl_pid = 555;
  }
};

TEST_F(Locks, DeadlocksAreFoundWithinTheBound) {
  file *f = at(open());
  // Only the addresses of these bytes are used, each as a distinct owner identity.
  char owners[16];
  // Owner i holds byte i; owners 0..n-1 each wait for the next one's
  // byte; owner n asks for byte 0.  The chain is followed for 11 steps.
  for (int n : {1, 2, 11, 12}) {
    SCOPED_TRACE(n);
    std::vector<request> waits;
    // Reserving up front keeps emplace_back from moving queued requests, whose addresses sit in
    // the blocker lists.
    waits.reserve(static_cast<size_t>(n));
    for (int i = 0; i <= n; i++) {
      request hold(f, &owners[i], i, i, F_WRLCK, false);
      ASSERT_EQ(posix_lock_file(f, &hold, nullptr), 0);
    }
    for (int i = 0; i < n; i++) {
      waits.emplace_back(f, &owners[i], i + 1, i + 1, F_WRLCK);
      // A return of 1 means the request was queued behind a conflicting lock.
      EXPECT_EQ(posix_lock_file(f, &waits.back(), nullptr), 1) << "queued";
    }
    request last(f, &owners[n], 0, 0, F_WRLCK);
    file_lock conflict;
    locks_init_lock(&conflict);
    // On a conflict the blocking lock is copied into conflict, which is why its owner can be
    // checked.
    const int r = posix_lock_file(f, &last, &conflict);
    if (n <= 11) {
      EXPECT_EQ(r, -EDEADLK);
      EXPECT_EQ(conflict.fl_owner, &owners[0]) << "the conflicting lock is reported";
    } else {
      EXPECT_EQ(r, 1) << "beyond the bound the cycle goes unnoticed";
      // The undetected waiter is still queued, so it is removed by hand before the next check.
      EXPECT_EQ(posix_unblock_lock(&last), 0);
    }
    EXPECT_EQ(posix_unblock_lock(&last), -ENOENT) << "no longer waiting";
    // Releasing the holders wakes (and unqueues) every waiter.
    for (int i = 0; i <= n; i++) {
      // Each owner unlocks 0..OFFSET_MAX, which wakes and unqueues whatever waits on its byte.
      request un(f, &owners[i], 0, OFFSET_MAX, F_UNLCK, false);
      EXPECT_EQ(posix_lock_file(f, &un, nullptr), 0);
    }
    for (auto &w : waits) {
      EXPECT_EQ(w.fl_blocker, nullptr);
      EXPECT_TRUE(list_empty(&w.fl_block));
      EXPECT_TRUE(hlist_unhashed(&w.fl_link));
    }
    EXPECT_TRUE(posix().empty());
  }
  // An open-file request is never checked for deadlocks.
  request a0(f, &owners[0], 0, 0, F_WRLCK, false), b1(f, &owners[1], 1, 1, F_WRLCK, false);
  ASSERT_EQ(posix_lock_file(f, &a0, nullptr), 0);
  ASSERT_EQ(posix_lock_file(f, &b1, nullptr), 0);
  request aw(f, &owners[0], 1, 1, F_WRLCK), bw(f, &owners[1], 0, 0, F_WRLCK);
  // bw becomes an open-file request. aw waits on b1 and bw waits on a0, a cycle that is queued
  // rather than refused.
  bw.fl_flags |= FL_OFDLCK;
  EXPECT_EQ(posix_lock_file(f, &aw, nullptr), 1);
  EXPECT_EQ(posix_lock_file(f, &bw, nullptr), 1);
  EXPECT_TRUE(hlist_unhashed(&bw.fl_link)) << "open-file waiters are not hashed";
  EXPECT_EQ(posix_unblock_lock(&aw), 0);
  EXPECT_EQ(posix_unblock_lock(&bw), 0);
  for (int i = 0; i < 2; i++) {
    request un(f, &owners[i], 0, OFFSET_MAX, F_UNLCK, false);
    EXPECT_EQ(posix_lock_file(f, &un, nullptr), 0);
  }
}

// --- flock -------------------------------------------------------------------------

TEST_F(Locks, FlockSharesExcludesAndConverts) {
  // none is opened with no access mode, so shared and exclusive requests on it fail with -EBADF.
  const int a = open(), b = open(), none = open(0);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(b), LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(flocks(), 2u);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), LOCK_SH | LOCK_NB), 0) << "the same again changes nothing";
  EXPECT_EQ(flocks(), 2u);
  // Converting to exclusive drops the shared lock before it fails.
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), LOCK_EX | LOCK_NB), -EAGAIN);
  EXPECT_EQ(flocks(), 1u);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(b), LOCK_EX | LOCK_NB), 0) << "b alone now: its conversion succeeds";
  // An exclusive flock is stored as a write lock over the whole file, 0..OFFSET_MAX.
  EXPECT_EQ(list(&ctx()->flc_flock), (std::vector<range>{{0, OFFSET_MAX, F_WRLCK}}));
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), LOCK_SH | LOCK_NB), -EAGAIN);
  // Mandatory share-mode requests never conflict.
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), LOCK_MAND | LOCK_READ), 0);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(none), LOCK_MAND | LOCK_WRITE), 0) << "no access mode needed";
  EXPECT_EQ(flocks(), 3u);
  // flock and POSIX locks do not see each other.
  EXPECT_EQ(set(a, F_SETLK, F_WRLCK, 0, 0), 0);
  // Errors.
  EXPECT_EQ(sys_flock(static_cast<unsigned>(none), LOCK_SH), -EBADF);
  // Unlocking on none succeeds, because only a shared or exclusive request needs an access mode.
  EXPECT_EQ(sys_flock(static_cast<unsigned>(none), LOCK_UN), 0) << "unlocking needs no access mode";
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), 3), -EINVAL);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), 0), -EINVAL);
  EXPECT_EQ(sys_flock(99, LOCK_SH), -EBADF);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(b), LOCK_UN), 0);
  // Once b has unlocked, a's exclusive request succeeds alongside the share-mode entries.
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), LOCK_EX | LOCK_NB), 0);
}

TEST_F(Locks, FlockWaiterIsQueuedAndWokenByTheUnlock) {
  const int afd = open();
  file *a = at(afd), *b = at(open());
  file_lock held, want;
  // Both requests are flock locks owned by their own file, covering the whole file, and allowed to
  // sleep.
  for (auto [fl, f, type] : {std::tuple{&held, a, F_WRLCK}, std::tuple{&want, b, F_RDLCK}}) {
    locks_init_lock(fl);
    fl->fl_owner = fl->fl_file = f;
    fl->fl_flags = FL_FLOCK | FL_SLEEP;
    fl->fl_type = type;
    fl->fl_end = OFFSET_MAX;
  }
  EXPECT_EQ(locks_lock_inode_wait(fe.ino, &held), 0);
  // Queued behind the exclusive lock (the caller would sleep now).
  ASSERT_EQ(flocks(), 1u);
  file_lock *applied = list_first_entry(&ctx()->flc_flock, file_lock, fl_list);
  // Queues want behind a's applied lock by hand, as a sleeping caller would be queued.
  locks_insert_block(applied, &want);
  EXPECT_EQ(want.fl_blocker, applied);
  EXPECT_TRUE(hlist_unhashed(&want.fl_link)) << "flock waiters are not hashed";
  EXPECT_EQ(sys_flock(static_cast<unsigned>(afd), LOCK_UN), 0);
  EXPECT_EQ(want.fl_blocker, nullptr) << "the unlock woke the waiter";
  // With a's lock gone, want applies, leaving one entry again.
  EXPECT_EQ(locks_lock_inode_wait(fe.ino, &want), 0);
  EXPECT_EQ(flocks(), 1u);
}

// --- Close -------------------------------------------------------------------------

TEST_F(Locks, CloseDropsTheProcessesLocksAndTheLastCloseTheFiles) {
  const int a = open(), b = open();
  // a2 shares a's open file, so closing a alone does not release that file.
  const int a2 = static_cast<int>(sys_dup(static_cast<unsigned>(a)));
  EXPECT_EQ(set(a, F_SETLK, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(set(a, F_OFD_SETLK, F_WRLCK, 20, 10), 0);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), LOCK_EX), 0);
  // Any descriptor of the file: the process's POSIX locks go.
  EXPECT_EQ(sys_close(static_cast<unsigned>(b)), 0);
  task_work_run();
  EXPECT_EQ(posix(), (std::vector<range>{{20, 29, F_WRLCK}})) << "the open file's lock stays";
  EXPECT_EQ(flocks(), 1u);
  EXPECT_EQ(set(a, F_SETLK, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(sys_close(static_cast<unsigned>(a)), 0);
  task_work_run();
  EXPECT_EQ(posix(), (std::vector<range>{{20, 29, F_WRLCK}})) << "the dup keeps the file open";
  // The last descriptor of a's file closes it, removing its open-file lock and its flock.
  EXPECT_EQ(sys_close(static_cast<unsigned>(a2)), 0);
  task_work_run();
  EXPECT_TRUE(posix().empty());
  EXPECT_EQ(flocks(), 0u);
}

TEST_F(Locks, ASetRacingWithItsCloseLeavesNoLock) {
  const int fd = open(FMODE_READ | FMODE_WRITE, &racing_fops);
  // keep holds the open file, so the close inside racing_lock only removes the descriptor.
  const int keep = static_cast<int>(sys_dup(static_cast<unsigned>(fd)));
  close_during_set = fd;
  // racing_lock closes fd during the set. fcntl then finds the descriptor gone, unlocks the range
  // through a second call and returns -EBADF.
  EXPECT_EQ(set(fd, F_SETLK, F_WRLCK, 0, 10), -EBADF);
  EXPECT_TRUE(posix().empty());
  EXPECT_EQ(lock_calls, 2) << "the set and the unlock after the race (the close found no lock yet)";
  // Open-file locks belong to the file, not the descriptor: no re-check.
  close_during_set = keep;
  const int other = static_cast<int>(sys_dup(static_cast<unsigned>(keep)));
  EXPECT_EQ(set(keep, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(posix().size(), 1u);
  // Closing the last descriptor runs the final put of the file through task work.
  EXPECT_EQ(sys_close(static_cast<unsigned>(other)), 0);
  task_work_run();
}

// --- Leases ------------------------------------------------------------------------

TEST_F(Locks, LeasesAreGrantedBrokenAndTimedOut) {
  const int rd = open(FMODE_READ);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_GETLEASE, 0), F_UNLCK);
  // A read lease fails while someone writes.
  atomic_set(&fe.ino->i_writecount, 1);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_RDLCK), -EAGAIN);
  atomic_set(&fe.ino->i_writecount, 0);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_RDLCK), 0);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_GETLEASE, 0), F_RDLCK);
  EXPECT_EQ(leases(), 1u);
  // A write lease needs the file open only through the caller.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_WRLCK), -EAGAIN);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, 3), -EINVAL);

  // A writer breaks it: the holder gets SIGIO and sees unlock pending.
  EXPECT_EQ(__break_lease(fe.ino, O_WRONLY | O_NONBLOCK, LEASE_BREAK_LEASE), -EAGAIN);
  EXPECT_TRUE(sigismember(&env.sig.shared_pending.signal, SIGIO_NR));
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_GETLEASE, 0), F_UNLCK);
  EXPECT_EQ(leases(), 1u) << "still there until its deadline";
  // Another reader may not take a lease while the unlock is pending.
  const int rd2 = open(FMODE_READ);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd2), F_SETLEASE, F_RDLCK), -EAGAIN);
  // The deadline passes: the next look removes it.
  const unsigned long saved = jiffies;
  // Moves the clock one tick past 45*1000, beyond the break deadline. The next F_GETLEASE removes
  // the expired lease.
  jiffies += 45 * 1000 + 1;
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_GETLEASE, 0), F_UNLCK);
  EXPECT_EQ(leases(), 0u);
  jiffies = saved;
  EXPECT_EQ(__break_lease(fe.ino, O_WRONLY | O_NONBLOCK, LEASE_BREAK_LEASE), 0) << "nothing left to break";

  // A read lease and a reader do not conflict; unlock removes the lease.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_RDLCK), 0);
  // A reader's break does not conflict with a read lease, so nothing happens and 0 is returned.
  EXPECT_EQ(__break_lease(fe.ino, O_RDONLY | O_NONBLOCK, LEASE_BREAK_LEASE), 0);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd2), F_SETLEASE, F_UNLCK), -EAGAIN) << "not rd2's lease";
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_UNLCK), 0);
  EXPECT_EQ(leases(), 0u);
  EXPECT_EQ(at(rd)->f_owner.pid, nullptr) << "the signal owner is cleared";

  // Only the owner (or the lease capability), only regular files, only
  // while leases are enabled.
  fe.ino->i_uid = KUIDT_INIT(4242);
  // The inode now belongs to uid 4242, so the caller is neither owner nor capable.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_RDLCK), -EACCES);
  // uid 1000 is still not the owner; the grant that follows rests on the capability passed in the
  // list.
  env.become(1000, 1000, {28});
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_RDLCK), 0);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_UNLCK), 0);
  leases_enable = 0;
  // With leases_enable cleared, every F_SETLEASE is refused with -EINVAL.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_RDLCK), -EINVAL);
  leases_enable = 1;
  // Closing the holder's file removes its lease.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(rd), F_SETLEASE, F_RDLCK), 0);
  EXPECT_EQ(sys_close(static_cast<unsigned>(rd)), 0);
  task_work_run();
  EXPECT_EQ(leases(), 0u);
}

TEST_F(Locks, AReaderDowngradesAWriteLease) {
  const int fd = open();
  // The fixture's dentry counts as shared; a write lease needs it alone.
  fe.den.d_lockref.count = 1;
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd), F_SETLEASE, F_WRLCK), 0);
  fe.den.d_lockref.count = 1 << 20;
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd), F_GETLEASE, 0), F_WRLCK);
  // A reader breaking a write lease downgrades it rather than removing it, so F_GETLEASE then
  // reports a read lease.
  EXPECT_EQ(__break_lease(fe.ino, O_RDONLY | O_NONBLOCK, LEASE_BREAK_LEASE), -EAGAIN);
  EXPECT_TRUE(sigismember(&env.sig.shared_pending.signal, SIGIO_NR));
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd), F_GETLEASE, 0), F_RDLCK) << "downgrade pending";
  EXPECT_EQ(proc_locks(), "1: LEASE  BREAKING  READ  100 00:00:1 0 EOF\n");
  // The holder downgrades in time: the breakers' conflict is gone.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd), F_SETLEASE, F_RDLCK), 0);
  EXPECT_EQ(__break_lease(fe.ino, O_RDONLY | O_NONBLOCK, LEASE_BREAK_LEASE), 0);
  EXPECT_EQ(proc_locks(), "1: LEASE  ACTIVE    READ  100 00:00:1 0 EOF\n");
  // A second break that the holder ignores: the deadline downgrades it.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd), F_SETLEASE, F_UNLCK), 0);
  fe.den.d_lockref.count = 1;
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd), F_SETLEASE, F_WRLCK), 0);
  fe.den.d_lockref.count = 1 << 20;
  // A shorter break time: 1001 ticks moves the clock past that deadline, so the next break
  // downgrades the lease itself.
  lease_break_time = 1;
  EXPECT_EQ(__break_lease(fe.ino, O_RDONLY | O_NONBLOCK, LEASE_BREAK_LEASE), -EAGAIN);
  const unsigned long saved = jiffies;
  jiffies += 1001;
  EXPECT_EQ(__break_lease(fe.ino, O_RDONLY | O_NONBLOCK, LEASE_BREAK_LEASE), 0);
  jiffies = saved;
  // After the forced downgrade one read lease over the whole file remains.
  EXPECT_EQ(list(&ctx()->flc_lease), (std::vector<range>{{0, OFFSET_MAX, F_RDLCK}}));
}

// --- /proc/locks --------------------------------------------------------------------

TEST_F(Locks, ProcLocksListsEveryLockAndItsWaiters) {
  const int a = open(), b = open();
  // No locks yet, so the listing is empty.
  EXPECT_EQ(proc_locks(), "");
  EXPECT_EQ(set(a, F_SETLK, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(b), LOCK_SH), 0);
  EXPECT_EQ(set64(b, F_OFD_SETLK, F_RDLCK, 100, 0), 0);
  EXPECT_EQ(sys_flock(static_cast<unsigned>(a), LOCK_MAND | LOCK_READ | LOCK_WRITE), 0);
  // A waiter of another owner on the POSIX lock.
  request w(at(a), &w, 5, 5, F_RDLCK);
  EXPECT_EQ(posix_lock_file(at(a), &w, nullptr), 1);
  // Newest first; waiters repeat their lock's number.
  EXPECT_EQ(proc_locks(),
            "1: FLOCK  MSNFS     RW    100 00:00:1 0 EOF\n"
            "2: OFDLCK ADVISORY  READ  100 00:00:1 100 EOF\n"
            "3: FLOCK  ADVISORY  READ  100 00:00:1 0 EOF\n"
            "4: POSIX  ADVISORY  WRITE 100 00:00:1 0 9\n"
            "4: -> POSIX  ADVISORY  READ  555 00:00:1 5 5\n");
  EXPECT_EQ(posix_unblock_lock(&w), 0);
  // Mandatory locking shows on the class column.
  env.sb.s_flags |= SB_MANDLOCK;
  fe.ino->i_mode = S_IFREG | S_ISGID | 0644;
  const std::string text = proc_locks();
  EXPECT_NE(text.find("4: POSIX  MANDATORY WRITE"), std::string::npos) << text;
  env.sb.s_flags &= ~SB_MANDLOCK;
  fe.ino->i_mode = S_IFREG | 0644;
}

// --- Mandatory locks ----------------------------------------------------------------

TEST_F(Locks, MandatoryChecksSeeOtherOwnersOnly) {
  const int a = open(), b = open();
  // Each check reports -EAGAIN only for a POSIX lock held by an owner other than the file's
  // caller.
  EXPECT_EQ(locks_mandatory_locked(at(a)), 0);
  EXPECT_EQ(set(a, F_SETLK, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(locks_mandatory_locked(at(a)), 0) << "the process's own lock";
  EXPECT_EQ(set(b, F_OFD_SETLK, F_RDLCK, 20, 10), 0);
  // b's open-file read is owned by b's file, so it counts against a but not against b.
  EXPECT_EQ(locks_mandatory_locked(at(a)), -EAGAIN) << "b's open-file lock belongs to another owner";
  EXPECT_EQ(locks_mandatory_locked(at(b)), 0);
  // The area check: a write over b's read range fails for a without
  // waiting (non-blocking file); a read does not conflict.
  at(a)->f_flags |= O_NONBLOCK;
  // Bytes 25..26 lie inside b's read at 20..29. A write conflicts and, with O_NONBLOCK, fails at
  // once.
  EXPECT_EQ(locks_mandatory_area(fe.ino, at(a), 25, 26, F_WRLCK), -EAGAIN);
  EXPECT_EQ(locks_mandatory_area(fe.ino, at(a), 25, 26, F_RDLCK), 0);
  EXPECT_EQ(locks_mandatory_area(fe.ino, at(b), 25, 26, F_WRLCK), 0) << "b's own range";
  // a's lock on 0..9 is a POSIX lock of the same process as b's caller, so it is not a conflict.
  EXPECT_EQ(locks_mandatory_area(fe.ino, at(b), 5, 6, F_RDLCK), 0) << "a POSIX lock of the same process";
  // Shared writable mappings exclude mandatory locks.
  env.sb.s_flags |= SB_MANDLOCK;
  fe.ino->i_mode = S_IFREG | S_ISGID | 0644;
  // A shared writable mapping makes the mandatory set fail; clearing the count lets the same
  // request succeed.
  atomic_set(&fe.ino->i_mapping->i_mmap_writable, 1);
  EXPECT_EQ(set(a, F_SETLK, F_WRLCK, 100, 1), -EAGAIN);
  atomic_set(&fe.ino->i_mapping->i_mmap_writable, 0);
  EXPECT_EQ(set(a, F_SETLK, F_WRLCK, 100, 1), 0);
  env.sb.s_flags &= ~SB_MANDLOCK;
  fe.ino->i_mode = S_IFREG | 0644;
}

}  // namespace
