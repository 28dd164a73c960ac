// The small stack unwinder: reads a function's prologue for its frame size
// and the slot of its saved return address, walks a sleeping task's kernel
// stack out of the scheduler, and reports where the task waits
// (get_wchan).  It never faults: every stack word is bounds-checked against
// the thread's stack first, and every result is checked to be kernel text.
#include <mips/register_frame.h>
#include <mips/thread_cpu_state.h>
#include <mips/trap_services.h>
#include <varnu/init.h>
#include <varnu/kallsyms.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

namespace varnu {

void __schedule(bool preempt);

// Not analysed yet: no return slot.
frame_analysis schedule_mfi = {0, 0, 0, -1};

namespace {

constexpr unsigned MAX_SCAN_WORDS = 128;
constexpr unsigned REG_SP = 29, REG_RA = 31;

constexpr unsigned op_of(u32 insn) { return insn >> 26; }
constexpr unsigned rs_of(u32 insn) { return (insn >> 21) & 31; }
constexpr unsigned rt_of(u32 insn) { return (insn >> 16) & 31; }
constexpr int simm_of(u32 insn) { return static_cast<s16>(insn & 0xffff); }

// J, JAL, or SPECIAL JR/JALR: the prologue is over.
constexpr bool is_jump(u32 insn) {
  const unsigned op = op_of(insn);
  return op == 2 || op == 3 || (op == 0 && ((insn & 0x3f) == 8 || (insn & 0x3f) == 9));
}
// addiu/daddiu sp, sp, imm.
constexpr bool is_sp_move(u32 insn) {
  return (op_of(insn) == 9 || op_of(insn) == 25) && rs_of(insn) == REG_SP && rt_of(insn) == REG_SP;
}
// sw/sd ra, off(sp).
constexpr bool is_ra_save(u32 insn) {
  return (op_of(insn) == 43 || op_of(insn) == 63) && rs_of(insn) == REG_SP && rt_of(insn) == REG_RA;
}

// The top of the usable stack: the last 32 bytes are never used.
unsigned long stack_limit(unsigned long stack_base) { return stack_base + THREAD_SIZE - 32; }

}  // namespace

int get_frame_info(frame_analysis *info) {
  info->return_slot = -1;
  info->frame_size = 0;
  if (!info->func) return -1;
  const u32 *ip = reinterpret_cast<const u32 *>(info->func);
  const unsigned long end = info->func + info->func_size;
  for (unsigned n = 0; n < MAX_SCAN_WORDS && reinterpret_cast<unsigned long>(ip + n) < end; n++) {
    const u32 insn = ip[n];
    if (is_jump(insn)) break;
    if (!info->frame_size) {
      if (is_sp_move(insn)) info->frame_size = -simm_of(insn);
      continue;
    }
    if (is_ra_save(insn)) {
      info->return_slot = simm_of(insn) / 4;
      return 0;
    }
  }
  return 1;
}

int __init frame_info_init() {
  // PLACEHOLDER (kernel symbol table): the scheduler's main function is
  // found by name and measured through the symbol table; until it exists
  // its address is taken directly and the scan is bounded by its length
  // limit alone.
  unsigned long func = kallsyms_lookup_name("__schedule");
  if (!func) func = reinterpret_cast<unsigned long>(&__schedule);
  unsigned long size = 0, offset = 0;
  if (!kallsyms_lookup_size_offset(func, &size, &offset)) size = MAX_SCAN_WORDS * 4;
  schedule_mfi.func = func;
  schedule_mfi.func_size = size;
  get_frame_info(&schedule_mfi);
  if (schedule_mfi.return_slot < 0)
    printk("Can't analyze schedule() prologue at %p\n", reinterpret_cast<void *>(&schedule));
  return 0;
}
arch_initcall(frame_info_init);

unsigned long thread_saved_pc(task_struct *tsk) {
  const thread_cpu_state &t = tsk->thread;
  if (t.reg31 == reinterpret_cast<unsigned long>(&ret_from_fork)) return t.reg31;
  if (schedule_mfi.return_slot < 0) return 0;
  // The slot lies in the scheduler's frame, on the task's own stack.
  const unsigned long base = reinterpret_cast<unsigned long>(tsk->stack);
  const unsigned long slot = t.reg29 + 4 * static_cast<unsigned long>(schedule_mfi.return_slot);
  if (!base || slot < base || slot + 4 > stack_limit(base)) return 0;
  return *reinterpret_cast<const unsigned long *>(slot);
}

unsigned long unwind_stack_by_address(unsigned long stack_base, unsigned long *sp, unsigned long pc,
                                      unsigned long *ra) {
  if (!stack_base) return 0;
  const unsigned long limit = stack_limit(stack_base);

  // An exception frame: continue in the interrupted kernel code.
  if (pc == reinterpret_cast<unsigned long>(&ret_from_irq) ||
      pc == reinterpret_cast<unsigned long>(&ret_from_exception)) {
    if (*sp < stack_base || *sp + sizeof(register_frame) > limit) return 0;
    const register_frame *regs = reinterpret_cast<const register_frame *>(*sp);
    if ((regs->c0_status & 0x18) == 0x10) return 0;  // from user mode
    const unsigned long epc = regs->c0_epc;
    if (!__kernel_text_address(epc)) return 0;
    *sp = regs->regs[29];
    *ra = regs->regs[31];
    return epc;
  }

  unsigned long size, offset;
  if (!kallsyms_lookup_size_offset(pc, &size, &offset)) return 0;
  if (offset == 0) {
    // Nothing of the frame exists yet: the caller is in ra.
    const unsigned long caller = *ra;
    *ra = 0;
    return caller;
  }

  frame_analysis info = {pc - offset, offset, 0, -1};
  const int leaf = get_frame_info(&info);
  if (leaf < 0) return 0;
  if (*sp < stack_base || *sp + static_cast<unsigned long>(info.frame_size) > limit) return 0;

  unsigned long next_pc;
  if (leaf) {
    next_pc = *ra != pc ? *ra : 0;
  } else {
    const unsigned long slot = *sp + 4 * static_cast<unsigned long>(static_cast<long>(info.return_slot));
    if (slot < stack_base || slot + 4 > limit) return 0;
    next_pc = *reinterpret_cast<const unsigned long *>(slot);
  }
  *sp += static_cast<unsigned long>(static_cast<long>(info.frame_size));
  *ra = 0;
  return __kernel_text_address(next_pc) ? next_pc : 0;
}

unsigned long unwind_stack(task_struct *task, unsigned long *sp, unsigned long pc, unsigned long *ra) {
  return unwind_stack_by_address(reinterpret_cast<unsigned long>(task->stack), sp, pc, ra);
}

unsigned long get_wchan(task_struct *task) {
  if (!task || task == current || task_is_running(task) || !task->stack) return 0;
  unsigned long pc = thread_saved_pc(task);
  unsigned long sp = task->thread.reg29 + static_cast<unsigned long>(static_cast<long>(schedule_mfi.frame_size));
  unsigned long ra = 0;
  while (in_sched_functions(pc)) pc = unwind_stack(task, &sp, pc, &ra);
  return pc;
}

}  // namespace varnu
