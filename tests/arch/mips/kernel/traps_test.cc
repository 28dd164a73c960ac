// The trap handlers on the host port: the signals that user traps give,
// the emulation of RDHWR and of load-linked/store-conditional, the FPU
// first-use path, the floating-point signal codes, and the oops report
// (its exact text, its counter, and how it ends).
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

// The C library's name for a member of its own signal information.
#include "host/signal_undefs.h"

#include <mips/cpu-info.h>
#include <mips/cpu-probe.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/signal.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <mips/vazudav_hw.h>
#include <varnu/irq.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>

// This test program's signal delivery: every forced signal is recorded.
namespace {
std::vector<varnu::siginfo> signals;
}
namespace varnu {
int force_sig_info(int sig, siginfo *info, task_struct *) {
  // force_sig passes no record: kept as a plain signal (code 0).
  siginfo plain{};
  plain.si_signo = sig;
  signals.push_back(is_si_special(info) ? plain : *info);
  return 0;
}
// The reports here come from the boot thread, which has no task record to
// end: the task's end stops the simulated processor instead, so that the
// report itself can be checked.
void do_exit(long) { zzr_halt(); }
}  // namespace varnu

namespace {

using namespace varnu;
using host::user_space;
using host::user_thread_scope;

constexpr u32 CODE = 0x00400000;  // user code page
constexpr u32 DATA = 0x00500000;  // user data page
constexpr u32 RO = 0x00501000;    // read-only user page
constexpr u32 P = 4096;

register_frame user_frame(u32 exccode, u32 epc = CODE) {
  register_frame r = {};
  r.c0_status = 0x10 | 0x2;  // user mode, at exception level
  r.c0_cause = exccode << 2;
  r.c0_epc = epc;
  return r;
}

class Traps : public testing::Test {
 protected:
  user_space us;
  user_thread_scope *scope = nullptr;
  cpu_info saved_cpu;

  void SetUp() override {
    us.map(CODE, P);
    us.map(DATA, P);
    us.map(RO, P, host::user_read);
    scope = new user_thread_scope(us);
    signals.clear();
    saved_cpu = cpu_data[0];
    cpu_data[0].option_bits = CPU_OPT_4KEX | CPU_OPT_DIVEC | CPU_OPT_LLSC | CPU_OPT_MCHECK | CPU_OPT_RIXI;
    cpu_data[0].dcache_desc.line_bytes = 64;
    cpu_data[0].icache_desc.line_bytes = 32;
    current_thread_info()->user_thread_pointer = 0x2aaa0000;
  }
  void TearDown() override {
    delete scope;
    cpu_data[0] = saved_cpu;
    current_thread_info()->user_thread_pointer = 0;
  }
  void code(u32 insn, u32 at = CODE) { us.poke(at, &insn, 4); }
  u32 word(u32 addr) {
    u32 v;
    us.peek(addr, &v, 4);
    return v;
  }
};

// ---- Breaks and traps from user code ----------------------------------------

struct trap_case {
  const char *what;
  u32 insn;
  u32 exccode;  // 9 break, 13 trap
  int sig;
  int si_code;  // 0: a plain signal
  bool addr;    // si_addr is the faulting instruction
};

constexpr trap_case trap_cases[] = {
    {"break 7 (divide by zero)", 0x0007000d, 9, SIGFPE, varnu::FPE_INTDIV, true},
    {"break 6 (overflow)", 0x0006000d, 9, SIGFPE, varnu::FPE_INTOVF, true},
    {"break 12 (bug marker)", 0x000c000d, 9, SIGTRAP, 0, false},
    {"break 0x0,0x7: the code in the low ten bits", 0x000001cd, 9, SIGFPE, varnu::FPE_INTDIV, true},
    {"break 1: the field reads 1024", 0x0001000d, 9, SIGTRAP, varnu::TRAP_BRKPT, false},
    {"break", 0x0000000d, 9, SIGTRAP, varnu::TRAP_BRKPT, false},
    {"teq 7", 0x000001f4, 13, SIGFPE, varnu::FPE_INTDIV, true},
    {"teq 6", 0x000001b4, 13, SIGFPE, varnu::FPE_INTOVF, true},
    {"teq without a code", 0x00000034, 13, SIGTRAP, 0, false},
    {"teqi: the immediate forms carry no code", 0x040c0000, 13, SIGTRAP, 0, false},
    {"tge 12", 0x00000330, 13, SIGTRAP, 0, false},
};

TEST_F(Traps, UserBreaksAndTrapsGiveTheirSignals) {
  for (const trap_case &c : trap_cases) {
    SCOPED_TRACE(c.what);
    signals.clear();
    code(c.insn);
    register_frame r = user_frame(c.exccode);
    if (c.exccode == 9)
      do_bp(&r);
    else
      do_tr(&r);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].si_signo, c.sig);
    EXPECT_EQ(signals[0].si_code, c.si_code);
    if (c.addr) EXPECT_EQ(signals[0].si_addr, CODE);
    EXPECT_EQ(r.c0_epc, CODE);  // the handler does not move past a trap
    EXPECT_EQ(trap_last_trap_code(nullptr), c.exccode);
  }
}

TEST_F(Traps, BreakInADelaySlotIsReadFromTheSlot) {
  code(0x0007000d, CODE + 4);
  register_frame r = user_frame(9);
  r.c0_cause |= CAUSEF_BD;
  do_bp(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_code, varnu::FPE_INTDIV);
}

TEST_F(Traps, UnreadableBreakGivesSigsegv) {
  register_frame r = user_frame(9, 0x00600000);  // unmapped
  do_bp(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGSEGV);
}

TEST_F(Traps, UserOverflowGivesFpeIntovf) {
  register_frame r = user_frame(12);
  do_ov(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGFPE);
  EXPECT_EQ(signals[0].si_code, varnu::FPE_INTOVF);
  EXPECT_EQ(signals[0].si_addr, CODE);
}

// A die-chain notifier that claims the trap stops the handling.
int claim(notifier *, unsigned long val, void *) { return val == 3 ? NOTIFY_STOP : NOTIFY_DONE; }

TEST_F(Traps, ANotifierCanClaimATrap) {
  notifier n = {claim, nullptr, 0};
  register_die_notifier(&n);
  code(0x0007000d);
  register_frame r = user_frame(9);
  do_bp(&r);
  unregister_die_notifier(&n);
  EXPECT_TRUE(signals.empty());
}

// ---- Reserved instructions: RDHWR, SYNC, the rest ------------------------------------

struct rdhwr_case {
  const char *what;
  u32 insn;
  unsigned rt;
  u32 want;
};

TEST_F(Traps, RdhwrEmulation) {
  host::cp0_on_read(9, 0, [](unsigned, u32) -> u32 { return 0x11223344; });
  const rdhwr_case cases[] = {
      {"rdhwr $3, $29: the user thread pointer", 0x7c03e83b, 3, 0x2aaa0000},
      {"rdhwr $4, $29: into another register", 0x7c04e83b, 4, 0x2aaa0000},
      {"rdhwr $7, $0: the CPU number", 0x7c07003b, 7, 0},
      {"rdhwr $8, $1: the smaller cache line", 0x7c08083b, 8, 32},
      {"rdhwr $5, $2: the counter", 0x7c05103b, 5, 0x11223344},
      {"rdhwr $9, $3: its resolution", 0x7c09183b, 9, 2},
      {"rdhwr $6, $4: no such register, skipped", 0x7c06203b, 6, 0x66666666},
  };
  for (const rdhwr_case &c : cases) {
    SCOPED_TRACE(c.what);
    signals.clear();
    code(c.insn);
    register_frame r = user_frame(10);
    r.regs[c.rt] = 0x66666666;
    r.regs[31] = 0x1234;
    do_ri(&r);
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(r.regs[c.rt], c.want);
    EXPECT_EQ(r.c0_epc, CODE + 4);
    EXPECT_EQ(r.regs[31], 0x1234u);
  }
}

TEST_F(Traps, SyncIsSkippedAndOtherInstructionsGiveSigill) {
  code(0x0000000f);
  register_frame r = user_frame(10);
  do_ri(&r);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(r.c0_epc, CODE + 4);

  code(0xec000000);
  r = user_frame(10);
  r.regs[31] = 0x5678;
  do_ri(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGILL);
  EXPECT_EQ(r.c0_epc, CODE);  // EPC and r31 back as they were
  EXPECT_EQ(r.regs[31], 0x5678u);
}

// ---- Load-linked / store-conditional emulation ---------------------------------------------

// Instruction words: ll/sc rt, offset(base) with base $4.
constexpr u32 ll(unsigned rt, s16 off) { return 0xc0000000u | 4u << 21 | rt << 16 | static_cast<u16>(off); }
constexpr u32 sc(unsigned rt, s16 off) { return 0xe0000000u | 4u << 21 | rt << 16 | static_cast<u16>(off); }

struct llsc_step {
  u32 insn;
  u32 base;
  u32 rt_in;      // the value of rt before (the value to store for SC)
  int result;     // simulate_llsc's result
  u32 rt_out;     // rt after (when result is 0)
  int task;       // the task that runs the step (1 or 2), 3: a context switch before it
};

struct llsc_case {
  const char *what;
  llsc_step steps[3];
  int n;
  u32 word_after;  // the word at DATA + 8 after the steps
};

constexpr u32 WORD = DATA + 8;  // holds 0x5555aaaa before each case

constexpr llsc_case llsc_cases[] = {
    {"LL reads the word", {{ll(2, 8), DATA, 0, 0, 0x5555aaaa, 1}}, 1, 0x5555aaaa},
    {"LL then SC by the same task stores and succeeds",
     {{ll(2, 8), DATA, 0, 0, 0x5555aaaa, 1}, {sc(3, 8), DATA, 77, 0, 1, 1}}, 2, 77},
    {"negative offset", {{ll(2, -4), WORD + 4, 0, 0, 0x5555aaaa, 1}, {sc(3, -4), WORD + 4, 78, 0, 1, 1}}, 2, 78},
    {"SC without LL fails and stores nothing", {{sc(3, 8), DATA, 79, 0, 0, 1}}, 1, 0x5555aaaa},
    {"LL by another task breaks the link",
     {{ll(2, 8), DATA, 0, 0, 0x5555aaaa, 1}, {ll(2, 8), DATA, 0, 0, 0x5555aaaa, 2}, {sc(3, 8), DATA, 80, 0, 0, 2}},
     3,
     0x5555aaaa},
    {"the first task's SC fails after the other's LL",
     {{ll(2, 8), DATA, 0, 0, 0x5555aaaa, 1}, {ll(2, 8), DATA, 0, 0, 0x5555aaaa, 2}, {sc(3, 8), DATA, 81, 0, 0, 1}},
     3,
     0x5555aaaa},
    {"a context switch clears the link",
     {{ll(2, 8), DATA, 0, 0, 0x5555aaaa, 1}, {sc(3, 8), DATA, 82, 0, 0, 3}}, 2, 0x5555aaaa},
    {"unaligned LL", {{ll(2, 9), DATA, 0, SIGBUS, 0, 1}}, 1, 0x5555aaaa},
    {"unaligned SC, even without a link", {{sc(3, 10), DATA, 83, SIGBUS, 0, 1}}, 1, 0x5555aaaa},
    {"LL of an unmapped word", {{ll(2, 0), 0x00600000, 0, SIGSEGV, 0, 1}}, 1, 0x5555aaaa},
    {"LL of a kernel address from a user task", {{ll(2, 0), 0x80001000, 0, SIGSEGV, 0, 1}}, 1, 0x5555aaaa},
    {"SC to a read-only word", {{ll(2, 0), RO, 0, 0, 0, 1}, {sc(3, 0), RO, 84, SIGSEGV, 0, 1}}, 2, 0x5555aaaa},
    {"not LL or SC", {{0x00000000, DATA, 0, -1, 0, 1}}, 1, 0x5555aaaa},
};

TEST_F(Traps, LoadLinkedStoreConditionalEmulation) {
  task_struct *const tasks[2] = {reinterpret_cast<task_struct *>(0x1000), reinterpret_cast<task_struct *>(0x2000)};
  task_struct *saved = current_thread_info()->task;
  for (const llsc_case &c : llsc_cases) {
    SCOPED_TRACE(c.what);
    const u32 init = 0x5555aaaa;
    us.poke(WORD, &init, 4);
    ll_bit = 0;
    ll_task = nullptr;
    for (int i = 0; i < c.n; i++) {
      const llsc_step &s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.task == 3) {
        ll_bit = 0;  // what the context switch does
        current_thread_info()->task = tasks[0];
      } else {
        current_thread_info()->task = tasks[s.task - 1];
      }
      register_frame r = user_frame(10);
      r.regs[4] = s.base;
      const unsigned rt = (s.insn >> 16) & 31;
      r.regs[rt] = s.rt_in;
      EXPECT_EQ(simulate_llsc(&r, s.insn), s.result);
      if (s.result == 0) EXPECT_EQ(r.regs[rt], s.rt_out);
    }
    EXPECT_EQ(word(WORD), c.word_after);
  }
  current_thread_info()->task = saved;
  ll_bit = 0;
  ll_task = nullptr;
}

// ---- Floating point ------------------------------------------------------------------------

struct fcr31_case {
  u32 bits;
  int si_code;
};

TEST_F(Traps, FcsrCauseToSignalCode) {
  const fcr31_case cases[] = {
      {0x00010000, varnu::FPE_FLTINV}, {0x00008000, varnu::FPE_FLTDIV}, {0x00004000, varnu::FPE_FLTOVF}, {0x00002000, varnu::FPE_FLTUND},
      {0x00001000, varnu::FPE_FLTRES}, {0x00009000, varnu::FPE_FLTDIV},  // divide-by-zero and inexact: divide first
      {0x0001f000, varnu::FPE_FLTINV}, {0, 0},
  };
  for (const fcr31_case &c : cases) {
    signals.clear();
    force_fcr31_sig(c.bits, reinterpret_cast<void *>(0x1234), nullptr);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].si_signo, SIGFPE);
    EXPECT_EQ(signals[0].si_code, c.si_code) << std::hex << c.bits;
    EXPECT_EQ(signals[0].si_addr, 0x1234u);
  }
  EXPECT_EQ(fcr31_cause_mask(0x00000f80), 0x3f000u);  // every enable: every cause, unimplemented too
  EXPECT_EQ(fcr31_cause_mask(0x00000400), 0x28000u);  // divide-by-zero enabled
}

TEST_F(Traps, EmulatorOutcomeAsSignals) {
  EXPECT_EQ(process_fpemu_return(0, nullptr, 0), 0);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(process_fpemu_return(SIGBUS, reinterpret_cast<void *>(0x77), 0), 1);
  EXPECT_EQ(process_fpemu_return(SIGSEGV, reinterpret_cast<void *>(0x88), 0), 1);
  EXPECT_EQ(process_fpemu_return(SIGILL, nullptr, 0), 1);
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0].si_code, varnu::BUS_ADRERR);
  EXPECT_EQ(signals[0].si_addr, 0x77u);
  EXPECT_EQ(signals[1].si_code, varnu::SEGV_MAPERR);  // no mapping holds 0x88
  EXPECT_EQ(signals[2].si_signo, SIGILL);
}

// An FPU instruction of a task that never used floating point, on a CPU
// without an FPU: its registers start as 0x7ff800007ff80000 and the
// instruction is emulated.
TEST_F(Traps, FirstFloatingPointUseWithoutAnFpu) {
  fpufake::reset();
  fpufake::Task *t = fpufake::new_task(fpufake::g->mm.get());
  fpufake::switch_to(t);
  fpufake::map(CODE, P);
  const u32 insns[] = {0x46241000, 0x24420001};  // add.d $f0, $f2, $f4; addiu $2, $2, 1
  fpufake::poke_code(CODE, insns, 2);
  for (u64 &f : t->fpu.fpr) f = 0x1111111111111111ULL;
  register_frame r = user_frame(11);
  r.c0_cause |= 1u << 28;  // coprocessor 1
  do_cpu(&r);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(t->fpu.fpr[2], 0x7ff800007ff80000ULL);
  EXPECT_EQ(t->fpu.fpr[4], 0x7ff800007ff80000ULL);
  EXPECT_EQ(t->fpu.fpr[0] & 0x7ff0000000000000ULL, 0x7ff0000000000000ULL);  // a NaN
  EXPECT_EQ(r.c0_epc, CODE + 4);
}

// Coprocessor 3 on a CPU without an FPU and without COP1X: SIGILL.
TEST_F(Traps, CoprocessorThreeGivesSigill) {
  cpu_data[0].isa_bits = CPU_ISA_M32R1;
  register_frame r = user_frame(11);
  r.c0_cause |= 3u << 28;
  do_cpu(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGILL);
}

// Coprocessor 0 from user mode: emulated load-linked only without LL/SC
// in hardware, SIGILL otherwise, with EPC back on the instruction.
TEST_F(Traps, CoprocessorZeroFromUserMode) {
  code(0x40026000);  // mfc0 $2, $12
  register_frame r = user_frame(11);
  do_cpu(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGILL);
  EXPECT_EQ(r.c0_epc, CODE);

  cpu_data[0].option_bits &= ~CPU_OPT_LLSC;
  signals.clear();
  const u32 init = 0x5555aaaa;
  us.poke(WORD, &init, 4);
  code(ll(2, 8));
  r = user_frame(11);
  r.regs[4] = DATA;
  do_cpu(&r);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(r.regs[2], 0x5555aaaau);
  EXPECT_EQ(r.c0_epc, CODE + 4);
  ll_bit = 0;
  ll_task = nullptr;
}

// ---- Bus errors -------------------------------------------------------------------------------

int be_answer;
int be_fixup_arg;
int be_hook(register_frame *, int is_fixup) {
  be_fixup_arg = is_fixup;
  return be_answer;
}

TEST_F(Traps, BusErrors) {
  // User mode: the alert line, then SIGBUS.
  host::printk_clear();
  register_frame r = user_frame(7);
  r.c0_cause |= 4;
  r.regs[31] = 0xabcd;
  do_be(&r);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].si_signo, SIGBUS);
  ASSERT_FALSE(host::printk_log().empty());
  EXPECT_EQ(host::printk_log()[0].level, 1);
  EXPECT_EQ(host::printk_log()[0].text, "Data bus error, epc == 00400000, ra == 0000abcd\n");

  // The platform hook decides: discard.
  signals.clear();
  board_be_handler = be_hook;
  be_answer = MIPS_BE_DISCARD;
  r = user_frame(6);
  do_be(&r);
  board_be_handler = nullptr;
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(be_fixup_arg, 0);
}

// ---- The oops report ------------------------------------------------------------------------------

std::string log_text() {
  std::string s;
  for (const host::printk_record &rec : host::printk_log()) s += rec.text;
  return s;
}

alignas(8192) u32 kstack[2048];
const u32 code_words[] = {0x27bdfff8, 0xafbe0004, 0x03a0f025, 0xec000000, 0x8c850008,
                          0x8c83000c, 0x8c990000, 0x24a50001, 0x24630001};

register_frame kernel_frame() {
  register_frame r = {};
  for (unsigned n = 0; n < 32; n++) r.regs[n] = 0x11111111u * (n % 16) + n;
  r.regs[0] = 0xdeadbeef;  // whatever the slot holds, register 0 shows 0
  // 12 bytes below a 4096-byte boundary: three stack words.
  u32 *sp = kstack + 1024 - 3;
  sp[0] = 0xaaaa0001;
  sp[1] = 0xaaaa0002;
  sp[2] = 0xaaaa0003;
  r.regs[29] = static_cast<u32>(reinterpret_cast<unsigned long>(sp));
  r.hi = 0x00000002;
  r.lo = 0x8f5c2900;
  r.c0_status = 0x10000403;
  r.c0_cause = 0x00800028;
  r.c0_epc = static_cast<u32>(reinterpret_cast<unsigned long>(&code_words[3]));
  r.c0_badvaddr = 0x12345678;
  return r;
}

class Oops : public Traps {
 protected:
  void SetUp() override {
    Traps::SetUp();
    __cpu_name[0] = "Zuzireru BMIPS4380";
    host::cp0_set(0, 15, 0, 0x0002a044);
    host::printk_clear();
    die_counter = 0;
    console_printk[0] = 7;
  }
};

// The register lines as the report prints them: four registers a line,
// register 0 as 00000000, registers 26 and 27 blank.
std::string register_lines(const register_frame &r) {
  std::string s;
  char buf[32];
  for (int i = 0; i < 32; i++) {
    if (i % 4 == 0) {
      ::snprintf(buf, sizeof buf, "$%2d   :", i);
      s += buf;
    }
    if (i == 26 || i == 27)
      s += "         ";
    else {
      ::snprintf(buf, sizeof buf, " %08x", i ? r.regs[i] : 0u);
      s += buf;
    }
    if (i % 4 == 3) s += "\n";
  }
  return s;
}

std::string kernel_printf(const char *fmt, const void *p) {
  char buf[64];
  scnprintf(buf, sizeof buf, fmt, p);
  return buf;
}

TEST_F(Oops, ReportInTheFieldOrder) {
  register_frame r = kernel_frame();
  const register_frame before = r;
  delete scope;  // a kernel thread: the report's reads may name any address
  scope = nullptr;
  EXPECT_TRUE(host::catch_halt([&] { die("Reserved instruction in kernel code", &r); }));

  const void *epc = reinterpret_cast<const void *>(static_cast<unsigned long>(before.c0_epc));
  const void *ra = reinterpret_cast<const void *>(static_cast<unsigned long>(before.regs[31]));
  char line[96];
  std::string want = "Reserved instruction in kernel code[#1]:\n";
  const std::string text = log_text();
  // The process and build line (kernel services) comes next; then the
  // registers.
  const size_t regs_at = text.find("$ 0   :");
  ASSERT_NE(regs_at, std::string::npos) << text;
  EXPECT_EQ(text.compare(0, want.size(), want), 0) << text;
  const std::string process_line = "CPU: 0 PID: 0 Comm: swapper/0 ";
  EXPECT_EQ(text.compare(want.size(), process_line.size(), process_line), 0) << text;
  want = register_lines(before);
  want += "Hi    : 00000002\nLo    : 8f5c2900\n";
  ::snprintf(line, sizeof line, "epc   : %08x ", before.c0_epc);
  want += line + kernel_printf("%pS", epc) + "\n";
  ::snprintf(line, sizeof line, "ra    : %08x ", before.regs[31]);
  want += line + kernel_printf("%pS", ra) + "\n";
  want += "Status: 10000403\tKERNEL EXL IE \n";
  want += "Cause : 00800028 (ExcCode 0a)\n";
  want += "PrId  : 0002a044 (Zuzireru BMIPS4380)\n";
  want += "Modules linked in:\n";
  want += "Process swapper/0 (pid: 0, threadinfo=" + kernel_printf("%p", current_thread_info()) +
          ", task=" + kernel_printf("%p", current_thread_info()->task) + ", tls=2aaa0000)\n";
  want += "Stack : aaaa0001 aaaa0002 aaaa0003\n";
  // No word on the stack is kernel text here: the raw trace lists none.
  want += "Call Trace:\n\n";
  want += "Code: 27bdfff8  afbe0004  03a0f025 <ec000000> 8c850008  8c83000c  8c990000  24a50001  24630001 \n";
  want += "\n";
  EXPECT_EQ(text.compare(regs_at, want.size(), want), 0) << "got:\n" << text.substr(regs_at) << "want:\n" << want;
  EXPECT_EQ(text.find("BadVA"), std::string::npos);  // only for the TLB and address-error codes
}

TEST_F(Oops, CounterAndBadVaddr) {
  register_frame r = kernel_frame();
  r.c0_cause = 0x00800008;  // TLB load (code 2): BadVA shown
  delete scope;
  scope = nullptr;
  EXPECT_TRUE(host::catch_halt([&] { die("Oops", &r); }));
  // The report makes the console verbose (a panic's capture would restore
  // the level, so this is checked on a report that ends the task).
  EXPECT_EQ(console_printk[0], 15);
  EXPECT_TRUE(host::catch_halt([&] { die("Kernel bug detected", &r); }));
  const std::string text = log_text();
  EXPECT_NE(text.find("Oops[#1]:\n"), std::string::npos);
  EXPECT_NE(text.find("Kernel bug detected[#2]:\n"), std::string::npos);
  EXPECT_NE(text.find("Cause : 00800008 (ExcCode 02)\nBadVA : 12345678\n"), std::string::npos);
}

TEST_F(Oops, KernelTrapsDie) {
  delete scope;
  scope = nullptr;
  struct kcase {
    u32 insn;
    u32 exccode;
    const char *head;
  } cases[] = {
      {0x000c000d, 9, "Kernel bug detected[#"},
      {0x0007000d, 9, "Break instruction in kernel code[#"},
      {0x0000000d, 9, "Break instruction in kernel code[#"},
      {0x000001f4, 13, "Trap instruction in kernel code[#"},
      {0xec000000, 10, "Reserved instruction in kernel code[#"},
  };
  for (const kcase &c : cases) {
    host::printk_clear();
    register_frame r = kernel_frame();
    static u32 text[9];  // the code dump reads around the instruction
    text[3] = c.insn;
    r.c0_epc = static_cast<u32>(reinterpret_cast<unsigned long>(&text[3]));
    r.c0_cause = 0x00800000 | c.exccode << 2;
    EXPECT_TRUE(host::catch_halt([&] {
      if (c.exccode == 9) do_bp(&r);
      else if (c.exccode == 13) do_tr(&r);
      else do_ri(&r);
    })) << c.head;
    EXPECT_NE(log_text().find(c.head), std::string::npos) << c.head << "\n" << log_text();
  }
  EXPECT_TRUE(signals.empty());
}

TEST_F(Oops, InInterruptContextPanics) {
  register_frame r = kernel_frame();
  delete scope;
  scope = nullptr;
  current_thread_info()->preempt_count += HARDIRQ_OFFSET;
  auto p = host::catch_panic([&] { die("Oops", &r); });
  current_thread_info()->preempt_count -= HARDIRQ_OFFSET;
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "Fatal exception in interrupt");
  EXPECT_NE(log_text().find("Oops[#1]:\n"), std::string::npos);  // the report comes first
}

TEST_F(Oops, PanicOnOops) {
  register_frame r = kernel_frame();
  delete scope;
  scope = nullptr;
  panic_on_oops = 1;
  auto p = host::catch_panic([&] { die("Oops", &r); });
  panic_on_oops = 0;
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "Fatal exception");
}

TEST_F(Oops, StackDumpOfFortyWordsAndACodeDumpAtAnUnmappedEpc) {
  // A user frame: the stack and code are read as user memory.
  register_frame r = user_frame(10);
  r.regs[29] = DATA + 4;
  for (u32 i = 0; i < 64; i++) us.poke(DATA + 4 * i, &i, 4);
  r.c0_epc = 0x00700000;  // unmapped
  show_registers(&r);
  const std::string text = log_text();
  EXPECT_NE(text.find("Stack : 00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008\n"
                      "        00000009 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" 00000028\n        ...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Code: (Bad address in epc)\n"), std::string::npos) << text;
}

TEST_F(Oops, StackDumpEndsAtAPageBoundaryOrAnUnreadableWord) {
  register_frame r = user_frame(10);
  r.regs[29] = DATA + P - 8;  // two words up to the page boundary
  show_stacktrace(nullptr, &r);
  EXPECT_NE(log_text().find("Stack : 00000000 00000000\n"), std::string::npos) << log_text();
  host::printk_clear();
  r.regs[29] = 0x00600000 - 4;  // unmapped
  show_stacktrace(nullptr, &r);
  EXPECT_NE(log_text().find("Stack : (Bad stack address)\n"), std::string::npos) << log_text();
}

TEST_F(Oops, ReportingStubLines) {
  trap_report_got(0, 0x80001234);
  trap_report_got(1, 0x80001234);
  trap_report_got(2, 0x80001234);
  EXPECT_EQ(log_text(), "Got watch at 80001234\nGot mcheck at 80001234\nGot reserved at 80001234\n");
  for (const host::printk_record &rec : host::printk_log()) EXPECT_EQ(rec.level, -1);
}

TEST_F(Oops, ReservedExceptionPanics) {
  register_frame r = kernel_frame();
  r.c0_cause = 17 << 2;
  delete scope;
  scope = nullptr;
  auto p = host::catch_panic([&] { do_reserved(&r); });
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "Caught reserved exception 17 - should not happen.");
  EXPECT_NE(log_text().find("PrId  : 0002a044"), std::string::npos);
  EXPECT_EQ(log_text().find("Process "), std::string::npos);  // only the register dump
}

}  // namespace
