// The per-process part of /proc as process 1 sees it through the boot pid
// namespace's proc mount: its own mount tables through "self", its files
// by number, the listings of /proc, of its task/ and ns/ directories.
#include "host/ktest.h"

#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/readdir.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

char text[4096];

// The whole text of a file below the proc mount: its length, or the error
// of the open or the read.
ssize_t read_proc(const char *name) {
  text[0] = 0;
  if (!init_pid_ns.proc_mnt && pid_ns_prepare_proc(&init_pid_ns)) return -ENOENT;
  vfsmount *mnt = init_pid_ns.proc_mnt;
  file *f = file_open_root(mnt->root, mnt, name, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t total = 0, n;
  while ((n = kernel_read(f, text + total, sizeof(text) - 1 - static_cast<size_t>(total), &pos)) > 0) total += n;
  text[total] = 0;
  filp_close(f, nullptr);
  return n < 0 ? n : total;
}

// The names of a directory below the proc mount, one after another with
// a space after each.
struct name_list {
  dir_context ctx;
  char names[1024];
  size_t len;
};

int collect(dir_context *ctx, const char *name, int namlen, loff_t, u64, unsigned) {
  auto *l = reinterpret_cast<name_list *>(ctx);
  if (l->len + static_cast<size_t>(namlen) + 2 > sizeof l->names) return 1;
  varnu::memcpy(l->names + l->len, name, static_cast<size_t>(namlen));
  l->len += static_cast<size_t>(namlen);
  l->names[l->len++] = ' ';
  l->names[l->len] = 0;
  return 0;
}

name_list listed;

int list_proc(const char *name) {
  listed.ctx.actor = collect;
  listed.ctx.pos = 0;
  listed.len = 0;
  listed.names[0] = 0;
  vfsmount *mnt = init_pid_ns.proc_mnt;
  file *f = file_open_root(mnt->root, mnt, name, O_RDONLY | O_DIRECTORY, 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  int r = iterate_dir(f, &listed.ctx);
  filp_close(f, nullptr);
  return r;
}

KTEST(ProcPid, ProcessOneThroughSelfAndByNumber) {
  // The mount table of process 1's namespace, through the "self" link.
  ssize_t n = read_proc("self/mounts");
  KTEST_EXPECT_GT(n, 0);
  KTEST_EXPECT_TRUE(strstr(text, " / ") != nullptr);
  KTEST_EXPECT_EQ(n > 0 ? text[n - 1] : 0, '\n');
  KTEST_EXPECT_TRUE(strstr(text, " 0 0\n") != nullptr);
  n = read_proc("1/mountinfo");
  KTEST_EXPECT_GT(n, 0);
  KTEST_EXPECT_TRUE(strstr(text, " / / rw") != nullptr);
  KTEST_EXPECT_TRUE(strstr(text, " - ") != nullptr);
  KTEST_EXPECT_GT(read_proc("self/mountstats"), 0);
  KTEST_EXPECT_EQ(strncmp(text, "device ", 7), 0);
  // A thread's directory has no mountstats.
  KTEST_EXPECT_EQ(read_proc("thread-self/mountstats"), static_cast<ssize_t>(-ENOENT));
  KTEST_EXPECT_GT(read_proc("thread-self/mountinfo"), 0);

  // Process 1 has not started a program yet: no command line.
  KTEST_EXPECT_EQ(read_proc("1/cmdline"), 0);
  KTEST_EXPECT_EQ(read_proc("1/environ"), 0);
  // Its name, and its limits table of 16 resources.
  char comm[20];
  size_t len = strlen(current->comm);
  varnu::memcpy(comm, current->comm, len);
  comm[len] = '\n';
  comm[len + 1] = 0;
  KTEST_EXPECT_EQ(read_proc("1/comm"), static_cast<ssize_t>(len + 1));
  KTEST_EXPECT_EQ(strcmp(text, comm), 0);
  KTEST_EXPECT_EQ(read_proc("1/task/1/comm"), static_cast<ssize_t>(len + 1));
  KTEST_EXPECT_GT(read_proc("self/limits"), 0);
  KTEST_EXPECT_EQ(strncmp(text, "Limit                     Soft Limit", 36), 0);
  KTEST_EXPECT_TRUE(strstr(text, "\nMax open files            ") != nullptr);
  KTEST_EXPECT_TRUE(strstr(text, "\nMax realtime priority     ") != nullptr);
  // No such process; a name that is not a number.
  KTEST_EXPECT_EQ(read_proc("32767/comm"), static_cast<ssize_t>(-ENOENT));
  KTEST_EXPECT_EQ(read_proc("01/comm"), static_cast<ssize_t>(-ENOENT));
}

KTEST(ProcPid, ListingsOfTheRootTaskAndNs) {
  if (!init_pid_ns.proc_mnt) KTEST_EXPECT_EQ(pid_ns_prepare_proc(&init_pid_ns), 0);
  KTEST_EXPECT_EQ(list_proc("."), 0);
  // The links, then process 1 and kthreadd in number order.
  KTEST_EXPECT_TRUE(strstr(listed.names, " self thread-self 1 2 ") != nullptr);
  KTEST_EXPECT_EQ(list_proc("1/task"), 0);
  KTEST_EXPECT_EQ(strncmp(listed.names, ". .. 1 ", 7), 0);
  KTEST_EXPECT_EQ(list_proc("self/ns"), 0);
  KTEST_EXPECT_EQ(strcmp(listed.names, ". .. mnt cgroup "), 0);
  KTEST_EXPECT_EQ(list_proc("2"), 0);
  KTEST_EXPECT_EQ(strncmp(listed.names, ". .. task fd map_files fdinfo ns environ auxv status ", 53), 0);
}

}  // namespace
