// The processor's exec hooks and the vDSO's kernel side: which NaN
// encodings are accepted, what a program header of the processor range
// records, whether readable memory is executable, the FCSR a new program
// starts with, the time data page and its sequence count, and the page
// list of the image.
#include <cstring>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/arena.h"
#include "host/machine.h"
#include "host/standins.h"

#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/cpu-probe.h>
#include <mips/vdso.h>
#include <varnu/clocksource.h>
#include <varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/sched.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>

using namespace varnu;

extern "C" char vdso_o32_start[];

namespace {

elf32_hdr header(u32 flags) {
  elf32_hdr h{};
  h.e_ident[EI_CLASS] = ELFCLASS32;
  h.e_flags = flags;
  return h;
}

class VdsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cpu = cpu_data[0];
    saved_legacy = mips_use_nan_legacy;
    saved_2008 = mips_use_nan_2008;
    memset(&task, 0, sizeof(task));
    saved_task = host::boot_head(0)->task;
    host::boot_head(0)->task = &task;
    memset(&vdso_data_page, 0, sizeof(vdso_data_page));
  }
  void TearDown() override {
    host::boot_head(0)->task = saved_task;
    cpu_data[0] = saved_cpu;
    mips_use_nan_legacy = saved_legacy;
    mips_use_nan_2008 = saved_2008;
  }
  cpu_info saved_cpu;
  bool saved_legacy, saved_2008;
  task_struct *saved_task;
  task_struct task;
};

TEST_F(VdsoTest, NanEncodingsTable) {
  struct {
    bool legacy_ok, nan2008_ok;
    u32 prog_flags;
    bool interp;
    u32 interp_flags;
    int rc, nan_2008;
  } cases[] = {
      {true, false, 0, false, 0, 0, 0},
      {true, false, EF_MIPS_NAN2008, false, 0, -ENOEXEC, -1},
      {false, true, 0, false, 0, -ENOEXEC, -1},
      {false, true, EF_MIPS_NAN2008, false, 0, 0, 1},
      {true, true, EF_MIPS_NAN2008, true, EF_MIPS_NAN2008, 0, 1},
      {true, true, EF_MIPS_NAN2008, true, 0, -ELIBBAD, 1},
      {true, true, 0, true, EF_MIPS_NAN2008, -ELIBBAD, 0},
      // FP64 differences are not checked: o32 programs run with FR=0.
      {true, false, EF_MIPS_FP64, true, 0, 0, 0},
  };
  for (const auto &c : cases) {
    mips_use_nan_legacy = c.legacy_ok;
    mips_use_nan_2008 = c.nan2008_ok;
    elf32_hdr prog = header(c.prog_flags), interp = header(c.interp_flags);
    elf_fp_state st{-1, -1, -1};
    EXPECT_EQ(arch_check_elf(&prog, c.interp, &interp, &st), c.rc) << c.prog_flags << " " << c.interp_flags;
    EXPECT_EQ(st.nan_2008, c.nan_2008);
  }
}

TEST_F(VdsoTest, ProcessorProgramHeaders) {
  elf_fp_state st{-1, -1, -1};
  elf32_hdr fp64 = header(EF_MIPS_FP64), plain = header(0);
  elf32_phdr load{};
  load.p_type = PT_LOAD;
  // Any header of an FP64 program marks the old 64-bit FP ABI; other types
  // need no reading.
  EXPECT_EQ(arch_elf_pt_proc(&fp64, &load, nullptr, false, &st), 0);
  EXPECT_EQ(st.program_fp_abi, 4);
  EXPECT_EQ(arch_elf_pt_proc(&fp64, &load, nullptr, true, &st), 0);
  EXPECT_EQ(st.interpreter_fp_abi, 4);
  // An ABI-flags record shorter than 24 bytes is refused before any read.
  elf32_phdr abiflags{};
  abiflags.p_type = PT_MIPS_ABIFLAGS;
  abiflags.p_filesz = 20;
  EXPECT_EQ(arch_elf_pt_proc(&plain, &abiflags, nullptr, false, &st), -EINVAL);
}

TEST_F(VdsoTest, ReadImpliesExec) {
  elf32_hdr h = header(0);
  cpu_data[0].option_bits &= ~CPU_OPT_RIXI;
  EXPECT_TRUE(mips_elf_read_implies_exec(&h, 0));
  EXPECT_TRUE(mips_elf_read_implies_exec(&h, 1));  // no inhibit bits to honour it
  EXPECT_TRUE(mips_elf_read_implies_exec(&h, 2));
  cpu_data[0].option_bits |= CPU_OPT_RIXI;
  EXPECT_TRUE(mips_elf_read_implies_exec(&h, 0));
  EXPECT_FALSE(mips_elf_read_implies_exec(&h, 1));
  EXPECT_TRUE(mips_elf_read_implies_exec(&h, 2));
}

TEST_F(VdsoTest, NewProgramFcsr) {
  struct {
    u32 init, fixed;
    int nan_2008;
    u32 want;
  } cases[] = {
      {0, 0x7c0000, 0, 0},
      {0, 0x7c0000, 1, 0},                // both bits fixed by the FPU
      {0, 0x3c0000 & ~0xc0000u, 1, 0xc0000},  // both writable
      {0, 0x400000 | 0x80000, 1, 0x40000},  // only NAN2008 writable
      {0x3, 0x7c0000, 0, 0x3},            // the default rounding mode carried over
  };
  for (const auto &c : cases) {
    cpu_data[0].fcsr_init = c.init;
    cpu_data[0].fcsr_fixed = c.fixed;
    elf_fp_state st{c.nan_2008, -1, -1};
    task.thread.fpu.fcr31 = 0xdeadbeef;
    mips_set_personality_nan(&st);
    EXPECT_EQ(task.thread.fpu.fcr31, c.want) << c.fixed << " " << c.nan_2008;
  }
}

TEST_F(VdsoTest, TimeDataFollowsTheTimekeeper) {
  clocksource cs{};
  timekeeper tk{};
  tk.mono_read.clock = &cs;
  tk.mono_read.shift = 24;
  tk.mono_read.mult = 621378370;
  tk.mono_read.shifted_nsec = 123456789ull << 24;
  tk.mono_read.last_cycles = 0x123456789ull;
  tk.mono_read.mask = ~0ull;
  tk.wall_sec = 1700000000;
  tk.wall_to_mono = {-1699999000, 250};
  sys_tz = {60, 1};
  const vdso_data &d = vdso_data_page.data;

  update_vsyscall(&tk);
  EXPECT_EQ(d.seq_count, 2u);  // even: no update in progress
  EXPECT_EQ(d.xtime_sec, 1700000000ull);
  EXPECT_EQ(d.xtime_nsec >> d.cs_shift, 123456789ull);
  EXPECT_EQ(static_cast<s32>(d.wall_to_mono_sec), -1699999000);
  EXPECT_EQ(d.wall_to_mono_nsec, 250u);
  // Clock mode 0 (no user-readable counter): the counter fields and the
  // time zone are left alone.
  EXPECT_EQ(d.clock_mode, 0);
  EXPECT_EQ(d.cs_mult, 0u);
  update_vsyscall_tz();
  EXPECT_EQ(d.tz_minuteswest, 0);

  cs.vdso_mode = 1;
  update_vsyscall(&tk);
  EXPECT_EQ(d.seq_count, 4u);
  EXPECT_EQ(d.cs_mult, 621378370u);
  EXPECT_EQ(d.cs_cycle_last, 0x123456789ull);
  update_vsyscall_tz();
  EXPECT_EQ(d.tz_minuteswest, 60);
  EXPECT_EQ(d.tz_dsttime, 1);
  sys_tz = {0, 0};
}

TEST_F(VdsoTest, ImagePagesAndTrampolines) {
  // The host program is not the image: its stand-in page, copied into
  // kernel memory as the image's pages are.
  auto *copy = static_cast<char *>(host::arena_alloc_frames(1));
  ASSERT_NE(copy, nullptr);
  memcpy(copy, vdso_o32_start, 4096);
  page *pages[5];
  vdso_image img = vdso_image_o32;
  img.mapping.pages = pages;
  vdso_set_image(&img, copy, copy + 4096);
  EXPECT_EQ(img.size, 4096u);
  EXPECT_EQ(pages[0], virt_to_page(copy));
  EXPECT_EQ(pages[1], nullptr);
  EXPECT_STREQ(img.mapping.name, "[vdso]");
  u32 words[4];
  memcpy(words, copy + img.off_rt_sigreturn, 8);
  memcpy(words + 2, copy + img.off_sigreturn, 8);
  EXPECT_EQ(words[0], 0x24021061u);  // addiu v0, zero, 4193
  EXPECT_EQ(words[2], 0x24021017u);  // addiu v0, zero, 4119
  EXPECT_EQ(words[1], 0xcu);
  EXPECT_EQ(words[3], 0xcu);
  // A misaligned image is a bug of the build.
  EXPECT_TRUE(host::catch_bug([&] { vdso_set_image(&img, copy + 8, copy + 4096 + 8); }).has_value());
  host::arena_free_frames(copy, 1);
}

}  // namespace
