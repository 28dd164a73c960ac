// Address errors: the emulation of misaligned halfword, word and
// floating-point loads and stores, so that programs and kernel code that
// make them keep running; the policy that can turn it off or make it loud;
// its counter; and the debugfs files of both.
//
// The emulation works on the saved registers and moves the data a byte at
// a time through the user-access routines, so a fault is an -EFAULT like
// any other user access.  A load writes its register and moves EPC on only
// once the memory access succeeded; a store moves EPC on first, and the
// fault path rolls that back.
#include <mips/bootinfo.h>
#include <mips/cpu-features.h>
#include <mips/fpu.h>
#include <mips/fpu_emulator_port.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <mips/unaligned.h>
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/debugfs.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>

namespace varnu {

u32 unaligned_action = UNALIGNED_ACTION_QUIET;
u32 unaligned_instructions;

namespace {

// Major opcodes.
enum : u32 {
  OP_COP1X = 19,
  OP_LDL = 26, OP_LDR = 27,
  OP_LB = 32, OP_LH = 33, OP_LWL = 34, OP_LW = 35, OP_LBU = 36, OP_LHU = 37, OP_LWR = 38,
  OP_SB = 40, OP_SH = 41, OP_SWL = 42, OP_SW = 43, OP_SDL = 44, OP_SDR = 45, OP_SWR = 46,
  OP_LL = 48, OP_LWC1 = 49, OP_LWC2 = 50, OP_LLD = 52, OP_LDC1 = 53, OP_LDC2 = 54,
  OP_SC = 56, OP_SWC1 = 57, OP_SWC2 = 58, OP_SCD = 60, OP_SDC1 = 61, OP_SDC2 = 62,
};

// The coprocessor-2 chain's operations for its loads and stores.
enum : unsigned long { CU2_LWC2_OP = 1, CU2_LDC2_OP = 2, CU2_SWC2_OP = 3, CU2_SDC2_OP = 4 };

// COP1X functions that move data.
enum : u32 { FN_LWXC1 = 0, FN_LDXC1 = 1, FN_SWXC1 = 8, FN_SDXC1 = 9 };

u32 field_rt(u32 insn) { return (insn >> 16) & 31; }

thread_stack_head *ti() { return current_thread_info(); }
task_struct *current_task() { return current_thread_info()->task; }

template <typename T>
T __user *uptr(u32 addr) {
  return reinterpret_cast<T __user *>(static_cast<unsigned long>(addr));
}

// Register 0 stays 0: later emulation reads the frame's copy of it.
void set_reg(register_frame *regs, u32 n, u32 v) {
  if (n) regs->regs[n] = v;
}

// n bytes at addr, lowest address first; -EFAULT when one faults.
int read_bytes(u32 addr, u8 *buf, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (__get_user(buf[i], uptr<const u8>(addr + i))) return -EFAULT;
  return 0;
}

int write_bytes(u32 addr, const u8 *buf, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (__put_user(buf[i], uptr<u8>(addr + i))) return -EFAULT;
  return 0;
}

// Little-endian: the byte at the lowest address is the least significant.
u32 le_value(const u8 *b, unsigned n) {
  u32 v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

void le_bytes(u32 v, u8 *b, unsigned n) {
  for (unsigned i = 0; i < n; i++, v >>= 8) b[i] = static_cast<u8>(v);
}

// Moves EPC past the emulated instruction: to the continuation of the
// branch when it sat in a delay slot.  Negative: the branch could not be
// evaluated (its emulation has sent the signal).
int advance_epc(register_frame *regs) {
  if (regs->c0_cause & CAUSEF_BD) return __compute_return_epc(regs) < 0 ? -1 : 0;
  regs->c0_epc += 4;
  return 0;
}

// For the duration of a kernel-mode emulation every address may be
// touched; the limit the thread had is put back on every exit.
class emulation_limit {
 public:
  explicit emulation_limit(bool kernel) : saved_(ti()->access_limit) {
    if (kernel) ti()->access_limit = KERNEL_ACCESS_LIMIT;
  }
  ~emulation_limit() { ti()->access_limit = saved_; }
  emulation_limit(const emulation_limit &) = delete;
  emulation_limit &operator=(const emulation_limit &) = delete;

 private:
  unsigned long saved_;
};

enum class outcome {
  done,         // emulated, EPC moved on
  handled,      // the branch could not be evaluated; its emulation sent the signal
  sigbus,       // an alignment or address that is not emulated
  fault,        // a byte of the access (or the instruction) faulted
  sigill,       // not a load or store
};

outcome load(register_frame *regs, u32 insn, u32 addr, unsigned size, bool sign) {
  if (!access_ok(uptr<const void>(addr), size)) return outcome::sigbus;
  u8 b[4];
  if (read_bytes(addr, b, size)) return outcome::fault;
  u32 v = le_value(b, size);
  if (sign && size == 2) v = static_cast<u32>(static_cast<s32>(static_cast<s16>(v)));
  if (advance_epc(regs) < 0) return outcome::handled;
  set_reg(regs, field_rt(insn), v);
  return outcome::done;
}

outcome store(register_frame *regs, u32 insn, u32 addr, unsigned size) {
  if (!access_ok(uptr<const void>(addr), size)) return outcome::sigbus;
  if (advance_epc(regs) < 0) return outcome::handled;
  // Read after the branch: a delay slot sees the link register the
  // branch wrote.
  const u32 v = regs->regs[field_rt(insn)];
  u8 b[4];
  le_bytes(v, b, size);
  return write_bytes(addr, b, size) ? outcome::fault : outcome::done;
}

outcome emulate(register_frame *regs, u32 pc) {
  u32 insn;
  if (get_user(insn, uptr<const u32>(pc))) return outcome::fault;
  const u32 addr = regs->c0_badvaddr;
  switch (insn >> 26) {
    case OP_LH: return load(regs, insn, addr, 2, true);
    case OP_LHU: return load(regs, insn, addr, 2, false);
    case OP_LW: return load(regs, insn, addr, 4, false);
    case OP_SH: return store(regs, insn, addr, 2);
    case OP_SW: return store(regs, insn, addr, 4);

    case OP_LWC1: case OP_LDC1: case OP_SWC1: case OP_SDC1: case OP_COP1X: {
      const int err = zzr_unaligned_fp(uptr<void>(addr), &insn, regs);
      if (err == -EFAULT) return outcome::fault;
      if (err) return outcome::sigbus;
      return advance_epc(regs) < 0 ? outcome::handled : outcome::done;
    }

    // The chain's handler makes the access and moves EPC.
    case OP_LWC2: cu2_notifier_call_chain(CU2_LWC2_OP, regs); return outcome::done;
    case OP_LDC2: cu2_notifier_call_chain(CU2_LDC2_OP, regs); return outcome::done;
    case OP_SWC2: cu2_notifier_call_chain(CU2_SWC2_OP, regs); return outcome::done;
    case OP_SDC2: cu2_notifier_call_chain(CU2_SDC2_OP, regs); return outcome::done;

    // Forms that are never emulated: the byte forms and the unaligned
    // pairs cannot raise an alignment error, so the address was refused;
    // the linked forms must stay atomic.
    case OP_LDL: case OP_LDR: case OP_LB: case OP_LWL: case OP_LBU: case OP_LWR:
    case OP_SB: case OP_SWL: case OP_SDL: case OP_SDR: case OP_SWR:
    case OP_LL: case OP_LLD: case OP_SC: case OP_SCD:
      return outcome::sigbus;

    default: return outcome::sigill;
  }
}

// Instruction fetches and refused accesses.
void refuse(register_frame *regs) {
  if (!user_mode(regs)) die("Kernel unaligned instruction access", regs);
  force_sig(SIGBUS, current_task());
}

}  // namespace

void do_ade(register_frame *regs) {
  const bool user = user_mode(regs);
  if (regs->c0_badvaddr == regs->c0_epc) return refuse(regs);
  if ((user && !test_bit(TIF_FIXADE, &ti()->flags)) || unaligned_action == UNALIGNED_ACTION_SIGNAL)
    return refuse(regs);
  if (unaligned_action == UNALIGNED_ACTION_SHOW) show_registers(regs);

  // The roll-back point of a faulting access: the instruction that
  // raised the exception, or the branch in front of its delay slot, so
  // that a restart repeats the branch too.
  const u32 old_epc = regs->c0_epc, old_ra = regs->regs[31];
  outcome r;
  {
    emulation_limit limit(!user);
    r = emulate(regs, exception_epc(regs));
  }
  switch (r) {
    case outcome::done:
      unaligned_instructions++;
      return;
    case outcome::handled:
      return;
    case outcome::sigbus:
      if (!user) die("Unhandled kernel unaligned access", regs);
      force_sig(SIGBUS, current_task());
      return;
    case outcome::fault:
      regs->c0_epc = old_epc;
      regs->regs[31] = old_ra;
      if (fixup_exception(regs)) return;
      if (!user) die("Unhandled kernel unaligned access", regs);
      force_sig(SIGSEGV, current_task());
      return;
    case outcome::sigill:
      if (!user) die("Unhandled kernel unaligned access or invalid instruction", regs);
      force_sig(SIGILL, current_task());
      return;
  }
}

int zzr_unaligned_fp(void __user *addr, const u32 *insn, register_frame *) {
  const u32 word = *insn, op = word >> 26;
  u32 reg;
  unsigned size;
  bool is_load;
  if (op == OP_COP1X) {
    // The indexed forms keep the register in fd (loads) or fs (stores),
    // not in the immediate forms' ft field.
    switch (word & 0x3f) {
      case FN_LWXC1: reg = (word >> 6) & 31, size = 4, is_load = true; break;
      case FN_LDXC1: reg = (word >> 6) & 31, size = 8, is_load = true; break;
      case FN_SWXC1: reg = (word >> 11) & 31, size = 4, is_load = false; break;
      case FN_SDXC1: reg = (word >> 11) & 31, size = 8, is_load = false; break;
      default: return -EINVAL;  // moves no data at this address
    }
  } else {
    reg = field_rt(word);
    size = (op & 0x37) == 0x31 ? 4 : 8;  // LWC1, SWC1: single
    is_load = (op & 0x3b) == 0x31;       // LWC1, LDC1
  }
  // The paired register model: the even slot, its high half for an odd
  // single register.
  u8 *data = reinterpret_cast<u8 *>(&fpuemu_current_fpu()->fpr[reg & ~1u]);
  if (size == 4 && (reg & 1)) data += 4;

  // The memory copy of the registers must be the current one.
  const bool fpu = cpu_has_option(CPU_OPT_FPU);
  if (fpu) {
    if (test_bit(TIF_USEDFPU, &ti()->flags))
      _save_fp(current_task());
    else
      own_fpu(false);
  }

  const unsigned long a = reinterpret_cast<unsigned long>(addr);
  if ((a | size | (a + size)) & ti()->access_limit) return -EINVAL;

  if (is_load) {
    // The register changes only when every byte could be read.
    u8 b[8];
    if (read_bytes(static_cast<u32>(a), b, size)) return -EFAULT;
    for (unsigned i = 0; i < size; i++) data[i] = b[i];
    if (fpu && test_bit(TIF_USEDFPU, &ti()->flags)) _restore_fp(current_task());
  } else {
    if (write_bytes(static_cast<u32>(a), data, size)) return -EFAULT;
  }
  atomic_inc(&zzr_unaligned_fp_count);
  return 0;
}

int __init debugfs_unaligned() {
  if (!mips_debugfs_dir) return -ENODEV;
  if (!debugfs_create_u32("unaligned_instructions", 0444, mips_debugfs_dir, &unaligned_instructions))
    return -ENOMEM;
  if (!debugfs_create_u32("unaligned_action", 0644, mips_debugfs_dir, &unaligned_action)) return -ENOMEM;
  return 0;
}
arch_initcall(debugfs_unaligned);

}  // namespace varnu
