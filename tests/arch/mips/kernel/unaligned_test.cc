// Address errors on the host port: each emulated load and store form at an
// unaligned, an unmapped and a kernel address, from user and kernel mode
// (result register or memory, EPC, signal, counters); the policy (the fix
// flag, "unaligned_action"); a delay slot with the branch emulated; the
// floating-point forms in the paired register model; the debugfs files;
// and the platform's opcode simulation.
//
// Instruction words are as mipsel-linux-gnu-as encodes them (checked with
// mipsel-linux-gnu-objdump -d).
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "arch/mips/fpu-emulator/fake_port.h"
#include "host/machine.h"
#include "host/platform_fakes.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include "host/signal_undefs.h"

#include <mips/bootinfo.h>
#include <mips/cpu-info.h>
#include <mips/fpu_emulator_port.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/signal.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <mips/unaligned.h>
#include <mips/vazudav_hw.h>
#include <varnu/atomic.h>
#include <varnu/debugfs.h>
#include <varnu/errno.h>
#include <varnu/extable.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>

namespace {
// Every forced signal, and the FPU register transfers of a processor with
// an FPU.
std::vector<varnu::siginfo> signals;
int fp_saves, fp_restores;
// The value files debugfs was asked for.
struct made_file {
  std::string name;
  varnu::u16 mode;
  varnu::dentry *parent;
  varnu::u32 *value;
};
std::vector<made_file> files;
int fail_file_at = -1;  // the n-th value file cannot be made
}  // namespace

namespace varnu {
int force_sig_info(int sig, siginfo *info, task_struct *) {
  siginfo plain{};
  plain.si_signo = sig;
  signals.push_back(is_si_special(info) ? plain : *info);
  return 0;
}
// A kernel-mode report ends the task: here the simulated processor stops,
// so that the test can look at the report.
void do_exit(long) { zzr_halt(); }
void _save_fp(task_struct *) { fp_saves++; }
void _restore_fp(task_struct *) { fp_restores++; }
dentry *debugfs_create_u32(const char *name, u16 mode, dentry *parent, u32 *value) {
  if (static_cast<int>(files.size()) == fail_file_at) return nullptr;
  files.push_back({name, mode, parent, value});
  return reinterpret_cast<dentry *>(&files.back());
}
}  // namespace varnu

namespace {

using namespace varnu;
using host::user_space;
using host::user_thread_scope;

constexpr u32 CODE = 0x00400000;  // user code page
constexpr u32 DATA = 0x00500000;  // user data page; the page after it is unmapped
constexpr u32 RO = 0x00502000;    // read-only user page
// A mapped page whose accesses a test makes fault (the model treats an
// unmapped address as a kernel pointer while the limit is lifted).
constexpr u32 FAULTY = 0x00503000;
constexpr u32 P = 4096;

// The bytes of the data page: byte i holds 0x80 + i (so a halfword has its
// sign bit set).
u8 data_byte(u32 addr) { return static_cast<u8>(0x80 + (addr & 0x7f)); }

register_frame user_frame(bool store, u32 badvaddr, u32 epc = CODE) {
  register_frame r = {};
  r.c0_status = 0x10 | 0x2;  // user mode, at exception level
  r.c0_cause = (store ? 5u : 4u) << 2;
  r.c0_epc = epc;
  r.c0_badvaddr = badvaddr;
  return r;
}

// Kernel code: the instruction with room around it for the report's
// code dump, and a stack near the top of a 4096-byte page.
alignas(8192) u32 kstack[2048];
u32 ktext[9];

register_frame kernel_frame(u32 insn, bool store, u32 badvaddr) {
  register_frame r = {};
  ktext[4] = insn;
  r.c0_status = 0x10000003;
  r.c0_cause = (store ? 5u : 4u) << 2;
  r.c0_epc = static_cast<u32>(reinterpret_cast<unsigned long>(&ktext[4]));
  r.c0_badvaddr = badvaddr;
  r.regs[29] = static_cast<u32>(reinterpret_cast<unsigned long>(kstack + 1024 - 2));
  return r;
}

std::string log_text() {
  std::string s;
  for (const host::printk_record &rec : host::printk_log()) s += rec.text;
  return s;
}

class Unaligned : public testing::Test {
 protected:
  user_space us;
  user_thread_scope *scope = nullptr;
  cpu_info saved_cpu;
  unsigned long saved_flags;

  void SetUp() override {
    us.map(CODE, P);
    us.map(DATA, P);
    us.map(RO, P, host::user_read);
    us.map(FAULTY, P);
    scope = new user_thread_scope(us);
    saved_cpu = cpu_data[0];
    saved_flags = current_thread_info()->flags;
    fresh();
  }
  // The state every case starts from.
  void fresh() {
    for (u32 a = DATA; a < DATA + P; a++) {
      u8 b = data_byte(a);
      us.poke(a, &b, 1);
    }
    signals.clear();
    files.clear();
    fail_file_at = -1;
    fp_saves = fp_restores = 0;
    cpu_data[0].option_bits = CPU_OPT_4KEX | CPU_OPT_LLSC;  // no FPU
    current_thread_info()->flags = saved_flags | 1UL << TIF_FIXADE;
    current_thread_info()->user_thread_pointer = 0x2aaa0000;
    unaligned_action = UNALIGNED_ACTION_QUIET;
    unaligned_instructions = 0;
    atomic_set(&zzr_unaligned_fp_count, 0);
    atomic_set(&zzr_rdhwr_count, 0);
    fpufake::reset();
    host::printk_clear();
  }
  void TearDown() override {
    delete scope;
    cpu_data[0] = saved_cpu;
    current_thread_info()->flags = saved_flags;
    current_thread_info()->user_thread_pointer = 0;
    unaligned_action = UNALIGNED_ACTION_QUIET;
    host::set_exception_table(nullptr, 0);
  }
  void code(u32 insn, u32 at = CODE) { us.poke(at, &insn, 4); }
  u32 mem(u32 addr, unsigned n) {
    u32 v = 0;
    us.peek(addr, &v, n);
    return v;
  }
  // What a load of n bytes at addr finds in the data page.
  static u32 expect_le(u32 addr, unsigned n) {
    u32 v = 0;
    for (unsigned i = n; i-- > 0;) v = v << 8 | data_byte(addr + i);
    return v;
  }
};

// ---- The integer forms ---------------------------------------------------------

enum class where { unaligned, unmapped, kernel, kernel_aligned, read_only };
enum class expect { emulated, sigbus, sigsegv };

struct form_case {
  const char *what;
  u32 insn;       // rt: $2 for loads, $5 for stores
  bool store;
  unsigned size;
  bool sign;
  where at;
  expect result;
};

u32 address_of(where w) {
  switch (w) {
    case where::unaligned: return DATA + 0x21;
    case where::unmapped: return DATA + P - 1;  // the last bytes are past the page
    case where::kernel: return 0x80001001;
    case where::kernel_aligned: return 0x80001000;
    case where::read_only: return RO + 3;
  }
  return 0;
}

constexpr u32 LH = 0x84820001, LHU = 0x94820001, LW = 0x8c820001, SH = 0xa4850001, SW = 0xac850001;

constexpr form_case form_cases[] = {
    {"lh", LH, false, 2, true, where::unaligned, expect::emulated},
    {"lhu", LHU, false, 2, false, where::unaligned, expect::emulated},
    {"lw", LW, false, 4, false, where::unaligned, expect::emulated},
    {"sh", SH, true, 2, false, where::unaligned, expect::emulated},
    {"sw", SW, true, 4, false, where::unaligned, expect::emulated},
    {"lh across into an unmapped page", LH, false, 2, true, where::unmapped, expect::sigsegv},
    {"lhu across into an unmapped page", LHU, false, 2, false, where::unmapped, expect::sigsegv},
    {"lw across into an unmapped page", LW, false, 4, false, where::unmapped, expect::sigsegv},
    {"sh across into an unmapped page", SH, true, 2, false, where::unmapped, expect::sigsegv},
    {"sw across into an unmapped page", SW, true, 4, false, where::unmapped, expect::sigsegv},
    {"sw to a read-only page", SW, true, 4, false, where::read_only, expect::sigsegv},
    {"lh of a kernel address", LH, false, 2, true, where::kernel, expect::sigbus},
    {"lhu of a kernel address", LHU, false, 2, false, where::kernel, expect::sigbus},
    {"lw of a kernel address", LW, false, 4, false, where::kernel, expect::sigbus},
    {"sh to a kernel address", SH, true, 2, false, where::kernel, expect::sigbus},
    {"sw to a kernel address", SW, true, 4, false, where::kernel, expect::sigbus},
    {"lw of an aligned kernel address", LW, false, 4, false, where::kernel_aligned, expect::sigbus},
    {"sh to an aligned kernel address", SH, true, 2, false, where::kernel_aligned, expect::sigbus},
};

TEST_F(Unaligned, UserFormsAtEachKindOfAddress) {
  for (const form_case &c : form_cases) {
    SCOPED_TRACE(c.what);
    fresh();
    code(c.insn);
    const u32 addr = address_of(c.at);
    register_frame r = user_frame(c.store, addr);
    r.regs[2] = 0x66666666;
    r.regs[5] = 0xa1b2c3d4;
    r.regs[31] = 0x1234;
    do_ade(&r);
    EXPECT_EQ(r.regs[31], 0x1234u);
    if (c.result == expect::emulated) {
      EXPECT_TRUE(signals.empty());
      EXPECT_EQ(r.c0_epc, CODE + 4);
      EXPECT_EQ(unaligned_instructions, 1u);
      if (c.store) {
        EXPECT_EQ(mem(addr, c.size), c.size == 2 ? 0xc3d4u : 0xa1b2c3d4u);
        EXPECT_EQ(mem(addr + c.size, 1), data_byte(addr + c.size));  // nothing beyond
      } else {
        u32 want = expect_le(addr, c.size);
        if (c.sign) want = static_cast<u32>(static_cast<s32>(static_cast<s16>(want)));
        EXPECT_EQ(r.regs[2], want);
      }
    } else {
      ASSERT_EQ(signals.size(), 1u);
      EXPECT_EQ(signals[0].si_signo, c.result == expect::sigbus ? SIGBUS : SIGSEGV);
      EXPECT_EQ(signals[0].si_code, 0);  // a plain signal from the kernel
      EXPECT_EQ(r.c0_epc, CODE);         // on the faulting instruction
      EXPECT_EQ(r.regs[2], 0x66666666u); // a load changes nothing
      EXPECT_EQ(unaligned_instructions, 0u);
    }
  }
}

// Loads into register 0 leave it 0; the sign extension of a halfword
// without its sign bit.
TEST_F(Unaligned, RegisterZeroAndPositiveHalfwords) {
  code(0x8c800001);  // lw $0, 1($4)
  register_frame r = user_frame(false, DATA + 1);
  do_ade(&r);
  EXPECT_EQ(r.regs[0], 0u);
  EXPECT_EQ(r.c0_epc, CODE + 4);

  const u16 h = 0x7ffe;
  us.poke(DATA + 0x41, &h, 2);
  code(LH);
  r = user_frame(false, DATA + 0x41);
  do_ade(&r);
  EXPECT_EQ(r.regs[2], 0x00007ffeu);
}

// ---- The forms that are never emulated, and other instructions ------------------

struct refused_case {
  const char *what;
  u32 insn;
  int sig;
};

TEST_F(Unaligned, RefusedFormsAndOtherInstructions) {
  const refused_case cases[] = {
      {"ll", 0xc0820001, SIGBUS}, {"sc", 0xe0820001, SIGBUS},   {"lwl", 0x88820001, SIGBUS},
      {"lb", 0x80820001, SIGBUS}, {"addiu", 0x24820001, SIGILL},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.what);
    signals.clear();
    code(c.insn);
    register_frame r = user_frame(false, DATA + 1);
    r.regs[2] = 0x66666666;
    do_ade(&r);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].si_signo, c.sig);
    EXPECT_EQ(r.c0_epc, CODE);
    EXPECT_EQ(r.regs[2], 0x66666666u);
  }
  EXPECT_EQ(unaligned_instructions, 0u);
}

TEST_F(Unaligned, InstructionFetchAndUnreadableInstruction) {
  // The fetch itself failed: BadVAddr is EPC.
  register_frame r = user_frame(false, CODE + 2, CODE + 2);
  do_ade(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGBUS);

  // The instruction cannot be read back: the fault path.
  signals.clear();
  r = user_frame(false, DATA + 1, 0x00600000);
  do_ade(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGSEGV);
  EXPECT_EQ(r.c0_epc, 0x00600000u);
}

// ---- Policy -----------------------------------------------------------------------

TEST_F(Unaligned, PolicyFlagAndAction) {
  code(LW);
  // Without the thread's fix flag: SIGBUS, nothing emulated.
  current_thread_info()->flags &= ~(1UL << TIF_FIXADE);
  register_frame r = user_frame(false, DATA + 1);
  do_ade(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGBUS);
  EXPECT_EQ(r.c0_epc, CODE);
  current_thread_info()->flags |= 1UL << TIF_FIXADE;

  // Action 1: SIGBUS although the flag is set.
  signals.clear();
  unaligned_action = UNALIGNED_ACTION_SIGNAL;
  r = user_frame(false, DATA + 1);
  do_ade(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGBUS);
  EXPECT_EQ(unaligned_instructions, 0u);

  // Action 2: the registers are shown, then the load is emulated.
  signals.clear();
  unaligned_action = UNALIGNED_ACTION_SHOW;
  r = user_frame(false, DATA + 1);
  do_ade(&r);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(r.regs[2], expect_le(DATA + 1, 4));
  EXPECT_EQ(unaligned_instructions, 1u);
  EXPECT_NE(log_text().find("epc   : 00400000"), std::string::npos) << log_text();

  // Action 0 prints nothing.
  host::printk_clear();
  unaligned_action = UNALIGNED_ACTION_QUIET;
  r = user_frame(false, DATA + 1);
  do_ade(&r);
  EXPECT_TRUE(log_text().empty());
  EXPECT_EQ(unaligned_instructions, 2u);
}

// ---- Delay slots: the branch is emulated ---------------------------------------------

TEST_F(Unaligned, LoadInADelaySlotResumesAtTheBranchTarget) {
  code(0x10000003);         // b CODE + 16
  code(LW, CODE + 4);       // lw $2, 1($4) in its delay slot
  register_frame r = user_frame(false, DATA + 5);
  r.c0_cause |= CAUSEF_BD;
  do_ade(&r);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(r.c0_epc, CODE + 16);
  EXPECT_EQ(r.regs[2], expect_le(DATA + 5, 4));
  EXPECT_EQ(unaligned_instructions, 1u);

  // Not taken: the instruction after the delay slot.
  code(0x14000003);  // bnez $0, CODE + 16
  r = user_frame(false, DATA + 5);
  r.c0_cause |= CAUSEF_BD;
  do_ade(&r);
  EXPECT_EQ(r.c0_epc, CODE + 8);
}

TEST_F(Unaligned, StoreInAJalrDelaySlot) {
  code(0x0320f809);          // jalr $25
  code(0xac9f0001, CODE + 4);  // sw $31, 1($4)
  register_frame r = user_frame(true, DATA + 9);
  r.c0_cause |= CAUSEF_BD;
  r.regs[25] = 0x00401000;
  r.regs[31] = 0x1234;
  do_ade(&r);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(r.c0_epc, 0x00401000u);
  EXPECT_EQ(r.regs[31], CODE + 8);
  // The slot sees the link register the jump wrote.
  EXPECT_EQ(mem(DATA + 9, 4), CODE + 8);

  // A faulting store there: EPC back on the jump, the link undone.
  r = user_frame(true, DATA + P - 2);
  r.c0_cause |= CAUSEF_BD;
  r.regs[25] = 0x00401000;
  r.regs[31] = 0x1234;
  do_ade(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGSEGV);
  EXPECT_EQ(r.c0_epc, CODE);
  EXPECT_EQ(r.regs[31], 0x1234u);
  EXPECT_EQ(unaligned_instructions, 1u);
}

// ---- Kernel mode ---------------------------------------------------------------------------

// Kernel accesses of user addresses (the user-access routines on behalf of
// a program): each form emulated with the address limit lifted, which
// comes back afterwards.
TEST_F(Unaligned, KernelFormsOnUserAddresses) {
  for (const form_case &c : form_cases) {
    if (c.at != where::unaligned) continue;
    SCOPED_TRACE(c.what);
    fresh();
    const u32 addr = address_of(c.at) + 2;
    register_frame r = kernel_frame(c.insn, c.store, addr);
    r.regs[5] = 0xa1b2c3d4;
    const u32 epc = r.c0_epc;
    do_ade(&r);
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(r.c0_epc, epc + 4);
    EXPECT_EQ(current_thread_info()->access_limit, USER_ACCESS_LIMIT);
    EXPECT_EQ(unaligned_instructions, 1u);
    if (c.store) {
      EXPECT_EQ(mem(addr, c.size), c.size == 2 ? 0xc3d4u : 0xa1b2c3d4u);
    } else {
      u32 want = expect_le(addr, c.size);
      if (c.sign) want = static_cast<u32>(static_cast<s32>(static_cast<s16>(want)));
      EXPECT_EQ(r.regs[2], want);
    }
  }
  // An aligned word of a kernel address is no error for kernel code: it
  // is read like any other.
  alignas(4) static u32 kword = 0x600dcafe;
  fresh();
  register_frame r = kernel_frame(LW, false, static_cast<u32>(reinterpret_cast<unsigned long>(&kword)));
  do_ade(&r);
  EXPECT_EQ(r.regs[2], 0x600dcafeu);
}

// A faulting kernel access with a fix-up continues there, without a report.
TEST_F(Unaligned, KernelFaultTakesTheFixup) {
  us.inject_fault(FAULTY, 100);
  register_frame r = kernel_frame(LW, false, FAULTY + 1);
  const extable_entry table[] = {{r.c0_epc, 0x80123450}};
  host::set_exception_table(table, 1);
  do_ade(&r);
  EXPECT_EQ(r.c0_epc, 0x80123450u);
  EXPECT_TRUE(log_text().empty());
  EXPECT_EQ(current_thread_info()->access_limit, USER_ACCESS_LIMIT);
  EXPECT_EQ(unaligned_instructions, 0u);
}

struct kernel_die_case {
  const char *what;
  u32 insn;
  u32 badvaddr;  // 0: the instruction's own address
  const char *head;
};

TEST_F(Unaligned, KernelReports) {
  const kernel_die_case cases[] = {
      {"instruction fetch", LW, 0, "Kernel unaligned instruction access[#"},
      {"fault without a fix-up", LW, FAULTY + 1, "Unhandled kernel unaligned access[#"},
      {"ll", 0xc0820001, DATA + 1, "Unhandled kernel unaligned access[#"},
      {"not a load or store", 0x24820001, DATA + 1, "Unhandled kernel unaligned access or invalid instruction[#"},
  };
  us.inject_fault(FAULTY, 100);
  for (const kernel_die_case &c : cases) {
    SCOPED_TRACE(c.what);
    host::printk_clear();
    register_frame r = kernel_frame(c.insn, false, c.badvaddr);
    if (!c.badvaddr) r.c0_badvaddr = r.c0_epc;
    EXPECT_TRUE(host::catch_halt([&] { do_ade(&r); }));
    EXPECT_NE(log_text().find(c.head), std::string::npos) << log_text();
    EXPECT_EQ(current_thread_info()->access_limit, USER_ACCESS_LIMIT);
  }
  // Action 1: a kernel access is not emulated either.
  host::printk_clear();
  unaligned_action = UNALIGNED_ACTION_SIGNAL;
  register_frame r = kernel_frame(LW, false, DATA + 1);
  EXPECT_TRUE(host::catch_halt([&] { do_ade(&r); }));
  EXPECT_NE(log_text().find("Kernel unaligned instruction access[#"), std::string::npos);
  EXPECT_TRUE(signals.empty());
}

// ---- Coprocessor 2 -------------------------------------------------------------------------

std::vector<unsigned long> cu2_ops;
int cu2_record(notifier *, unsigned long op, void *data) {
  cu2_ops.push_back(op);
  static_cast<register_frame *>(data)->c0_epc += 4;
  return NOTIFY_STOP;
}

TEST_F(Unaligned, CoprocessorTwoFormsGoToTheChain) {
  // The chain cannot drop a notifier: this one stays for the program.
  static notifier n = {cu2_record, nullptr, 10};
  static bool registered = false;
  if (!registered) register_cu2_notifier(&n);
  registered = true;
  cu2_ops.clear();
  const u32 insns[] = {0xc8820001, 0xd8820001, 0xe8820001, 0xf8820001};  // lwc2, ldc2, swc2, sdc2
  for (u32 insn : insns) {
    code(insn);
    register_frame r = user_frame(false, DATA + 1);
    do_ade(&r);
    EXPECT_EQ(r.c0_epc, CODE + 4);
  }
  EXPECT_EQ(cu2_ops, (std::vector<unsigned long>{1, 2, 3, 4}));
  EXPECT_EQ(unaligned_instructions, 4u);
  EXPECT_TRUE(signals.empty());
}

// ---- Floating point ---------------------------------------------------------------------------

struct fp_case {
  const char *what;
  u32 insn;
  bool store;
  unsigned slot;    // the 64-bit slot
  unsigned offset;  // byte offset of the data in it
  unsigned size;
};

constexpr fp_case fp_cases[] = {
    {"lwc1 $f2: the low half of slot 2", 0xc4820001, false, 2, 0, 4},
    {"lwc1 $f3: the high half of slot 2", 0xc4830001, false, 2, 4, 4},
    {"ldc1 $f2: the whole slot", 0xd4820001, false, 2, 0, 8},
    {"swc1 $f3: the high half of slot 2", 0xe4830001, true, 2, 4, 4},
    {"sdc1 $f2", 0xf4820001, true, 2, 0, 8},
    {"lwxc1 $f6, $5($4): the register is fd", 0x4c850180, false, 6, 0, 4},
    {"sdxc1 $f4, $5($4): the register is fs", 0x4c852009, true, 4, 0, 8},
};

TEST_F(Unaligned, FloatingPointForms) {
  const u32 addr = DATA + 0x13;
  for (const fp_case &c : fp_cases) {
    SCOPED_TRACE(c.what);
    fresh();
    fpu_context &ctx = *fpuemu_current_fpu();
    for (unsigned i = 0; i < 32; i++) ctx.fpr[i] = 0x1111111111111111ULL * (i % 15 + 1);
    const fpu_context before = ctx;
    code(c.insn);
    register_frame r = user_frame(c.store, addr);
    do_ade(&r);
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(r.c0_epc, CODE + 4);
    EXPECT_EQ(unaligned_instructions, 1u);
    EXPECT_EQ(atomic_read(&zzr_unaligned_fp_count), 1);
    u8 slot[8];
    std::memcpy(slot, &before.fpr[c.slot], 8);
    if (c.store) {
      for (unsigned i = 0; i < c.size; i++) EXPECT_EQ(mem(addr + i, 1), slot[c.offset + i]) << i;
      EXPECT_EQ(mem(addr + c.size, 1), data_byte(addr + c.size));
      EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    } else {
      for (unsigned i = 0; i < c.size; i++) slot[c.offset + i] = data_byte(addr + i);
      u64 want;
      std::memcpy(&want, slot, 8);
      EXPECT_EQ(ctx.fpr[c.slot], want);
      for (unsigned i = 0; i < 32; i++)
        if (i != c.slot) EXPECT_EQ(ctx.fpr[i], before.fpr[i]) << i;
    }
  }
}

TEST_F(Unaligned, FloatingPointRefusalsAndFaults) {
  fpu_context &ctx = *fpuemu_current_fpu();
  ctx.fpr[2] = 0x0102030405060708ULL;
  // A kernel address: SIGBUS.
  code(0xd4820001);  // ldc1 $f2, 1($4)
  register_frame r = user_frame(false, 0x7ffffffd);
  do_ade(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGBUS);
  // Across into an unmapped page: SIGSEGV, the register unchanged.
  signals.clear();
  r = user_frame(false, DATA + P - 3);
  do_ade(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGSEGV);
  EXPECT_EQ(r.c0_epc, CODE);
  EXPECT_EQ(ctx.fpr[2], 0x0102030405060708ULL);
  // A COP1X word that moves no data.
  signals.clear();
  code(0x4c462020);  // madd.s $f0, $f2, $f4, $f6
  r = user_frame(false, DATA + 1);
  do_ade(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGBUS);
  EXPECT_EQ(unaligned_instructions, 0u);
  EXPECT_EQ(atomic_read(&zzr_unaligned_fp_count), 0);
  // Direct: the errors themselves.
  const u32 sw = 0xe4830001;
  EXPECT_EQ(zzr_unaligned_fp(reinterpret_cast<void *>(0x7ffffffe), &sw, &r), -EINVAL);
  EXPECT_EQ(zzr_unaligned_fp(reinterpret_cast<void *>(RO + 1), &sw, &r), -EFAULT);
  EXPECT_EQ(zzr_unaligned_fp(reinterpret_cast<void *>(DATA + 1), &sw, &r), 0);
}

// A processor with an FPU that the thread owns: the registers go to memory
// before the access and a load brings them back.
TEST_F(Unaligned, FloatingPointWithAnOwnedFpu) {
  cpu_data[0].option_bits |= CPU_OPT_FPU;
  current_thread_info()->flags |= 1UL << TIF_USEDFPU;
  code(0xc4820001);  // lwc1 $f2, 1($4)
  register_frame r = user_frame(false, DATA + 1);
  do_ade(&r);
  EXPECT_EQ(fp_saves, 1);
  EXPECT_EQ(fp_restores, 1);
  code(0xe4830001);  // swc1 $f3, 1($4)
  r = user_frame(true, DATA + 1);
  do_ade(&r);
  EXPECT_EQ(fp_saves, 2);
  EXPECT_EQ(fp_restores, 1);
  current_thread_info()->flags &= ~(1UL << TIF_USEDFPU);
  EXPECT_TRUE(signals.empty());
}

// ---- debugfs ---------------------------------------------------------------------------------

TEST_F(Unaligned, DebugfsFiles) {
  dentry *const saved = mips_debugfs_dir;
  mips_debugfs_dir = nullptr;
  EXPECT_EQ(debugfs_unaligned(), -ENODEV);
  EXPECT_TRUE(files.empty());

  static char dir;
  mips_debugfs_dir = reinterpret_cast<dentry *>(&dir);
  files.reserve(4);
  EXPECT_EQ(debugfs_unaligned(), 0);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "unaligned_instructions");
  EXPECT_EQ(files[0].mode, 0444);
  EXPECT_EQ(files[0].value, &unaligned_instructions);
  EXPECT_EQ(files[1].name, "unaligned_action");
  EXPECT_EQ(files[1].mode, 0644);
  EXPECT_EQ(files[1].value, &unaligned_action);
  for (const made_file &f : files) EXPECT_EQ(f.parent, mips_debugfs_dir);

  for (int n : {0, 1}) {
    files.clear();
    fail_file_at = n;
    EXPECT_EQ(debugfs_unaligned(), -ENOMEM) << n;
  }
  mips_debugfs_dir = saved;
}

// ---- The platform's opcode simulation --------------------------------------------------------

struct opcode_case {
  const char *what;
  u32 insn;
  unsigned rt;
  int result;
  u32 want;  // rt afterwards
  int rdhwr_count;
};

TEST_F(Unaligned, OpcodeSimulation) {
  host::cp0_set(0, 15, 0, 0x0002a044);
  const opcode_case cases[] = {
      {"rdhwr $3, $29", 0x7c03e83b, 3, 0, 0x2aaa0000, 1},
      {"the same with major opcode 59", 0xec03e83b, 3, 0, 0x2aaa0000, 1},
      {"rdhwr $3, $2: not this simulator's", 0x7c03103b, 3, -1, 0x66666666, 0},
      {"rdhwr $0, $29: register 0 stays 0", 0x7c00e83b, 0, 0, 0, 1},
      {"mfc0 $7, $15: PRId", 0x40077800, 7, 0, 0x0002a044, 0},
      {"mfc0 $7, $15, 1: another select", 0x40077801, 7, -1, 0x66666666, 0},
      {"mfc0 $7, $12", 0x40076000, 7, -1, 0x66666666, 0},
      {"addiu", 0x24820001, 2, -1, 0x66666666, 0},
  };
  for (const opcode_case &c : cases) {
    SCOPED_TRACE(c.what);
    atomic_set(&zzr_rdhwr_count, 0);
    register_frame r = user_frame(false, 0);
    for (u32 &reg : r.regs) reg = 0x66666666;
    r.regs[0] = 0;
    EXPECT_EQ(zzr_simulate_opcode(&r, c.insn), c.result);
    EXPECT_EQ(r.regs[c.rt], c.want);
    EXPECT_EQ(atomic_read(&zzr_rdhwr_count), c.rdhwr_count);
  }
}

// The reserved-instruction handler asks the simulation first: RDHWR 29 is
// counted and EPC moves past it.
TEST_F(Unaligned, ReservedInstructionHandlerUsesTheSimulation) {
  code(0x7c03e83b);
  register_frame r = user_frame(false, 0);
  r.c0_cause = 10 << 2;
  do_ri(&r);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(r.regs[3], 0x2aaa0000u);
  EXPECT_EQ(r.c0_epc, CODE + 4);
  EXPECT_EQ(atomic_read(&zzr_rdhwr_count), 1);
}

}  // namespace
