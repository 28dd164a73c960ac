// Descriptor tables: lowest-free allocation and its hint, growth in whole
// KiB of pointers bounded by "nr_open" and the open-file limit, dup, dup2
// and dup3 with their errors, the close-on-exec sweep, the copy made by
// fork, lookups with and without references, and growth failures that
// leave the table as it was.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"

#include <varnu/fdtable.h>
#include <varnu/resource.h>
#include <varnu/sched/task.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

const file_operations counted_fops = {.release = files_env::release_counter};

struct FdTable : ::testing::Test {
  fs_env env;
  files_env fe{env};

  file *open() { return fe.open(&counted_fops); }
  int open_fd(unsigned flags = 0) { return fe.install(open(), flags); }
  fdtable *fdt() { return files_fdtable(fe.files()); }
  void set_nofile(u32 n) { env.sig.rlim[RLIMIT_NOFILE] = {n, n}; }
  // Closes and runs the releases queued for the way back to user space.
  int close(unsigned fd) {
    int r = __close_fd(fe.files(), fd);
    task_work_run();
    return r;
  }
};

TEST_F(FdTable, AllocationTakesTheLowestFreeNumberWhateverTheHint) {
  for (int i = 0; i < 3; i++) EXPECT_EQ(open_fd(), i);
  EXPECT_EQ(open_fd(), 3);
  EXPECT_EQ(close(1), 0);
  EXPECT_EQ(fe.released, 1);
  EXPECT_EQ(open_fd(), 1);
  EXPECT_EQ(open_fd(), 4);

  // Duplication onto a base above the hint leaves the hint alone.
  file *f = open();
  EXPECT_EQ(f_dupfd(10, f, 0), 10);
  fput(f);
  EXPECT_EQ(fe.files()->next_fd, 5u);
  EXPECT_EQ(open_fd(), 5);
  EXPECT_EQ(close(2), 0);
  EXPECT_EQ(close(2), -EBADF) << "already closed";
  EXPECT_EQ(close(100000), -EBADF) << "beyond the table";
  EXPECT_EQ(open_fd(), 2);

  // A reserved number given back without a file is free again.
  int r = get_unused_fd_flags(0);
  EXPECT_EQ(r, 6);
  put_unused_fd(6);
  EXPECT_EQ(get_unused_fd_flags(0), 6);
  put_unused_fd(6);
}

// The table grows in whole KiB of pointers, a power of two of them; the
// full-word bitmap skips full words.
TEST_F(FdTable, GrowthDoublesInKibOfPointersAndSkipsFullWords) {
  EXPECT_EQ(fdt()->max_fds, 32u);
  for (int i = 0; i < 32; i++) ASSERT_EQ(open_fd(), i);
  EXPECT_EQ(fdt()->full_fds_bits[0], 1ul);
  EXPECT_EQ(open_fd(), 32);
  EXPECT_EQ(fdt()->max_fds, 256u);
  file *f = open();
  EXPECT_EQ(sys_dup2(0, 256), 256);
  EXPECT_EQ(fdt()->max_fds, 512u);
  EXPECT_EQ(sys_dup2(0, 512), 512);
  EXPECT_EQ(fdt()->max_fds, 1024u);
  EXPECT_EQ(sys_dup2(0, 1023), 1023);
  EXPECT_EQ(fdt()->max_fds, 1024u);
  fput(f);
  // Every file kept its number across the copies.
  for (unsigned fd : {0u, 31u, 32u, 256u, 512u, 1023u}) EXPECT_NE(fcheck_files(fe.files(), fd), nullptr) << fd;
  EXPECT_EQ(fcheck_files(fe.files(), 33), nullptr);
  // Closing one in the first full word makes it the next choice.
  EXPECT_EQ(close(7), 0);
  EXPECT_EQ(fdt()->full_fds_bits[0], 0ul);
  EXPECT_EQ(open_fd(), 7);
  EXPECT_EQ(open_fd(), 33);
}

TEST_F(FdTable, TheOpenFileLimitAndNrOpenBoundEveryNumber) {
  set_nofile(40);
  for (int i = 0; i < 40; i++) ASSERT_EQ(open_fd(), i);
  file *f = open();
  EXPECT_EQ(fe.install(f), -EMFILE);
  EXPECT_EQ(f_dupfd(40, f, 0), -EINVAL) << "base at the limit";
  EXPECT_EQ(SyS_dup3(0, 40, 0), -EBADF);
  EXPECT_EQ(replace_fd(40, f, 0), -EBADF);
  fput(f);
}

// "nr_open" 100: a request for 99 gives 128 slots (100 rounded up to a
// whole word); 127 fits; 128 needs more and fails (dup3 says EBADF).
TEST_F(FdTable, NrOpenCapsTheGrowth) {
  ASSERT_EQ(open_fd(), 0);
  const int saved = sysctl_nr_open;
  sysctl_nr_open = 100;
  EXPECT_EQ(sys_dup2(0, 99), 99);
  EXPECT_EQ(fdt()->max_fds, 128u);
  EXPECT_EQ(sys_dup2(0, 127), 127);
  EXPECT_EQ(sys_dup2(0, 128), -EBADF);
  EXPECT_EQ(fdt()->max_fds, 128u);
  sysctl_nr_open = saved;
}

TEST_F(FdTable, GrowthThatCannotAllocateLeavesTheTableAsItWas) {
  for (int i = 0; i < 32; i++) ASSERT_EQ(open_fd(), i);
  fdtable *before = fdt();
  file *f = open();
  for (unsigned after : {0u, 1u, 2u}) {
    SCOPED_TRACE(after);
    host::fail_allocations(after, 1000);  // the record, the pointers, the bitmaps
    EXPECT_EQ(fe.install(f), -ENOMEM);
    host::stop_failing_allocations();
    EXPECT_EQ(fdt(), before);
    EXPECT_EQ(fe.files()->next_fd, 32u);
  }
  EXPECT_EQ(fe.install(f), 32);
}

struct dup_case {
  const char *what;
  int op;  // 2 dup2, 3 dup3
  unsigned oldfd, newfd;
  int flags;
  long result;
};
constexpr dup_case dup_cases[] = {
    {"dup2 onto itself, open", 2, 5, 5, 0, 5},
    {"dup2 onto itself, closed", 2, 6, 6, 0, -EBADF},
    {"dup3 onto itself", 3, 5, 5, 0, -EINVAL},
    {"dup3 with a flag other than close-on-exec", 3, 5, 7, 0x1, -EINVAL},
    {"dup3 with close-on-exec and another flag", 3, 5, 7, 0x80000 | 0x800, -EINVAL},
    {"dup2 from a closed descriptor", 2, 6, 7, 0, -EBADF},
    {"dup2 beyond the limit", 2, 5, 64, 0, -EBADF},
    {"dup2 onto a free number", 2, 5, 9, 0, 9},
};

TEST_F(FdTable, DupErrorsAndResults) {
  set_nofile(64);
  for (const dup_case &c : dup_cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 6; i++) ASSERT_EQ(open_fd(), i);
    long r = c.op == 2 ? sys_dup2(c.oldfd, c.newfd) : SyS_dup3(c.oldfd, c.newfd, c.flags);
    EXPECT_EQ(r, c.result);
    if (r >= 0 && c.oldfd != c.newfd) EXPECT_EQ(fcheck_files(fe.files(), c.newfd), fcheck_files(fe.files(), c.oldfd));
    for (unsigned fd = 0; fd < 64; fd++) close(fd);
  }
}

TEST_F(FdTable, DupOntoAnOpenDescriptorClosesTheOldFileAfterInstalling) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(open_fd(), i);
  file *one = fcheck_files(fe.files(), 1);
  file *two = fcheck_files(fe.files(), 2);
  EXPECT_EQ(SyS_dup3(1, 2, O_CLOEXEC), 2);
  task_work_run();
  EXPECT_EQ(fe.released, 1) << "the file of 2 went";
  EXPECT_EQ(fcheck_files(fe.files(), 2), one);
  EXPECT_NE(fcheck_files(fe.files(), 2), two);
  EXPECT_EQ(atomic_read(&one->f_count), 2);
  EXPECT_TRUE(get_close_on_exec(2));
  EXPECT_FALSE(get_close_on_exec(1));
  EXPECT_EQ(sys_dup2(1, 2), 2);
  EXPECT_FALSE(get_close_on_exec(2)) << "dup2 clears it";

  // A number reserved by an open still under way is busy.
  int reserved = get_unused_fd_flags(0);
  EXPECT_EQ(reserved, 3);
  EXPECT_EQ(sys_dup2(0, 3), -EBUSY);
  put_unused_fd(3);
  EXPECT_EQ(sys_dup(0), 3);
  EXPECT_EQ(sys_dup(40), -EBADF);
}

TEST_F(FdTable, ExecClosesExactlyTheCloseOnExecDescriptors) {
  for (int i = 0; i < 40; i++) ASSERT_EQ(open_fd(i % 3 == 0 ? O_CLOEXEC : 0), i);
  EXPECT_TRUE(get_close_on_exec(3));
  EXPECT_FALSE(get_close_on_exec(4));
  EXPECT_FALSE(get_close_on_exec(1u << 20)) << "beyond the table";
  set_close_on_exec(4, 1);
  set_close_on_exec(3, 0);
  std::vector<file *> before;
  for (unsigned fd = 0; fd < 40; fd++) before.push_back(fcheck_files(fe.files(), fd));
  do_close_on_exec(fe.files());
  task_work_run();
  int closed = 0;
  for (unsigned fd = 0; fd < 40; fd++) {
    const bool goes = (fd % 3 == 0 && fd != 3) || fd == 4;
    closed += goes;
    EXPECT_EQ(fcheck_files(fe.files(), fd), goes ? nullptr : before[fd]) << fd;
    EXPECT_FALSE(get_close_on_exec(fd));
  }
  EXPECT_EQ(fe.released, closed);
  EXPECT_EQ(open_fd(), 0);
}

TEST_F(FdTable, ForkCopiesTheFilesNotTheSlots) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(open_fd(i == 1 ? O_CLOEXEC : 0), i);
  ASSERT_EQ(sys_dup2(0, 300), 300);
  // A sibling thread is in the middle of an open.
  int reserved = get_unused_fd_flags(0);
  ASSERT_EQ(reserved, 3);
  file *zero = fcheck_files(fe.files(), 0);
  int err = 0;
  files_struct *child = dup_fd(fe.files(), &err);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(files_fdtable(child)->max_fds, 512u);
  EXPECT_EQ(fcheck_files(child, 0), zero);
  EXPECT_EQ(fcheck_files(child, 300), zero);
  EXPECT_EQ(atomic_read(&zero->f_count), 4);
  EXPECT_TRUE(test_bit(1, files_fdtable(child)->close_on_exec));
  EXPECT_FALSE(test_bit(3, files_fdtable(child)->open_fds)) << "the reserved number is free in the child";
  EXPECT_EQ(__alloc_fd(child, 0, 64, 0), 3);
  // Closing in the child leaves the parent's slot.
  EXPECT_EQ(__close_fd(child, 0), 0);
  EXPECT_EQ(fcheck_files(fe.files(), 0), zero);
  put_files_struct(child);
  task_work_run();
  EXPECT_EQ(atomic_read(&zero->f_count), 2);
  EXPECT_EQ(fe.released, 0);
  put_unused_fd(3);

  // The fork step itself: shared with the table flag, copied without.
  task_struct child_task{};
  EXPECT_EQ(copy_files(CLONE_FILES, &child_task), 0);
  EXPECT_EQ(atomic_read(&fe.files()->count), 2);
  EXPECT_EQ(copy_files(0, &child_task), 0);
  ASSERT_NE(child_task.files, nullptr);
  EXPECT_NE(child_task.files, fe.files());
  spin_lock_init(&child_task.alloc_lock);
  exit_files(&child_task);
  EXPECT_EQ(child_task.files, nullptr);
  put_files_struct(fe.files());
  EXPECT_EQ(atomic_read(&fe.files()->count), 1);
}

TEST_F(FdTable, LookupsTakeReferencesOnlyWhenTheTableIsShared) {
  ASSERT_EQ(open_fd(), 0);
  file *path_only = fe.open(&counted_fops, FMODE_PATH);
  ASSERT_EQ(fe.install(path_only), 1);
  file *f0 = fcheck_files(fe.files(), 0);

  EXPECT_EQ(fget(1), nullptr) << "path-only files are refused";
  file *raw = fget_raw(1);
  EXPECT_EQ(raw, path_only);
  fput(raw);
  EXPECT_EQ(fget(7), nullptr);

  fd light = fdget(0);
  EXPECT_EQ(light.file, f0);
  EXPECT_EQ(light.flags, 0u) << "unshared: no reference";
  fdput(light);
  EXPECT_EQ(fdget(1).file, nullptr);
  EXPECT_EQ(fdget_raw(1).file, path_only);

  atomic_inc(&fe.files()->count);  // another thread shares the table
  fd shared = fdget(0);
  EXPECT_EQ(shared.flags, FDPUT_FPUT);
  EXPECT_EQ(atomic_read(&f0->f_count), 2);
  fdput(shared);
  EXPECT_EQ(atomic_read(&f0->f_count), 1);

  // The position lock: only for atomic-position files with other users.
  f0->f_mode |= FMODE_ATOMIC_POS;
  fd pos = fdget_pos(0);
  EXPECT_EQ(pos.flags, FDPUT_FPUT | FDPUT_POS_UNLOCK);
  EXPECT_TRUE(mutex_is_locked(&f0->f_pos_lock));
  fdput_pos(pos);
  EXPECT_FALSE(mutex_is_locked(&f0->f_pos_lock));
  atomic_dec(&fe.files()->count);
  pos = fdget_pos(0);
  EXPECT_EQ(pos.flags, 0u);
  fdput_pos(pos);
}

TEST_F(FdTable, IterateVisitsInstalledDescriptorsInOrderAndStops) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(open_fd(), i);
  ASSERT_EQ(sys_dup2(0, 40), 40);
  close(2);
  static std::vector<unsigned> seen;
  seen.clear();
  auto visit = [](const void *stop, file *, unsigned fd) -> int {
    seen.push_back(fd);
    return fd == *static_cast<const unsigned *>(stop) ? 7 : 0;
  };
  unsigned stop = 40;
  EXPECT_EQ(iterate_fd(fe.files(), 1, visit, &stop), 7);
  EXPECT_EQ(seen, (std::vector<unsigned>{1, 3, 4, 40}));
  seen.clear();
  stop = 3;
  EXPECT_EQ(iterate_fd(fe.files(), 0, visit, &stop), 7);
  EXPECT_EQ(seen, (std::vector<unsigned>{0, 1, 3}));
  EXPECT_EQ(iterate_fd(nullptr, 0, visit, &stop), 0);
}

}  // namespace
