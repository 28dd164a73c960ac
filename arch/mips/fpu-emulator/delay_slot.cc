// Delay-slot emulation frames.  A taken floating-point branch whose delay
// slot holds an ordinary instruction runs that instruction in user mode from
// an 8-byte frame in the page at EMUPAGE_BASE: the instruction, then
// BREAK 514, which brings the thread back to do_dsemulret and on to the
// branch's continuation.  The frames of an address space are shared by its
// threads through a 512-bit map.
#include <mips/barrier.h>
#include <mips/fpu_emulator.h>
#include <mips/fpu_emulator_port.h>
#include <mips/signal.h>
#include <varnu/atomic.h>

namespace varnu {

namespace {

constexpr unsigned MAP_BITS_PER_WORD = sizeof(unsigned long) * 8;

__always_inline u32 frame_addr(int idx) { return EMUPAGE_BASE + static_cast<u32>(idx) * sizeof(emuframe); }

bool frame_map_full(const unsigned long *map) {
  for (unsigned i = 0; i < EMUFRAME_COUNT / MAP_BITS_PER_WORD; i++)
    if (READ_ONCE(map[i]) != ~0ul) return false;
  return true;
}

// PLACEHOLDER for bitmap_find_free_region (kernel library bitmaps, in
// progress): the first clear bit of the 512, set, with order 0.
int frame_map_take(unsigned long *map) {
  for (unsigned i = 0; i < EMUFRAME_COUNT / MAP_BITS_PER_WORD; i++) {
    if (map[i] == ~0ul) continue;
    unsigned b = __builtin_ctzl(~map[i]);
    map[i] |= 1ul << b;
    return static_cast<int>(i * MAP_BITS_PER_WORD + b);
  }
  return -1;
}

void frame_map_clear(unsigned long *map, int idx) {
  map[idx / MAP_BITS_PER_WORD] &= ~(1ul << (idx % MAP_BITS_PER_WORD));
}

bool frames_available(mm_struct *mm) {
  const unsigned long *map = fpuemu_mm_dsemul(mm)->bd_emupage_allocmap;
  return !map || !frame_map_full(map);
}

// A free frame of the current address space, waiting for one when all 512
// are in use.  BD_EMUFRAME_NONE when the map cannot be allocated or a fatal
// signal ends the wait.
int alloc_emuframe(mm_struct *mm) {
  for (;;) {
    fpuemu_mm_frames_lock(mm);
    dsemul_mm_state *st = fpuemu_mm_dsemul(mm);
    if (!st->bd_emupage_allocmap) {
      st->bd_emupage_allocmap = fpuemu_alloc_frame_map();
      if (!st->bd_emupage_allocmap) {
        fpuemu_mm_frames_unlock(mm);
        return BD_EMUFRAME_NONE;
      }
    }
    int idx = frame_map_take(st->bd_emupage_allocmap);
    fpuemu_mm_frames_unlock(mm);
    if (idx >= 0) return idx;
    if (fpuemu_wait_frames(mm, frames_available)) return BD_EMUFRAME_NONE;
  }
}

}  // namespace

void free_emuframe(int idx, mm_struct *mm) {
  fpuemu_mm_frames_lock(mm);
  frame_map_clear(fpuemu_mm_dsemul(mm)->bd_emupage_allocmap, idx);
  fpuemu_wake_frames(mm);
  fpuemu_mm_frames_unlock(mm);
}

int mips_dsemul(register_frame *regs, u32 ir, u32 branch_pc, u32 cont_pc) {
  if (ir == 0) return -1;  // a NOP: nothing to run

  task_struct *tsk = fpuemu_current();
  dsemul_thread_state *ts = fpuemu_task_dsemul(tsk);
  mm_struct *mm = fpuemu_task_mm(tsk);
  int idx = atomic_read(&ts->emul_frame);
  if (idx == BD_EMUFRAME_NONE) {
    idx = alloc_emuframe(mm);
    if (idx == BD_EMUFRAME_NONE) return SIGBUS;
  }

  const u32 fr = frame_addr(idx);
  if (fpuemu_put_user32(ir, fr) || fpuemu_put_user32(BREAK_MATH, fr + 4)) {
    fpuemu_stats[fpuemu_cpu()].s.errors++;
    atomic_set(&ts->emul_frame, BD_EMUFRAME_NONE);
    free_emuframe(idx, mm);
    return SIGBUS;
  }

  ts->emul_branch_pc = branch_pc;
  ts->emul_continue_pc = cont_pc;
  smp_wmb();  // the PCs are in place before the frame is seen as held
  atomic_set(&ts->emul_frame, idx);

  regs->c0_epc = fr;
  fpuemu_flush_cache_sigtramp(fr);
  return 0;
}

bool do_dsemulret(register_frame *xcp) {
  task_struct *tsk = fpuemu_current();
  if (!dsemul_thread_cleanup(tsk)) {
    // A BREAK 514 without a frame: an ordinary trap.
    fpuemu_stats[fpuemu_cpu()].s.errors++;
    return false;
  }
  xcp->c0_epc = fpuemu_task_dsemul(tsk)->emul_continue_pc;
  fpuemu_stats[fpuemu_cpu()].s.ds_emul++;
  return true;
}

bool dsemul_thread_rollback(register_frame *regs) {
  const u32 epc = regs->c0_epc;
  if (epc < EMUPAGE_BASE || epc - EMUPAGE_BASE >= EMUPAGE_SIZE) return false;

  task_struct *tsk = fpuemu_current();
  dsemul_thread_state *ts = fpuemu_task_dsemul(tsk);
  const int idx = atomic_read(&ts->emul_frame);
  if (idx == BD_EMUFRAME_NONE) return false;

  const u32 fr = frame_addr(idx);
  if (epc == fr)
    regs->c0_epc = ts->emul_branch_pc;     // not run yet: redo the branch
  else if (epc == fr + 4)
    regs->c0_epc = ts->emul_continue_pc;   // already run: go on
  atomic_set(&ts->emul_frame, BD_EMUFRAME_NONE);
  free_emuframe(idx, fpuemu_task_mm(tsk));
  return true;
}

bool dsemul_thread_cleanup(task_struct *tsk) {
  dsemul_thread_state *ts = fpuemu_task_dsemul(tsk);
  const int idx = atomic_xchg(&ts->emul_frame, BD_EMUFRAME_NONE);
  if (idx == BD_EMUFRAME_NONE) return false;
  // The task lock keeps the address space from going away under the release.
  fpuemu_task_lock(tsk);
  if (mm_struct *mm = fpuemu_task_mm(tsk)) free_emuframe(idx, mm);
  fpuemu_task_unlock(tsk);
  return true;
}

void dsemul_mm_cleanup(mm_struct *mm) {
  dsemul_mm_state *st = fpuemu_mm_dsemul(mm);
  if (st->bd_emupage_allocmap) fpuemu_free_frame_map(st->bd_emupage_allocmap);
  st->bd_emupage_allocmap = nullptr;
}

}  // namespace varnu
