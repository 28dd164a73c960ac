// Pipes in process 1 on the processor: pipefs is mounted at start-up, and
// the o32 pipe call gives the read end as its result and the write end in
// the frame's v1, the two ends of one pipe.
#include "host/ktest.h"

#include <mips/register_frame.h>
#include <mips/thread_cpu_state.h>
#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu {
extern "C" long sysm_pipe();
}

namespace {

using namespace varnu;

KTEST(PipeBoot, PipefsIsMountedAtStartUp) {
  KTEST_EXPECT_TRUE(pipe_mnt != nullptr);
  if (!pipe_mnt) return;
  KTEST_EXPECT_EQ(pipe_mnt->sb->s_magic, PIPEFS_MAGIC);
}

KTEST(PipeBoot, PipeCallReturnsTheWriteEndInV1) {
  register_frame *regs = task_pt_regs(current);
  const u32 saved = regs->regs[3];
  regs->regs[3] = 0xdeadbeef;
  long rfd = sysm_pipe();
  long wfd = static_cast<long>(regs->regs[3]);
  regs->regs[3] = saved;
  KTEST_EXPECT_GE(rfd, 0);
  KTEST_EXPECT_GE(wfd, 0);
  KTEST_EXPECT_NE(rfd, wfd);
  if (rfd < 0 || wfd < 0 || wfd > 1024) return;
  file *r = fcheck(static_cast<unsigned>(rfd)), *w = fcheck(static_cast<unsigned>(wfd));
  KTEST_EXPECT_TRUE(r && w);
  if (r && w) {
    KTEST_EXPECT_TRUE(get_pipe_info(r) != nullptr);
    KTEST_EXPECT_TRUE(get_pipe_info(r) == get_pipe_info(w));
    KTEST_EXPECT_EQ(r->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
    KTEST_EXPECT_EQ(w->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_WRITE);
    loff_t pos = 0;
    KTEST_EXPECT_EQ(kernel_write(w, "v0v1", 4, &pos), 4);
    char buf[8] = {};
    pos = 0;
    KTEST_EXPECT_EQ(kernel_read(r, buf, sizeof(buf), &pos), 4);
    KTEST_EXPECT_EQ(memcmp(buf, "v0v1", 4), 0);
  }
  KTEST_EXPECT_EQ(sys_close(static_cast<unsigned>(rfd)), 0);
  KTEST_EXPECT_EQ(sys_close(static_cast<unsigned>(wfd)), 0);
}

}  // namespace
