// The C handlers behind the exception stubs, and the fatal-error report.
//
// A processor exception in user mode becomes a signal for the offending task
// (or an emulated instruction); in kernel mode, unless a fix-up or a die-chain
// notifier claims it, it ends in `die`: the oops report, then the end of the
// task, or a panic in interrupt context or with panic_on_oops.
#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/cpu-probe.h>
#include <mips/fpu_emulator.h>
#include <mips/fpu_emulator_port.h>
#include <mips/mipsregs.h>
#include <mips/signal.h>
#include <mips/smp.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <mips/unaligned.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/uaccess.h>

namespace varnu {

// Counts oops reports; die increments it before printing, so the first report reads "[#1]" and
// later ones count up from there.
int die_counter;
// When nonzero, show_backtrace skips the unwinder and prints every kernel-text word found on the
// stack.
int raw_show_trace;
// Written by simulate_ll and read by simulate_sc: 1 means the link from the last emulated ll still
// holds for ll_task. There is one value for the whole system, not one per processor.
unsigned int ll_bit;
// The task that ran the last emulated ll; an emulated sc stores only when it runs in this task and
// ll_bit is 1.
task_struct *ll_task;

namespace {

// Notifiers for coprocessor-2 unusable exceptions. register_cu2_notifier adds to it, and do_cpu
// case 2 and cu2_notifier_call_chain run it. As a raw chain it has no lock of its own.
RAW_NOTIFIER_HEAD(cu2_chain);
// Held by die while a report is printed, so reports from two processors do not interleave.
DEFINE_SPINLOCK(die_lock);

constexpr unsigned TAINT_DIED = 7;
constexpr int LOCKDEP_UNRELIABLE = 1;
// Status bit that do_mcheck tests to choose between the TLB dump and the plain report.
constexpr u32 ST0_TS = 1u << 21;
// Cause bit that do_watch clears before it handles the watch hit.
constexpr u32 CAUSE_WP = 1u << 22;

thread_stack_head *ti() { return current_thread_info(); }
// The task that owns the current thread stack, reached through its thread_info.
task_struct *current_task() { return current_thread_info()->task; }

// Handlers that report to the die chain first record the exception code as
// the task's trap number.
u32 record_trap_code(const register_frame *regs) {
  // The stored code is what die and do_trap_or_bp later pass to notify_die, so it must be recorded
  // before either of them runs.
  u32 code = cause_exccode(regs->c0_cause);
  trap_set_last_trap_code(current_task(), code);
  return code;
}

// Reads of instructions and stack words on behalf of a kernel-mode frame
// may name any address: the access limit is lifted for the scope.
class kernel_access_scope {
 public:
  // The old limit is saved even when lift is false, which makes the scope a no-op in that case:
  // the destructor writes back the same value.
  explicit kernel_access_scope(bool lift) : saved_(ti()->access_limit) {
    if (lift) ti()->access_limit = KERNEL_ACCESS_LIMIT;
  }
  // Runs on every exit from the scope, including the early returns in do_bp and do_tr, so the
  // lifted limit never outlives the handler.
  ~kernel_access_scope() { ti()->access_limit = saved_; }
  // A copy's destructor would restore the saved limit a second time, which could undo a later
  // scope out of nesting order.
  kernel_access_scope(const kernel_access_scope &) = delete;
  kernel_access_scope &operator=(const kernel_access_scope &) = delete;

 private:
  unsigned long saved_;
};

void send_sig_info(int sig, int code, u32 addr) {
  // Zero-initialised, so every field except signal, code and address is 0.
  siginfo info{};
  info.si_signo = sig;
  info.si_code = code;
  info.si_addr = addr;
  force_sig_info(sig, &info, current_task());
}

// Moves EPC past the faulting instruction: the branch's continuation when it
// sits in a delay slot.  Negative: the handling ends.
int advance_epc(register_frame *regs) {
  // With CAUSEF_BD set, the faulting instruction sits in a branch delay slot, and
  // __compute_return_epc evaluates the branch to find where execution goes next. Otherwise EPC
  // steps one word, for example 0x80001000 becomes 0x80001004.
  if (regs->c0_cause & CAUSEF_BD) return __compute_return_epc(regs);
  regs->c0_epc += 4;
  return 0;
}

// ---- The oops report --------------------------------------------------------

void print_ip_sym(unsigned long ip) { printk("[<%p>] %pS\n", reinterpret_cast<void *>(ip), reinterpret_cast<void *>(ip)); }

void show_raw_backtrace(unsigned long reg29) {
  // Clearing the low two bits aligns the start down to a word boundary.
  unsigned long *sp = reinterpret_cast<unsigned long *>(reg29 & ~3UL);
  printk("Call Trace:");
  pr_cont("\n");
  // Every word up to the top of the 8 KiB kernel stack.
  while (reinterpret_cast<unsigned long>(sp) & (THREAD_SIZE - 1)) {
    unsigned long addr;
    // An unreadable stack word ends the scan with a note instead of a second fault.
    if (__get_user(addr, sp++)) {
      pr_cont(" (Bad stack address)");
      break;
    }
    // Each word that points into kernel text is printed, whether or not it is a live return
    // address, so the list can include stale values left on the stack.
    if (__kernel_text_address(addr)) print_ip_sym(addr);
  }
  pr_cont("\n");
}

// Uses the unwinder, starting from EPC, only for kernel-mode frames whose pc lies in kernel text
// and only when raw_show_trace is 0. In every other case it falls back to the raw scan. A null
// task means the current one.
void show_backtrace(task_struct *task, const register_frame *regs) {
  unsigned long sp = regs->regs[29];
  unsigned long ra = regs->regs[31];
  unsigned long pc = regs->c0_epc;
  if (!task) task = current_task();
  if (raw_show_trace || user_mode(regs) || !__kernel_text_address(pc)) {
    show_raw_backtrace(sp);
    return;
  }
  printk("Call Trace:\n");
  // The faulting pc is always printed. unwind_stack then moves sp and ra to the caller's frame and
  // returns the caller's pc, and a 0 pc ends the walk.
  do {
    print_ip_sym(pc);
    pc = unwind_stack(task, &sp, pc, &ra);
  } while (pc);
  pr_cont("\n");
}

const char *status_mode(u32 status) {
  // The two mode bits map as follows: 0x10 gives user, 0x08 gives supervisor and 0 gives kernel.
  // Both bits set prints BAD_MODE.
  switch (status & 0x18) {
    case 0x10: return "USER ";
    case 0x08: return "SUPERVISOR ";
    case 0x00: return "KERNEL ";
    default: return "BAD_MODE ";
  }
}

// ---- Emulation ------------------------------------------------------------------

int simulate_ll(register_frame *regs, unsigned int opcode) {
  // Effective address is the base register (bits 21-25) plus the sign-extended 16-bit offset. For
  // example, base 0x1000 with offset 0xfffc gives 0x0ffc.
  u32 vaddr = regs->regs[(opcode >> 21) & 31] + static_cast<u32>(static_cast<s16>(opcode & 0xffff));
  // Any address that is not word-aligned returns SIGBUS before memory is touched.
  if (vaddr & 3) return SIGBUS;
  u32 value;
  const u32 __user *p = reinterpret_cast<const u32 __user *>(static_cast<unsigned long>(vaddr));
  // access_ok checks against the current access limit, and a failed read is reported as SIGSEGV.
  if (!access_ok(p, 4) || __get_user(value, p)) return SIGSEGV;
  // The link holds (1) when no task has done an ll yet or the previous one was by this same task;
  // otherwise it starts broken (0).
  ll_bit = (!ll_task || ll_task == current_task()) ? 1 : 0;
  ll_task = current_task();
  // The loaded word goes to rt, bits 16-20.
  regs->regs[(opcode >> 16) & 31] = value;
  return 0;
}

int simulate_sc(register_frame *regs, unsigned int opcode) {
  const unsigned rt = (opcode >> 16) & 31;
  u32 vaddr = regs->regs[(opcode >> 21) & 31] + static_cast<u32>(static_cast<s16>(opcode & 0xffff));
  if (vaddr & 3) return SIGBUS;
  // A failed sc stores nothing: rt gets 0, and 0 is returned because the emulation itself
  // succeeded.
  if (ll_bit == 0 || ll_task != current_task()) {
    regs->regs[rt] = 0;
    return 0;
  }
  u32 __user *p = reinterpret_cast<u32 __user *>(static_cast<unsigned long>(vaddr));
  // Stores rt's old value; only after the store succeeds does rt become 1, the sc success result.
  if (!access_ok(p, 4) || __put_user(regs->regs[rt], p)) return SIGSEGV;
  regs->regs[rt] = 1;
  return 0;
}

// RDHWR: the CPU number, the cache line step, the counter and its
// resolution, and the user thread pointer.  Any other register is skipped.
int simulate_rdhwr(register_frame *regs, unsigned int opcode) {
  // Compares the fields the mask keeps. Any other instruction returns -1 so that do_ri tries its
  // next emulator.
  if ((opcode & 0xfc00003f) != 0x7c00003b) return -1;
  const unsigned rd = (opcode >> 11) & 31, rt = (opcode >> 16) & 31;
  const cpu_info &c = cpu_data[raw_smp_processor_id()];
  switch (rd) {
    case 0: regs->regs[rt] = raw_smp_processor_id(); break;
    case 1: {
      unsigned d = c.dcache_desc.line_bytes, i = c.icache_desc.line_bytes;
      // The smaller of the two line sizes; for example, a 32-byte data line and a 16-byte
      // instruction line give 16.
      regs->regs[rt] = d < i ? d : i;
      break;
    }
    // Only the low 32 bits of the counter are returned.
    case 2: regs->regs[rt] = static_cast<u32>(read_c0_count()); break;
    case 3: regs->regs[rt] = 2; break;
    // Register 29 returns the user thread pointer saved in thread_info, the same value
    // show_registers prints as tls.
    case 29: regs->regs[rt] = static_cast<u32>(ti()->user_thread_pointer); break;
    default: break;
  }
  return 0;
}

// 0 means handled with nothing to do, and -1 passes the instruction on in do_ri's chain.
int simulate_sync(unsigned int opcode) { return (opcode & 0xfc00003f) == 0x0000000f ? 0 : -1; }

bool is_fp_opcode(unsigned int opcode) {
  // The top six bits (the major opcode) decide; do_ri sends these opcodes to the FPU emulator
  // instead of raising SIGILL.
  switch (opcode >> 26) {
    case 17: case 19: case 49: case 53: case 57: case 61: return true;
    default: return false;
  }
}

// ---- FPU ownership ---------------------------------------------------------------

register_frame *task_user_frame() {
  // The task's user register frame is the last frame below the top of its thread stack, with a
  // 32-byte gap above it.
  char *top = reinterpret_cast<char *>(ti()) + THREAD_SIZE - 32;
  return reinterpret_cast<register_frame *>(top) - 1;
}

bool cpu_has_fpu() { return cpu_data[raw_smp_processor_id()].option_bits & CPU_OPT_FPU; }

// The lose rule with save: the FPU's registers back into the task's context.
void lose_fpu() {
  unsigned long flags;
  // Interrupts stay off so that the ownership test, the save and the CU1 clear happen together on
  // this processor.
  local_irq_save(flags);
  // TIF_USEDFPU means the live FPU registers belong to this task, so they are saved before access
  // is withdrawn.
  if (test_bit(TIF_USEDFPU, &ti()->flags)) {
    _save_fp(current_task());
    clear_c0_status(ST0_CU1);
  } else if (read_c0_status() & ST0_CU1) {
    warn_slowpath_fmt("arch/mips/include/mips/fpu", 184, "Orphaned FPU left enabled");
    clear_c0_status(ST0_CU1);
  }
  // Clearing CU1 in the saved user status as well makes the task's next FPU instruction trap to
  // do_cpu and reach own_fpu again.
  task_user_frame()->c0_status &= ~ST0_CU1;
  clear_bit(TIF_USEDFPU, &ti()->flags);
  local_irq_restore(flags);
}

constexpr u32 ST0_FR = 1u << 26;
constexpr u32 CONFIG5_FRE = 1u << 8;

}  // namespace

// Gives the FPU to the task in its register mode; 0, or an error when the
// mode cannot be had.  `init`: fresh registers from the saved FCSR.
int own_fpu(bool init) {
  // Returns 0 and changes nothing when there is no FPU or when the task already owns it.
  if (!cpu_has_fpu() || test_bit(TIF_USEDFPU, &ti()->flags)) return 0;
  const bool hybrid = test_bit(TIF_HYBRID_FPREGS, &ti()->flags);
  const bool fr32 = test_bit(TIF_32BIT_FPREGS, &ti()->flags);
  const bool fre = cpu_has_option(CPU_OPT_FRE);
  if (!hybrid && !fr32) return -EOPNOTSUPP;  // 64-bit registers: not on this system
  if (hybrid && !fre) return -EOPNOTSUPP;
  // With FRE support, config5 FRE is set for hybrid mode and cleared otherwise, before the status
  // mode is chosen.
  if (fre) {
    if (hybrid) write_c0_config5(read_c0_config5() | CONFIG5_FRE);
    else write_c0_config5(read_c0_config5() & ~CONFIG5_FRE);
  }
  const u32 want_fr = hybrid ? ST0_FR : 0;
  // CU1 and FR are changed together; ehb makes the new status take effect before it is read back.
  change_c0_status(ST0_CU1 | ST0_FR, ST0_CU1 | want_fr);
  ehb();
  // If FR did not take the wanted value, the processor cannot run this mode, so access is
  // withdrawn again and the error is returned.
  if ((read_c0_status() & ST0_FR) != want_fr) {
    clear_c0_status(ST0_CU1);
    return -EOPNOTSUPP;
  }
  register_frame *uf = task_user_frame();
  // Mirrors CU1 and the mode into the user frame so that the return to user mode keeps the FPU
  // enabled in the same mode.
  uf->c0_status = (uf->c0_status & ~ST0_FR) | ST0_CU1 | want_fr;
  // Set before the registers are loaded so that a later lose_fpu saves them.
  set_bit(TIF_USEDFPU, &ti()->flags);
  // For init, FRE is off while _init_fpu loads fresh registers from the saved FCSR, and it is
  // turned back on only in hybrid mode.
  if (init) {
    const bool clear_fre = fre;
    if (clear_fre) write_c0_config5(read_c0_config5() & ~CONFIG5_FRE);
    _init_fpu(fpuemu_current_fpu()->fcr31);
    if (clear_fre && hybrid) write_c0_config5(read_c0_config5() | CONFIG5_FRE);
  } else {
    _restore_fp(current_task());
  }
  return 0;
}

namespace {

// Emulates from the faulting instruction on, clears the reported causes
// from the task's FCSR and sends the signal.
void emulate_fp(register_frame *regs, int one_insn) {
  // The emulator works on the current task's saved FPU context, not on the live registers.
  fpu_context *ctx = fpuemu_current_fpu();
  u32 fault_addr = 0;
  // one_insn nonzero (from do_ri and do_fpe) emulates a single instruction; 0 (from do_cpu) lets
  // the emulator go on. fault_addr receives the address of a failed memory access.
  int sig = fpu_emulator_cop1Handler(regs, ctx, one_insn, &fault_addr);
  // Picks the cause bits that are set. They are cleared from the context so the next FPU operation
  // does not report them again, but still passed on so that SIGFPE gets its code.
  unsigned long bits = fcr31_cause_mask(ctx->fcr31) & ctx->fcr31;
  ctx->fcr31 &= ~static_cast<u32>(bits);
  // Returns the emulated result to the FPU when there is one; the result is ignored because
  // own_fpu returns 0 without an FPU.
  own_fpu(false);
  process_fpemu_return(sig, reinterpret_cast<void *>(static_cast<unsigned long>(fault_addr)), bits);
}

// Kernel-mode frames end in die_if_kernel; a user task gets SIGILL. Either way the chain is told
// the event was handled.
int default_cu2_call(notifier *, unsigned long, void *data) {
  register_frame *regs = static_cast<register_frame *>(data);
  die_if_kernel("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
  force_sig(SIGILL, current_task());
  return NOTIFY_OK;
}

}  // namespace

notifier default_cu2_notifier = {default_cu2_call, nullptr, static_cast<int>(0x80000000u)};

// ---- The oops report --------------------------------------------------------

void __show_regs(const register_frame *regs) {
  show_regs_print_info(KERN_DEFAULT);
  // Four registers per line, each line labelled with its first register number; $0 is printed as
  // zero and $26 and $27 are left blank.
  for (int i = 0; i < 32; i++) {
    if ((i % 4) == 0) printk("$%2d   :", i);
    if (i == 0)
      pr_cont(" %0*lx", 8, 0UL);
    else if (i == 26 || i == 27)
      pr_cont(" %*s", 8, "");
    else
      pr_cont(" %0*lx", 8, static_cast<unsigned long>(regs->regs[i]));
    if ((i % 4) == 3) pr_cont("\n");
  }
  printk("Hi    : %0*lx\n", 8, static_cast<unsigned long>(regs->hi));
  printk("Lo    : %0*lx\n", 8, static_cast<unsigned long>(regs->lo));
  const unsigned long epc = regs->c0_epc, ra = regs->regs[31];
  printk("epc   : %0*lx %pS\n", 8, epc, reinterpret_cast<void *>(epc));
  printk("ra    : %0*lx %pS\n", 8, ra, reinterpret_cast<void *>(ra));

  const u32 st = regs->c0_status;
  printk("Status: %08x\t", st);
  // With CPU_OPT_4KEX, the low status bits are decoded as the KX/SX/UX bits, the mode, ERL, EXL
  // and IE; otherwise as three pairs of KU and IE bits.
  if (cpu_has_option(CPU_OPT_4KEX)) {
    if (st & 0x80) pr_cont("KX ");
    if (st & 0x40) pr_cont("SX ");
    if (st & 0x20) pr_cont("UX ");
    pr_cont("%s", status_mode(st));
    if (st & 0x4) pr_cont("ERL ");
    if (st & 0x2) pr_cont("EXL ");
    if (st & 0x1) pr_cont("IE ");
  } else {
    if (st & 0x20) pr_cont("KUo ");
    if (st & 0x10) pr_cont("IEo ");
    if (st & 0x8) pr_cont("KUp ");
    if (st & 0x4) pr_cont("IEp ");
    if (st & 0x2) pr_cont("KUc ");
    if (st & 0x1) pr_cont("IEc ");
  }
  pr_cont("\n");

  const u32 exccode = cause_exccode(regs->c0_cause);
  printk("Cause : %08x (ExcCode %02x)\n", regs->c0_cause, exccode);
  // BadVA is printed only for exception codes 1 through 5.
  if (1 <= exccode && exccode <= 5) printk("BadVA : %0*lx\n", 8, static_cast<unsigned long>(regs->c0_badvaddr));
  printk("PrId  : %08x (%s)\n", static_cast<u32>(read_c0_prid()), __cpu_name[raw_smp_processor_id()]);
}

void show_regs(register_frame *regs) { __show_regs(regs); }

void show_stacktrace(task_struct *task, const register_frame *regs) {
  const unsigned long *sp = reinterpret_cast<const unsigned long *>(static_cast<unsigned long>(regs->regs[29]));
  printk("Stack :");
  int i = 0;
  // Dumps at most 40 words, eight per line, and stops earlier at a 4096-byte boundary or at the
  // first unreadable word.
  while (reinterpret_cast<unsigned long>(sp) & 4095) {
    if (i && (i % 8) == 0) pr_cont("\n       ");
    // This check comes after the line break, so when a 41st word is available the "..." appears on
    // a new line.
    if (i > 39) {
      pr_cont(" ...");
      break;
    }
    unsigned long word;
    if (__get_user(word, sp++)) {
      pr_cont(" (Bad stack address)");
      break;
    }
    pr_cont(" %0*lx", 8, word);
    i++;
  }
  pr_cont("\n");
  show_backtrace(task, regs);
}

// Prints nine instructions: three before the faulting one, the faulting one in angle brackets, and
// five after.
void show_code(unsigned int *pc) {
  printk("Code:");
  const unsigned long addr = reinterpret_cast<unsigned long>(pc);
  for (int i = -3; i < 6; i++) {
    const char open = i ? ' ' : '<', close = i ? ' ' : '>';
    // With the low bit of pc set, the address minus 1 is treated as a halfword address and steps
    // are 2 bytes, printed as four hex digits.
    if (addr & 1) {  // compressed-instruction mode
      const u16 __user *p = reinterpret_cast<const u16 __user *>(addr - 1) + i;
      u16 insn;
      if (__get_user(insn, p)) {
        pr_cont(" (Bad address in epc)\n");
        return;
      }
      pr_cont("%c%0*x%c", open, 4, insn, close);
    } else {
      unsigned int insn;
      // Normal mode reads whole words printed as eight hex digits; the first unreadable one ends
      // the line.
      if (__get_user(insn, pc + i)) {
        pr_cont(" (Bad address in epc)\n");
        return;
      }
      pr_cont("%c%0*x%c", open, 8, insn, close);
    }
  }
  pr_cont("\n");
}

void show_registers(register_frame *regs) {
  __show_regs(regs);
  print_modules();
  thread_stack_head *t = ti();
  task_struct *task = current_task();
  printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", trap_task_comm(task), trap_task_pid(task),
         static_cast<void *>(t), static_cast<void *>(task), 8, t->user_thread_pointer);
  if (cpu_has_option(CPU_OPT_ULRI)) {
    unsigned long tls = read_c0_userlocal();
    // The hardware UserLocal value is printed only when it differs from the saved thread pointer.
    if (tls != t->user_thread_pointer) printk("*HwTLS: %0*lx\n", 8, tls);
  }
  {
    // The limit is lifted only for kernel-mode frames, so a user frame's stack and code are read
    // under the task's own limit. The limit is restored when the block closes.
    kernel_access_scope scope(!user_mode(regs));
    show_stacktrace(task, regs);
    show_code(reinterpret_cast<unsigned int *>(static_cast<unsigned long>(regs->c0_epc)));
  }
  printk("\n");
}

void show_stack(task_struct *task, unsigned long *sp) {
  register_frame regs = {};
  // Always lifted, because every frame this function builds points into kernel stacks.
  kernel_access_scope scope(true);
  if (sp) {
    regs.regs[29] = static_cast<u32>(reinterpret_cast<unsigned long>(sp));
  } else if (task && task != current_task()) {
    unsigned long tsp = 0, tra = 0;
    trap_task_saved_sp_ra(task, &tsp, &tra);
    regs.regs[29] = static_cast<u32>(tsp);
    regs.c0_epc = static_cast<u32>(tra);
  } else {
    regs.regs[29] = static_cast<u32>(reinterpret_cast<unsigned long>(__builtin_frame_address(0)));
    regs.regs[31] = static_cast<u32>(reinterpret_cast<unsigned long>(__builtin_return_address(0)));
    // Pointing EPC at show_stack itself makes the trace start in this function and unwind outward
    // from there.
    regs.c0_epc = static_cast<u32>(reinterpret_cast<unsigned long>(&show_stack));
  }
  show_stacktrace(task, &regs);
}

void die(const char *str, register_frame *regs) {
  int sig = SIGSEGV;
  oops_enter();
  // A notifier that returns NOTIFY_STOP still gets the report printed, but the task then exits
  // with 0 instead of SIGSEGV.
  if (notify_die(DIE_OOPS, str, regs, 0, static_cast<int>(trap_last_trap_code(current_task())), SIGSEGV) ==
      NOTIFY_STOP)
    sig = 0;
  if (console_printk[0]) console_printk[0] = 15;  // console verbose

  unsigned long flags = _raw_spin_lock_irqsave(&die_lock);
  (void)flags;
  // Lets printing go ahead even where console locks may be held, for the rest of the report.
  bust_spinlocks(1);
  printk("%s[#%d]:\n", str, ++die_counter);
  show_registers(regs);
  add_taint(TAINT_DIED, LOCKDEP_UNRELIABLE);
  _raw_spin_unlock(&die_lock);
  // Interrupts are turned on after the report whatever their earlier state was.
  local_irq_enable();
  oops_exit();

  // An oops in interrupt context, or any oops with panic_on_oops set, panics; otherwise only the
  // current task ends.
  if (ti()->preempt_count & IRQ_CONTEXT_MASK) panic("Fatal exception in interrupt");
  if (panic_on_oops) panic("Fatal exception");
  do_exit(sig);
}

// which is 0 for a watch, 1 for a machine check; any other value is reported as reserved.
void trap_report_got(int which, unsigned long epc) {
  switch (which) {
    case 0: printk("Got watch at %08lx\n", epc); break;
    case 1: printk("Got mcheck at %08lx\n", epc); break;
    default: printk("Got reserved at %08lx\n", epc); break;
  }
}

// ---- Handlers --------------------------------------------------------------------

void do_be(register_frame *regs) {
  // Cause bit value 4 selects between a data bus error and an instruction bus error, both for the
  // fix-up search and for the report.
  const bool data = regs->c0_cause & 4;
  const extable_entry *fixup = nullptr;
  int action = MIPS_BE_FATAL;
  // Fix-ups are searched for only for kernel-mode data errors, using the exception pc.
  if (data && !user_mode(regs)) fixup = search_dbe_tables(exception_epc(regs));
  if (fixup) action = MIPS_BE_FIXUP;
  // A board hook, when set, overrides the default action and is told whether a fix-up was found.
  if (board_be_handler) action = board_be_handler(regs, fixup != nullptr);
  switch (action) {
    case MIPS_BE_DISCARD:
      return;
    case MIPS_BE_FIXUP:
      // A board that asks for a fix-up when there is none gets the fatal report instead.
      if (fixup) {
        regs->c0_epc = fixup->fixup;
        return;
      }
      break;
    default:
      break;
  }
  printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction", 8,
         static_cast<unsigned long>(regs->c0_epc), 8, static_cast<unsigned long>(regs->regs[31]));
  u32 trap = record_trap_code(regs);
  if (notify_die(DIE_OOPS, "bus error", regs, 0, static_cast<int>(trap), SIGBUS) == NOTIFY_STOP) return;
  // Kernel mode dies here; a user task gets SIGBUS.
  die_if_kernel("Oops", regs);
  force_sig(SIGBUS, current_task());
}

void do_ov(register_frame *regs) {
  die_if_kernel("Integer overflow", regs);
  // Only user-mode frames reach this point, and the task gets SIGFPE with the overflowing
  // instruction's address.
  send_sig_info(SIGFPE, FPE_INTOVF, regs->c0_epc);
}

// Shared by do_bp and do_tr: code is the decoded break or trap code, and si_code is TRAP_BRKPT for
// breaks and 0 for traps.
void do_trap_or_bp(register_frame *regs, unsigned int code, int si_code, const char *str) {
  // scnprintf truncates the message to fit these 40 bytes.
  char b[40];
  const u32 trap = trap_last_trap_code(current_task());
  if (notify_die(DIE_TRAP, str, regs, code, static_cast<int>(trap), SIGTRAP) == NOTIFY_STOP) return;
  switch (code) {
    case 6:  // overflow check
    case 7:  // divide-by-zero check
      scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
      die_if_kernel(b, regs);
      send_sig_info(SIGFPE, code == 7 ? FPE_INTDIV : FPE_INTOVF, regs->c0_epc);
      break;
    case 12:  // kernel bug marker
      die_if_kernel("Kernel bug detected", regs);
      force_sig(SIGTRAP, current_task());
      break;
    case BRK_MEMU:  // return from an emulated delay slot
      // A nonzero result means the emulated delay-slot return was completed and nothing more is
      // done.
      if (do_dsemulret(regs)) return;
      die_if_kernel("Math emu break/trap", regs);
      force_sig(SIGTRAP, current_task());
      break;
    default:
      scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
      die_if_kernel(b, regs);
      // Breaks send SIGTRAP with TRAP_BRKPT and no address; traps, with si_code 0, get a plain
      // forced SIGTRAP.
      if (si_code)
        send_sig_info(SIGTRAP, si_code, 0);
      else
        force_sig(SIGTRAP, current_task());
      break;
  }
}

void do_bp(register_frame *regs) {
  kernel_access_scope scope(!user_mode(regs));
  const u32 trap = record_trap_code(regs);
  unsigned int opcode;
  // Unreadable instruction memory at the exception pc gives SIGSEGV instead of a decode.
  if (get_user(opcode, reinterpret_cast<unsigned int __user *>(static_cast<unsigned long>(exception_epc(regs))))) {
    force_sig(SIGSEGV, current_task());
    return;
  }
  // The code field is bits 6-25; some assemblers put the code in the upper
  // ten bits of it.
  unsigned int bcode = (opcode >> 6) & ((1u << 20) - 1);
  // A code found only in the upper ten bits is swapped back into the low ten. For example, 5 << 10
  // (0x1400) becomes (0 << 10) | 5 = 5.
  if (bcode >= (1u << 10)) bcode = ((bcode & ((1u << 10) - 1)) << 10) | (bcode >> 10);

  int event = 0;
  const char *what = nullptr;
  switch (bcode) {
    case 0x203: event = DIE_BREAK, what = "debug"; break;
    case 0x204: event = DIE_SSTEPBP, what = "single_step"; break;
    case 13: event = DIE_UPROBE, what = "uprobe"; break;
    case 14: event = DIE_UPROBE_XOL, what = "uprobe_xol"; break;
    default: break;
  }
  // Only the four listed codes go to the die chain first; unclaimed or other codes continue to
  // do_trap_or_bp.
  if (event && notify_die(event, what, regs, bcode, static_cast<int>(trap), SIGTRAP) == NOTIFY_STOP) return;
  do_trap_or_bp(regs, bcode, TRAP_BRKPT, "Break");
}

void do_tr(register_frame *regs) {
  kernel_access_scope scope(!user_mode(regs));
  record_trap_code(regs);
  unsigned int opcode;
  if (get_user(opcode, reinterpret_cast<unsigned int __user *>(static_cast<unsigned long>(exception_epc(regs))))) {
    force_sig(SIGSEGV, current_task());
    return;
  }
  // The register-compare traps carry a code in bits 6-15; the immediate
  // forms none.
  unsigned int tcode = (opcode & 0xfc000000) == 0 ? (opcode >> 6) & ((1u << 10) - 1) : 0;
  do_trap_or_bp(regs, tcode, 0, "Trap");
}

void do_ri(register_frame *regs) {
  // Saved so that a failed emulation can undo the advance and the signal reports the faulting
  // instruction.
  const u32 old_epc = regs->c0_epc, old31 = regs->regs[31];
  const u32 trap = record_trap_code(regs);
  if (notify_die(DIE_RI, "RI Fault", regs, 0, static_cast<int>(trap), SIGILL) == NOTIFY_STOP) return;
  die_if_kernel("Reserved instruction in kernel code", regs);

  const u32 fault_addr = exception_epc(regs);
  // EPC is advanced before emulation because each emulator's result must leave the pc past the
  // instruction it handled.
  if (advance_epc(regs) < 0) return;
  int status = -1;
  unsigned int opcode;
  if (get_user(opcode, reinterpret_cast<unsigned int __user *>(static_cast<unsigned long>(fault_addr)))) {
    status = SIGSEGV;
  } else {
    // Each emulator returns a negative value to pass the instruction on; the first one that
    // returns 0 or a signal number ends the chain.
    if (!cpu_has_llsc()) status = simulate_llsc(regs, opcode);
    if (status < 0) status = zzr_simulate_opcode(regs, opcode) == 0 ? 0 : -1;
    if (status < 0) status = simulate_rdhwr(regs, opcode);
    if (status < 0) status = simulate_sync(opcode);
    // Floating-point opcodes get the original EPC and $31 back, the live FPU state is saved, and
    // the emulator restarts from the faulting instruction.
    if (status < 0 && is_fp_opcode(opcode)) {
      regs->c0_epc = old_epc;
      regs->regs[31] = old31;
      lose_fpu();
      emulate_fp(regs, 1);
      return;
    }
    if (status < 0) status = SIGILL;
  }
  // Status 0 keeps EPC past the emulated instruction; a signal number undoes the advance before
  // the signal is forced.
  if (status > 0) {
    regs->c0_epc = old_epc;
    regs->regs[31] = old31;
    force_sig(status, current_task());
  }
}

void do_cpu(register_frame *regs) {
  // Bits 28-29 of cause name the coprocessor whose use trapped.
  unsigned int cpid = (regs->c0_cause >> 28) & 3;
  // Only coprocessor 2 may be used from kernel mode without ending in die_if_kernel.
  if (cpid != 2) die_if_kernel("do_cpu invoked from kernel context!", regs);

  switch (cpid) {
    case 0: {
      // Coprocessor 0 is emulated only for ll/sc on processors without them; anything else gets
      // SIGILL at the original EPC.
      const u32 old_epc = regs->c0_epc, old31 = regs->regs[31];
      const u32 fault_addr = exception_epc(regs);
      if (advance_epc(regs) < 0) return;
      int status = -1;
      unsigned int opcode;
      if (get_user(opcode, reinterpret_cast<unsigned int __user *>(static_cast<unsigned long>(fault_addr))))
        status = SIGSEGV;
      else if (!cpu_has_llsc())
        status = simulate_llsc(regs, opcode);
      if (status < 0) status = SIGILL;
      if (status > 0) {
        regs->c0_epc = old_epc;
        regs->regs[31] = old31;
        force_sig(status, current_task());
      }
      return;
    }
    case 3:
      // Processors without an FPU report COP1X instructions this way.
      if (cpu_has_fpu() ||
          !(cpu_data[raw_smp_processor_id()].isa_bits & (CPU_ISA_IV | CPU_ISA_V | CPU_ISA_M32R6 | CPU_ISA_M64R6))) {
        force_sig(SIGILL, current_task());
        return;
      }
      [[fallthrough]];
    case 1: {
      task_struct *t = current_task();
      // Yields until the mode switch ends; if a fatal signal is pending the trap is dropped, since
      // the task will not run on.
      while (trap_fp_mode_switch_in_progress(t)) {
        if (trap_fatal_signal_pending(t)) return;
        wait_on_fp_mode_switch(nullptr);
      }
      // Without an FPU every path ends in emulation. A task that has used the FPU gets its saved
      // registers back, and on a first use with an FPU it gets fresh ones. For example, on a
      // task's second trap without an FPU, own_fpu returns 0 but emulate is already true.
      bool emulate = !cpu_has_fpu();
      if (trap_task_used_math(t)) {
        if (own_fpu(false) == 0 && !emulate) return;
        emulate = true;
      } else if (cpu_has_fpu()) {
        if (own_fpu(true) == 0) {
          trap_set_task_used_math(t);
          return;
        }
        emulate = true;
      } else {
        // First use without an FPU: every register a quiet NaN pattern.
        fpu_context *ctx = fpuemu_current_fpu();
        for (u64 &r : ctx->fpr) r = 0x7ff800007ff80000ULL;
        trap_set_task_used_math(t);
      }
      if (emulate) emulate_fp(regs, 0);
      return;
    }
    case 2:
      // Regs is passed as the data; the chain's result is ignored.
      raw_notifier_call_chain(&cu2_chain, 0, regs);
      return;
  }
}

void do_fpe(register_frame *regs, unsigned long fcr31) {
  const u32 trap = record_trap_code(regs);
  if (notify_die(DIE_FP, "FP exception", regs, 0, static_cast<int>(trap), SIGFPE) == NOTIFY_STOP) return;
  // Clear the reported causes in the FPU so that the handling cannot
  // re-raise them, then allow interrupts.
  write_fpu_fcsr(fcr31 & ~fcr31_cause_mask(fcr31));
  local_irq_enable();
  die_if_kernel("FP exception in kernel code", regs);

  // An unimplemented-operation cause is emulated one instruction at a time instead of raising
  // SIGFPE.
  if (fcr31 & FPU_CSR_UNI_X) {
    lose_fpu();
    emulate_fp(regs, 1);
    return;
  }
  process_fpemu_return(SIGFPE, reinterpret_cast<void *>(static_cast<unsigned long>(regs->c0_epc)), fcr31);
}

// Returns 0 when the emulator asked for no signal, and 1 after a signal has been sent.
int process_fpemu_return(int sig, void *fault_addr, unsigned long fcr31) {
  const u32 addr = static_cast<u32>(reinterpret_cast<unsigned long>(fault_addr));
  switch (sig) {
    case 0:
      return 0;
    case SIGFPE:
      force_fcr31_sig(fcr31, fault_addr, current_task());
      return 1;
    case SIGBUS:
      send_sig_info(SIGBUS, BUS_ADRERR, addr);
      return 1;
    case SIGSEGV:
      // SEGV_ACCERR is used when the address lies in one of the task's memory areas, and
      // SEGV_MAPERR when it does not.
      send_sig_info(SIGSEGV, trap_address_mapped(current_task(), addr) ? SEGV_ACCERR : SEGV_MAPERR, addr);
      return 1;
    default:
      force_sig(sig, current_task());
      return 1;
  }
}

void force_fcr31_sig(unsigned long fcr31, void *fault_addr, task_struct *tsk) {
  int code = 0;
  // The first match in this order wins. For example, divide and inexact causes together give
  // FPE_FLTDIV, and no cause at all leaves code 0.
  if (fcr31 & FPU_CSR_INV_X)
    code = FPE_FLTINV;
  else if (fcr31 & FPU_CSR_DIV_X)
    code = FPE_FLTDIV;
  else if (fcr31 & FPU_CSR_OVF_X)
    code = FPE_FLTOVF;
  else if (fcr31 & FPU_CSR_UDF_X)
    code = FPE_FLTUND;
  else if (fcr31 & FPU_CSR_INE_X)
    code = FPE_FLTRES;
  siginfo info{};
  info.si_signo = SIGFPE;
  info.si_code = code;
  info.si_addr = static_cast<u32>(reinterpret_cast<unsigned long>(fault_addr));
  force_sig_info(SIGFPE, &info, tsk);
}

int wait_on_fp_mode_switch(void *) {
  // Gives up the processor once; do_cpu's loop then checks the mode switch again.
  schedule();
  return 0;
}

void do_msa_fpe(register_frame *regs, unsigned int msacsr) {
  const u32 trap = record_trap_code(regs);
  if (notify_die(DIE_MSAFP, "MSA FP exception", regs, 0, static_cast<int>(trap), SIGFPE) == NOTIFY_STOP) return;
  // The cause field is cleared so the handling cannot raise it again once interrupts are allowed.
  write_msa_csr(msacsr & ~0x3f000u);  // clear the cause field
  local_irq_enable();
  die_if_kernel("do_msa_fpe invoked from kernel context!", regs);
  force_sig(SIGFPE, current_task());
}

void do_msa(register_frame *) { force_sig(SIGILL, current_task()); }

void do_mdmx(register_frame *) { force_sig(SIGILL, current_task()); }

void do_dsp(register_frame *) {
  // A DSP exception on a processor that reports DSP support panics; everywhere else the task gets
  // SIGILL.
  if (boot_cpu_data().ase_bits & CPU_ASE_DSP) panic("Unexpected DSP exception");
  force_sig(SIGILL, current_task());
}

void do_watch(register_frame *) {
  clear_c0_cause(CAUSE_WP);
  // A task using watch registers has the hit read back and gets SIGTRAP with TRAP_HWBKPT;
  // otherwise the registers are cleared so the watch stops firing.
  if (test_bit(TIF_LOAD_WATCH, &ti()->flags)) {
    mips_read_watch_registers();
    local_irq_enable();
    send_sig_info(SIGTRAP, TRAP_HWBKPT, 0);
  } else {
    mips_clear_watch_registers();
    local_irq_enable();
  }
}

void do_mcheck(register_frame *regs) {
  const bool multi_match = regs->c0_status & ST0_TS;
  __show_regs(regs);
  // TLB registers and entries are dumped only for a multiple-match check; every machine check ends
  // in the panic below.
  if (multi_match) {
    dump_tlb_regs();
    pr_info("\n");
    dump_tlb_all();
  }
  {
    kernel_access_scope scope(!user_mode(regs));
    show_code(reinterpret_cast<unsigned int *>(static_cast<unsigned long>(regs->c0_epc)));
  }
  panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
        multi_match ? "" : "not ");
}

void do_mt(register_frame *regs) {
  // The subcode comes from bits 16-18 of the VPE control register.
  const int subcode = static_cast<int>((read_c0_vpecontrol() >> 16) & 7);
  switch (subcode) {
    case 0: printk(KERN_DEBUG "Thread Underflow\n"); break;
    case 1: printk(KERN_DEBUG "Thread Overflow\n"); break;
    case 2: printk(KERN_DEBUG "Invalid YIELD Qualifier\n"); break;
    case 3: printk(KERN_DEBUG "Gating Storage Exception\n"); break;
    case 4: printk(KERN_DEBUG "YIELD Scheduler Exception\n"); break;
    case 5: printk(KERN_DEBUG "Gating Storage Scheduler Exception\n"); break;
    default: printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode); break;
  }
  die_if_kernel("MIPS MT Thread exception in kernel", regs);
  force_sig(SIGILL, current_task());
}

void do_reserved(register_frame *regs) {
  __show_regs(regs);
  panic("Caught reserved exception %ld - should not happen.", static_cast<long>(cause_exccode(regs->c0_cause)));
}

namespace {

bool r6_of_company(const cpu_info &c, u32 a, u32 b) {
  // Compares bits 16-23 of the processor id with a or b, and is true only on R6 processors.
  const u32 company = (c.prid >> 16) & 0xff;
  return cpu_has_mips_r6() && (company == a || company == b);
}

void print_cacheerr_decoded(u32 reg) {
  // Bit 30 selects secondary or primary cache, and bit 31 selects a data or instruction reference.
  printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n", (reg & (1u << 30)) ? "secondary" : "primary",
         (reg & (1u << 31)) ? "data" : "insn");
}

}  // namespace

void do_ftlb() {
  const cpu_info &c = cpu_data[raw_smp_processor_id()];
  if (r6_of_company(c, 1, 0x14)) {
    printk(KERN_ERR "FTLB error exception, cp0_ecc=0x%08x:\n", static_cast<u32>(read_c0_ecc()));
    printk(KERN_ERR "cp0_errorepc == %0*lx\n", 8, read_c0_errorepc());
    const u32 reg = static_cast<u32>(read_c0_cacheerr());
    printk(KERN_ERR "c0_cacheerr == %08x\n", reg);
    // Both top bits set is reported as an FTLB parity error instead of a cache fault.
    if ((reg & 0xc0000000u) == 0xc0000000u)
      pr_err("Decoded c0_cacheerr: FTLB parity error\n");
    else
      pr_err("Decoded c0_cacheerr: %s cache fault in %s reference.\n", (reg & (1u << 30)) ? "secondary" : "primary",
             (reg & (1u << 31)) ? "data" : "insn");
  } else {
    pr_err("FTLB error exception\n");
  }
  // Every path ends in the cache-error report, which panics.
  cache_parity_error();
}

void cache_parity_error() {
  printk("Cache error exception:\n");
  printk("cp0_errorepc == %0*lx\n", 8, read_c0_errorepc());
  const u32 reg = static_cast<u32>(read_c0_cacheerr());
  printk("c0_cacheerr == %08x\n", reg);
  print_cacheerr_decoded(reg);
  // Returns the bit's name when bit n of the error register is set, and an empty string otherwise.
  auto bit = [reg](int n, const char *name) { return (reg & (1u << n)) ? name : ""; };
  // Only R6 processors for which r6_of_company matches 1 also report bit 27 (ES).
  if (r6_of_company(cpu_data[raw_smp_processor_id()], 1, 1))
    pr_err("Error bits: %s%s%s%s%s%s%s%s\n", bit(29, "ED "), bit(28, "ET "), bit(27, "ES "), bit(26, "EE "),
           bit(25, "EB "), bit(24, "EI "), bit(23, "E1 "), bit(22, "E0 "));
  else
    pr_err("Error bits: %s%s%s%s%s%s%s\n", bit(29, "ED "), bit(28, "ET "), bit(26, "EE "), bit(25, "EB "),
           bit(24, "EI "), bit(23, "E1 "), bit(22, "E0 "));
  // The low 22 bits are printed as the index.
  pr_err("IDX: 0x%08x\n", reg & ((1u << 22) - 1));
  // Each error address register is read only when its bit (22 for E0, 23 for E1) is set.
  if (reg & (1u << 22)) pr_err("DErrAddr0: 0x%0*lx\n", 8, read_c0_derraddr0());
  if (reg & (1u << 23)) pr_err("DErrAddr1: 0x%0*lx\n", 8, read_c0_derraddr1());
  panic("Can't handle the cache error!");
}

int simulate_llsc(register_frame *regs, unsigned int opcode) {
  // The major opcode selects between the emulated ll and sc; any other opcode returns -1 so do_ri
  // goes on.
  switch (opcode >> 26) {
    case 0x30: return simulate_ll(regs, opcode);
    case 0x38: return simulate_sc(regs, opcode);
    default: return -1;
  }
}

// ---- NMI ------------------------------------------------------------------------------

void nmi_exception_handler(register_frame *regs) {
  printk_nmi_enter();
  // A second NMI arriving while the first is still in progress is fatal at once.
  BUG_ON(ti()->preempt_count & NMI_OFFSET);  // a nested NMI
  // Code run from here on counts as being in NMI and hard-interrupt context.
  ti()->preempt_count += NMI_OFFSET + HARDIRQ_OFFSET;
  rcu_nmi_enter();
  // The NMI notifiers run first, but their result is ignored: every NMI ends in die.
  raw_notifier_call_chain(&nmi_chain, 0, regs);
  bust_spinlocks(1);
  char str[100];
  snprintf(str, sizeof(str), "CPU%d NMI taken, CP0_EPC=%lx\n", static_cast<int>(raw_smp_processor_id()),
           static_cast<unsigned long>(regs->c0_epc));
  // The message already holds the frame's EPC; the report then shows ErrorEPC, where the
  // interrupted pc was kept.
  regs->c0_epc = static_cast<u32>(read_c0_errorepc());
  die(str, regs);
}

// ---- Coprocessor 2 ----------------------------------------------------------------------

int register_cu2_notifier(notifier *nb) { return raw_notifier_chain_register(&cu2_chain, nb); }

// Runs the same chain as do_cpu case 2, with a caller-chosen value and data.
int cu2_notifier_call_chain(unsigned long val, void *v) { return raw_notifier_call_chain(&cu2_chain, val, v); }

}  // namespace varnu
