// Delay-slot emulation frames: arming, completion through BREAK 514, the
// shared allocator of 512 frames with its wait, rollback on signal delivery,
// thread exit and address-space teardown.
#include <cstring>

#include "fake_port.h"
#include "fpuemu_insns.h"

#include <mips/fpu_emulator.h>
#include <mips/signal.h>

namespace {

using namespace varnu;
using namespace fpuinsn;
using fpufake::g;

// Mapped readable but not writable in SetUp; tests that place instructions here first mark the
// page writable.
constexpr u32 CODE = 0x00400000;
// Only recorded in the thread's delay-slot state and compared afterwards; no code sits at these
// addresses.
constexpr u32 BRANCH = CODE + 0x100, CONT = CODE + 0x200;

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    fpufake::reset();
    fpufake::map(EMUPAGE_BASE, EMUPAGE_SIZE);
    fpufake::map(CODE, 4096, true, false);
  }
  // Index of the frame the thread holds, or BD_EMUFRAME_NONE when it holds none.
  int held(fpufake::Task *t) { return atomic_read(&t->ds.emul_frame); }
  // Bit idx of the address space's frame bitmap, false while the bitmap is not yet allocated; e.g.
  // with 4-byte longs, frame 300 is word 9, bit 12.
  bool map_bit(int idx) {
    unsigned long *m = g->mm->st.bd_emupage_allocmap;
    return m && ((m[idx / (8 * sizeof(long))] >> (idx % (8 * sizeof(long)))) & 1);
  }
  register_frame regs{};
};

TEST_F(Frames, ArmWritesTheFrameAndPointsEpcAtIt) {
  // Arming frame 0: the delay-slot word goes to the frame's first word and the trapping word to
  // its second, EPC points at the frame, its address is recorded once in g->flushed, and the
  // bitmap is allocated on this first use with bit 0 set.
  EXPECT_EQ(mips_dsemul(&regs, ADDIU_9_9_1, BRANCH, CONT), 0);
  EXPECT_EQ(regs.c0_epc, EMUPAGE_BASE);
  EXPECT_EQ(fpufake::peek32(EMUPAGE_BASE), ADDIU_9_9_1);
  EXPECT_EQ(fpufake::peek32(EMUPAGE_BASE + 4), 0x0202000Du);
  EXPECT_EQ(held(g->current), 0);
  EXPECT_EQ(g->current->ds.emul_branch_pc, BRANCH);
  EXPECT_EQ(g->current->ds.emul_continue_pc, CONT);
  ASSERT_EQ(g->flushed.size(), 1u);
  EXPECT_EQ(g->flushed[0], EMUPAGE_BASE);
  EXPECT_EQ(g->map_allocs, 1);
  EXPECT_TRUE(map_bit(0));

  // A thread that still holds its frame gets the same one again.
  EXPECT_EQ(mips_dsemul(&regs, LW_10_0_ZERO, BRANCH + 8, CONT + 8), 0);
  EXPECT_EQ(held(g->current), 0);
  EXPECT_EQ(fpufake::peek32(EMUPAGE_BASE), LW_10_0_ZERO);
  EXPECT_EQ(g->current->ds.emul_continue_pc, CONT + 8);

  // A second thread gets the next frame, at 8 bytes further.
  fpufake::switch_to(fpufake::new_task(g->mm.get()));
  register_frame r2{};
  EXPECT_EQ(mips_dsemul(&r2, ADDIU_9_9_1, BRANCH, CONT), 0);
  EXPECT_EQ(r2.c0_epc, EMUPAGE_BASE + 8);
  EXPECT_EQ(held(g->current), 1);
  EXPECT_EQ(g->map_allocs, 1);
}

TEST_F(Frames, ZeroWordArmsNothing) {
  regs.c0_epc = BRANCH + 4;
  // A zero word needs no frame: -1 comes back with no allocation, EPC is left alone and nothing is
  // held.
  EXPECT_EQ(mips_dsemul(&regs, 0, BRANCH, CONT), -1);
  EXPECT_EQ(regs.c0_epc, BRANCH + 4);
  EXPECT_EQ(held(g->current), BD_EMUFRAME_NONE);
  EXPECT_EQ(g->map_allocs, 0);
}

TEST_F(Frames, CompletionGoesToTheContinuationAndCounts) {
  ASSERT_EQ(mips_dsemul(&regs, ADDIU_9_9_1, BRANCH, CONT), 0);
  regs.c0_epc = EMUPAGE_BASE + 4;  // the BREAK traps
  // Completion sends EPC to the recorded continuation, frees the frame and its bitmap bit, counts
  // ds_emul and wakes the address space's waiters.
  EXPECT_TRUE(do_dsemulret(&regs));
  EXPECT_EQ(regs.c0_epc, CONT);
  EXPECT_EQ(held(g->current), BD_EMUFRAME_NONE);
  EXPECT_FALSE(map_bit(0));
  EXPECT_EQ(fpuemu_stats[0].s.ds_emul, 1u);
  EXPECT_EQ(fpuemu_stats[0].s.errors, 0u);
  EXPECT_GE(g->mm->wakes, 1);

  // A stray BREAK 514: no frame held, an ordinary trap.
  regs.c0_epc = EMUPAGE_BASE + 4;
  // Counts an error rather than a completion and leaves EPC for the ordinary trap handling.
  EXPECT_FALSE(do_dsemulret(&regs));
  EXPECT_EQ(regs.c0_epc, EMUPAGE_BASE + 4);
  EXPECT_EQ(fpuemu_stats[0].s.ds_emul, 1u);
  EXPECT_EQ(fpuemu_stats[0].s.errors, 1u);
}

// The whole path: a taken BC1T with an integer delay slot, the thread
// running the frame, the BREAK coming back.
TEST_F(Frames, BranchThroughAFrameReachesTheTarget) {
  const u32 code[] = {BC1T_P16, ADDIU_9_9_1};
  // Writable only so poke_code can store the branch and its delay slot; with the condition bit set
  // BC1T is taken and its integer delay slot needs a frame.
  g->mm->pages[CODE >> 12].writable = true;
  fpufake::poke_code(CODE, code, 2);
  g->current->fpu.fcr31 = FPU_CSR_COND;
  regs.c0_epc = CODE;
  u32 fault = 0;
  EXPECT_EQ(fpu_emulator_cop1Handler(&regs, &g->current->fpu, 0, &fault), 0);
  EXPECT_EQ(regs.c0_epc, EMUPAGE_BASE);
  EXPECT_EQ(g->current->ds.emul_branch_pc, CODE);
  EXPECT_EQ(g->current->ds.emul_continue_pc, CODE + 16);
  // The thread executes the copied ADDIU, then the BREAK traps.
  regs.regs[9]++;
  regs.c0_epc += 4;
  EXPECT_TRUE(do_dsemulret(&regs));
  EXPECT_EQ(regs.c0_epc, CODE + 16);
  EXPECT_EQ(fpuemu_stats[0].s.ds_emul, 1u);
  // Only the BC1T is counted as emulated; the ADDIU ran from the frame.
  EXPECT_EQ(fpuemu_stats[0].s.emulated, 1u);
}

// All 512 frames held by 512 threads: the 513th sleeps until one is given
// back, then takes that one.
TEST_F(Frames, The513thThreadSleepsUntilAFrameIsFree) {
  std::vector<fpufake::Task *> threads;
  // One register frame per thread, kept so that thread 300's frame can be completed later from the
  // wait hook.
  std::vector<register_frame> frames(EMUFRAME_COUNT);
  for (int i = 0; i < EMUFRAME_COUNT; i++) {
    threads.push_back(i == 0 ? g->current : fpufake::new_task(g->mm.get()));
    fpufake::switch_to(threads[i]);
    // Distinct continuations CONT + 4 * i identify whose frame was completed; thread i gets frame
    // i at EMUPAGE_BASE + 8 * i.
    ASSERT_EQ(mips_dsemul(&frames[i], ADDIU_9_9_1, BRANCH, CONT + 4 * i), 0);
    ASSERT_EQ(held(threads[i]), i);
    ASSERT_EQ(frames[i].c0_epc, EMUPAGE_BASE + 8 * i);
  }
  fpufake::Task *late = fpufake::new_task(g->mm.get());
  fpufake::switch_to(late);
  int slept = 0;
  // Runs when the 513th thread waits for a free frame: it checks that the address-space lock is
  // not held while waiting, completes thread 300's delay slot to free frame 300, and returns 0 for
  // a wait that was not interrupted.
  g->mm->on_wait = [&](fpufake::Mm *) {
    slept++;
    EXPECT_EQ(g->mm->lock_depth, 0);
    // Thread 300 finishes its delay slot meanwhile.
    fpufake::switch_to(threads[300]);
    frames[300].c0_epc += 4;
    EXPECT_TRUE(do_dsemulret(&frames[300]));
    EXPECT_EQ(frames[300].c0_epc, CONT + 4 * 300);
    return 0;
  };
  register_frame r{};
  // After the wait the allocation is retried and can only get frame 300, the one freed.
  EXPECT_EQ(mips_dsemul(&r, ADDIU_9_9_1, BRANCH, CONT), 0);
  EXPECT_EQ(slept, 1);
  EXPECT_EQ(held(late), 300);
  EXPECT_EQ(r.c0_epc, EMUPAGE_BASE + 8 * 300);
  EXPECT_EQ(g->current, late);
}

TEST_F(Frames, AFatalSignalWhileWaitingGivesSigbus) {
  for (int i = 0; i < EMUFRAME_COUNT; i++) {
    fpufake::switch_to(fpufake::new_task(g->mm.get()));
    register_frame r{};
    ASSERT_EQ(mips_dsemul(&r, ADDIU_9_9_1, BRANCH, CONT), 0);
  }
  fpufake::Task *late = fpufake::new_task(g->mm.get());
  fpufake::switch_to(late);
  // Returning 1 makes the wait interrupted: the call gives SIGBUS, takes no frame and leaves EPC.
  g->mm->on_wait = [](fpufake::Mm *) { return 1; };
  register_frame r{};
  r.c0_epc = 0x1234;
  EXPECT_EQ(mips_dsemul(&r, ADDIU_9_9_1, BRANCH, CONT), SIGBUS);
  EXPECT_EQ(held(late), BD_EMUFRAME_NONE);
  EXPECT_EQ(r.c0_epc, 0x1234u);
  EXPECT_EQ(g->mm->waits, 1);

  // Through the emulator the branch is then the place to resume.
  g->mm->pages[CODE >> 12].writable = true;
  const u32 code[] = {BC1T_P16, ADDIU_9_9_1};
  fpufake::poke_code(CODE, code, 2);
  late->fpu.fcr31 = FPU_CSR_COND;
  r.c0_epc = CODE;
  u32 fault = 0;
  // The taken BC1T cannot get a frame, so the handler returns SIGBUS with EPC still at CODE.
  EXPECT_EQ(fpu_emulator_cop1Handler(&r, &late->fpu, 1, &fault), SIGBUS);
  EXPECT_EQ(r.c0_epc, CODE);
}

TEST_F(Frames, NoMemoryForTheMapGivesSigbus) {
  // The bitmap allocation fails: SIGBUS, nothing held, and the address-space lock is released on
  // this path too.
  g->fail_map_alloc = true;
  EXPECT_EQ(mips_dsemul(&regs, ADDIU_9_9_1, BRANCH, CONT), SIGBUS);
  EXPECT_EQ(held(g->current), BD_EMUFRAME_NONE);
  EXPECT_EQ(g->mm->lock_depth, 0);
}

TEST_F(Frames, AFaultingFrameWriteReleasesTheFrame) {
  // Writing the frame faults: the frame is given back, an error counted, and nothing is recorded
  // in g->flushed.
  g->mm->pages[EMUPAGE_BASE >> 12].writable = false;
  EXPECT_EQ(mips_dsemul(&regs, ADDIU_9_9_1, BRANCH, CONT), SIGBUS);
  EXPECT_EQ(held(g->current), BD_EMUFRAME_NONE);
  EXPECT_FALSE(map_bit(0));
  EXPECT_EQ(fpuemu_stats[0].s.errors, 1u);
  EXPECT_TRUE(g->flushed.empty());
}

// Signal delivery while the thread is in its frame.
struct rollback_row {
  const char *name;
  u32 epc;        // EPC when the signal arrives (frame 0 held unless noted)
  bool holds;     // the thread holds its frame
  bool result;
  u32 epc_after;
  // Whether the frame is expected freed; every row also requires the other thread's frame 0 to
  // stay allocated.
  bool released;
};

class Rollback : public Frames, public ::testing::WithParamInterface<rollback_row> {};

TEST_P(Rollback, Row) {
  const rollback_row &r = GetParam();
  // Another thread takes frame 0 first, so this thread's frame is 1 at EMUPAGE_BASE + 8 and
  // rollback can be seen to touch only its own.
  fpufake::switch_to(fpufake::new_task(g->mm.get()));
  register_frame other{};
  ASSERT_EQ(mips_dsemul(&other, ADDIU_9_9_1, BRANCH, CONT), 0);  // frame 0 is someone else's
  fpufake::Task *self = fpufake::new_task(g->mm.get());
  fpufake::switch_to(self);
  if (r.holds) ASSERT_EQ(mips_dsemul(&regs, ADDIU_9_9_1, BRANCH, CONT), 0);  // frame 1
  regs.c0_epc = r.epc;
  EXPECT_EQ(dsemul_thread_rollback(&regs), r.result);
  EXPECT_EQ(regs.c0_epc, r.epc_after);
  EXPECT_EQ(held(self), r.released || !r.holds ? BD_EMUFRAME_NONE : 1);
  EXPECT_EQ(map_bit(1), r.holds && !r.released);
  EXPECT_TRUE(map_bit(0));
}

// Frame 1 spans EMUPAGE_BASE + 8 to + 15: EPC at its first word goes back to the branch, at its
// second to the continuation, elsewhere in the page stays, and the frame is freed in all three;
// outside the half-open page, or with no frame held, the call returns false and changes nothing.
const rollback_row rollback_rows[] = {
    {"at the frame's first word: redo the branch", EMUPAGE_BASE + 8, true, true, BRANCH, true},
    {"at the frame's second word: go on", EMUPAGE_BASE + 12, true, true, CONT, true},
    {"elsewhere in the page: EPC stays", EMUPAGE_BASE + 0x100, true, true, EMUPAGE_BASE + 0x100,
     true},
    {"outside the page: nothing", CODE + 8, true, false, CODE + 8, false},
    {"just past the page: nothing", EMUPAGE_BASE + EMUPAGE_SIZE, true, false,
     EMUPAGE_BASE + EMUPAGE_SIZE, false},
    {"in the page without a frame: nothing", EMUPAGE_BASE + 8, false, false, EMUPAGE_BASE + 8,
     false},
};

// Names are the mangled row names alone, without an index, so rows must stay distinct after their
// non-alphanumeric characters become '_'.
INSTANTIATE_TEST_SUITE_P(Table, Rollback, ::testing::ValuesIn(rollback_rows),
                         [](const ::testing::TestParamInfo<rollback_row> &i) {
                           std::string s;
                           for (const char *p = i.param.name; *p; p++)
                             s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return s;
                         });

TEST_F(Frames, ThreadExitReleasesItsFrameUnderTheTaskLock) {
  fpufake::Task *t = g->current;
  // Without a frame, cleanup returns false and takes no task lock.
  EXPECT_FALSE(dsemul_thread_cleanup(reinterpret_cast<task_struct *>(t)));
  EXPECT_EQ(t->locks_taken, 0);
  ASSERT_EQ(mips_dsemul(&regs, ADDIU_9_9_1, BRANCH, CONT), 0);
  EXPECT_TRUE(dsemul_thread_cleanup(reinterpret_cast<task_struct *>(t)));
  // With a frame it takes the task lock once, releases it, and frees the frame and its bit.
  EXPECT_EQ(t->locks_taken, 1);
  EXPECT_EQ(t->lock_depth, 0);
  EXPECT_EQ(held(t), BD_EMUFRAME_NONE);
  EXPECT_FALSE(map_bit(0));
  // The frame is released once: a second cleanup finds none.
  EXPECT_FALSE(dsemul_thread_cleanup(reinterpret_cast<task_struct *>(t)));
}

TEST_F(Frames, ExitAfterTheAddressSpaceIsGoneReleasesNothing) {
  fpufake::Task *t = g->current;
  ASSERT_EQ(mips_dsemul(&regs, ADDIU_9_9_1, BRANCH, CONT), 0);
  // With the address space gone the held index is still cleared and true returned, but the bitmap
  // bit stays set.
  t->mm = nullptr;
  EXPECT_TRUE(dsemul_thread_cleanup(reinterpret_cast<task_struct *>(t)));
  EXPECT_EQ(held(t), BD_EMUFRAME_NONE);
  EXPECT_TRUE(map_bit(0));
}

TEST_F(Frames, TeardownFreesTheMap) {
  mm_struct *mm = reinterpret_cast<mm_struct *>(g->mm.get());
  // Before any frame is armed there is no bitmap, so teardown frees nothing; once a frame has been
  // armed and released, teardown frees the bitmap once and clears the pointer.
  dsemul_mm_cleanup(mm);
  EXPECT_EQ(g->map_frees, 0);
  ASSERT_EQ(mips_dsemul(&regs, ADDIU_9_9_1, BRANCH, CONT), 0);
  dsemul_thread_cleanup(reinterpret_cast<task_struct *>(g->current));
  dsemul_mm_cleanup(mm);
  EXPECT_EQ(g->map_frees, 1);
  EXPECT_EQ(g->mm->st.bd_emupage_allocmap, nullptr);
}

}  // namespace
