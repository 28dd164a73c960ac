// Thread creation, program start, the FPU lose rule, the floating-point
// mode switch and the stack unwinder, on the host port: the records a new
// thread starts from, the prologue analysis over encoded instructions (the
// encodings were made with mipsel-linux-gnu-as), and the unwinder over a
// fake kernel text and stack, with the symbol table and the kernel-text
// test answered by this program.
#include <cstring>
#include <memory>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/signal_undefs.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/wait_undefs.h"

#include <mips/cpu-info.h>
#include <mips/fpu.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/thread_cpu_state.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/mm_struct.h>
#include <varnu/sched.h>
#include <varnu/smp.h>

using namespace varnu;

// The call-function message, taken by the test's second CPU.
namespace varnu {
bool ipi_pending[NR_CPUS];
int ipis_sent;
void arch_send_call_function_single_ipi(int cpu) {
  ipis_sent++;
  ipi_pending[cpu] = true;
}
void arch_send_call_function_ipi_mask(const cpumask *mask) {
  for_each_cpu(c, mask) arch_send_call_function_single_ipi(static_cast<int>(c));
}
}  // namespace varnu

namespace {

// Instruction words (mipsel-linux-gnu-as).
constexpr u32 ADDIU_SP_M32 = 0x27bdffe0;  // addiu sp, sp, -32
constexpr u32 SW_RA_28 = 0xafbf001c;      // sw ra, 28(sp)
constexpr u32 SW_FP_24 = 0xafbe0018;      // sw s8, 24(sp)
constexpr u32 JR_RA = 0x03e00008;         // jr ra
constexpr u32 JAL_0 = 0x0c000000;         // jal 0
constexpr u32 JALR_T9 = 0x0320f809;       // jalr t9
constexpr u32 MOVE_FP_SP = 0x03a0f021;    // move s8, sp
constexpr u32 DADDIU_SP_M48 = 0x67bdffd0;  // daddiu sp, sp, -48
constexpr u32 SD_RA_40 = 0xffbf0028;      // sd ra, 40(sp)
constexpr u32 LW_RA_28 = 0x8fbf001c;      // lw ra, 28(sp)
constexpr u32 NOP = 0;

// A fake kernel text: a nested function, a leaf, and a caller.
u32 text[64];
constexpr unsigned NESTED = 0, NESTED_LEN = 8, LEAF = 16, LEAF_LEN = 4, CALLER = 32, CALLER_LEN = 8;

unsigned long at(unsigned word) { return reinterpret_cast<unsigned long>(&text[word]); }

struct fake_function {
  unsigned start, len;
};
constexpr fake_function functions[] = {{NESTED, NESTED_LEN}, {LEAF, LEAF_LEN}, {CALLER, CALLER_LEN}};

}  // namespace

// This program's answers for the symbol table and the kernel-text test.
namespace varnu {
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *size, unsigned long *offset) {
  for (const fake_function &f : functions) {
    if (addr >= at(f.start) && addr < at(f.start + f.len)) {
      *size = 4 * f.len;
      *offset = addr - at(f.start);
      return true;
    }
  }
  return false;
}
unsigned long kallsyms_lookup_name(const char *) { return 0; }
int __kernel_text_address(unsigned long addr);
int __kernel_text_address(unsigned long addr) { return addr >= at(0) && addr < at(64); }
}  // namespace varnu

namespace {

// A kernel stack with its record at the base (the host's record type).
union stack_area {
  thread_stack_head head;
  unsigned long words[8192 / sizeof(unsigned long)];
};
alignas(8192) stack_area parent_stack, child_stack, other_stack;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cpu = cpu_data[0];
    memset(&parent, 0, sizeof(parent));
    memset(&child, 0, sizeof(child));
    memset(&parent_stack, 0, sizeof(parent_stack));
    memset(&child_stack, 0, sizeof(child_stack));
    parent.stack = &parent_stack;
    parent_stack.head.task = &parent;
    child.stack = &child_stack;
    child_stack.head.task = &child;
    // Each its own thread group until a test joins them.
    for (task_struct *t : {&parent, &child}) {
      t->group_leader = t;
      list_init(&t->thread_group);
    }
    saved_task = host::boot_head(0)->task;
    host::boot_head(0)->task = &parent;
  }
  void TearDown() override {
    host::boot_head(0)->task = saved_task;
    cpu_data[0] = saved_cpu;
  }
  register_frame *parent_frame() { return task_pt_regs(&parent); }

  cpu_info saved_cpu;
  task_struct *saved_task;
  task_struct parent, child;
};

TEST_F(ProcessTest, UserFrameSitsBelowTheUnusedTopOfTheStack) {
  EXPECT_EQ(reinterpret_cast<unsigned long>(task_pt_regs(&child)),
            reinterpret_cast<unsigned long>(&child_stack) + 8192 - 32 - sizeof(register_frame));
}

TEST_F(ProcessTest, KernelThreadStartsWithAZeroedFrameAndExl) {
  write_c0_status((read_c0_status() & ST0_IE) | ST0_CU0 | ST0_CU1 | 0x40000000UL | 0xff00);
  memset(task_pt_regs(&child), 0xa5, sizeof(register_frame));
  child.flags = PF_KTHREAD;
  child_stack.head.access_limit = USER_ACCESS_LIMIT;
  EXPECT_EQ(copy_thread(0, 0x80001234, 0x5678, &child), 0);
  const register_frame *f = task_pt_regs(&child);
  for (u32 r : f->regs) EXPECT_EQ(r, 0u);
  EXPECT_EQ(f->c0_epc, 0u);
  EXPECT_EQ(child.thread.cp0_status & 0x60000000UL, 0u);  // no CU1, CU2
  EXPECT_EQ(child.thread.cp0_status & ST0_CU0, ST0_CU0);
  EXPECT_EQ(f->c0_status, child.thread.cp0_status | ST0_EXL);
  EXPECT_EQ(child.thread.reg16, 0x80001234u);
  EXPECT_EQ(child.thread.reg17, 0x5678u);
  EXPECT_EQ(child.thread.reg29, reinterpret_cast<unsigned long>(f));
  EXPECT_EQ(child.thread.reg31, reinterpret_cast<unsigned long>(&ret_from_kernel_thread));
  EXPECT_EQ(child_stack.head.access_limit, KERNEL_ACCESS_LIMIT);
  write_c0_status(read_c0_status() & ~(ST0_CU1 | 0x40000000UL));
}

// A forked child: fork returns 0 without error, sp is the parent's unless a
// new stack is given, no FPU access is inherited, TLS comes from a3 with
// CLONE_SETTLS.
struct fork_case {
  const char *name;
  unsigned long clone_flags, usp;
  u32 want_sp, want_tp;
};
constexpr fork_case fork_cases[] = {
    {"fork", 0, 0, 0x7fff1000, 0},
    {"new stack", 0, 0x7ffe0000, 0x7ffe0000, 0},
    {"settls", 0x00080000, 0, 0x7fff1000, 0xc0ffee},
};

TEST_F(ProcessTest, ForkedChildReturnsZeroWithoutTheFpu) {
  for (const fork_case &c : fork_cases) {
    SCOPED_TRACE(c.name);
    register_frame *pf = parent_frame();
    for (int i = 0; i < 32; i++) pf->regs[i] = 0x100 + static_cast<u32>(i);
    pf->regs[29] = 0x7fff1000;
    pf->regs[7] = 0xc0ffee;
    pf->regs[2] = 4120;  // clone
    pf->c0_status = 0x20000000 | 0x10 | 0x3;  // CU1, user mode, EXL, IE
    pf->c0_epc = 0x400100;
    child.flags = 0;
    child_stack.head.flags = 1u << TIF_USEDFPU | 1u << TIF_USEDMSA | 1u << TIF_MSA_CTX_LIVE | 1u << TIF_SIGPENDING;
    child_stack.head.user_thread_pointer = 0;
    atomic_set(&child.thread.emul_frame, 3);
    EXPECT_EQ(copy_thread(c.clone_flags, c.usp, 0, &child), 0);
    const register_frame *f = task_pt_regs(&child);
    EXPECT_EQ(f->regs[2], 0u);
    EXPECT_EQ(f->regs[7], 0u);
    EXPECT_EQ(f->regs[29], c.want_sp);
    EXPECT_EQ(f->regs[4], 0x104u);
    EXPECT_EQ(f->c0_epc, 0x400100u);
    EXPECT_EQ(f->c0_status, 0x10u | 0x3u);
    EXPECT_EQ(child_stack.head.flags, 1u << TIF_SIGPENDING);
    EXPECT_EQ(child_stack.head.access_limit, USER_ACCESS_LIMIT);
    EXPECT_EQ(child_stack.head.user_thread_pointer, c.want_tp);
    EXPECT_EQ(atomic_read(&child.thread.emul_frame), static_cast<int>(0x80000000u));
    EXPECT_EQ(child.thread.reg31, reinterpret_cast<unsigned long>(&ret_from_fork));
    EXPECT_EQ(child.thread.reg29, reinterpret_cast<unsigned long>(f));
    // A child that never ran waits at ret_from_fork.
    child.state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(get_wchan(&child), reinterpret_cast<unsigned long>(&ret_from_fork));
  }
}

TEST_F(ProcessTest, ProgramStartResetsTheUserContext) {
  register_frame *f = parent_frame();
  f->c0_status = 0x10000000 | 0x20000000 | 0x04000000 | 0x08 | 0xff00 | 0x3;  // CU0, CU1, FR, KSU=1
  parent.flags = PF_USED_MATH;
  host::boot_head(0)->flags = 1u << TIF_MSA_CTX_LIVE | 1u << TIF_USEDFPU;
  atomic_set(&parent.thread.emul_frame, 5);
  start_thread(f, 0x400200, 0x7fff8000);
  EXPECT_EQ(f->c0_status, 0x10u | 0xff00u | 0x3u);
  EXPECT_EQ(f->c0_epc, 0x400200u);
  EXPECT_EQ(f->regs[29], 0x7fff8000u);
  EXPECT_EQ(parent.flags & PF_USED_MATH, 0u);
  EXPECT_EQ(host::boot_head(0)->flags, 0u);
  EXPECT_EQ(atomic_read(&parent.thread.emul_frame), static_cast<int>(0x80000000u));
  host::boot_head(0)->flags = 0;
}

TEST_F(ProcessTest, OrphanedFpuIsReportedAndSwitchedOff) {
  write_c0_status(read_c0_status() | ST0_CU1);
  parent_frame()->c0_status = 0x20000010;
  host::boot_head(0)->flags = 1u << TIF_USEDFPU;  // no FPU on this processor: not an owner
  lose_fpu(1);
  EXPECT_EQ(read_c0_status() & ST0_CU1, 0u);
  EXPECT_EQ(parent_frame()->c0_status, 0x10u);
  EXPECT_EQ(host::boot_head(0)->flags, 0u);
  auto texts = host::take_warning_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Orphaned FPU left enabled"), std::string::npos);
  host::take_warnings();
  // Without CU1 there is nothing to report.
  lose_fpu(1);
  EXPECT_TRUE(host::take_warning_texts().empty());
}

// The FP mode requests: (FPU present, FIR F64, FRE option, release 6),
// value -> result.
struct fp_mode_case {
  const char *name;
  bool fpu, f64, fre, r6;
  unsigned value;
  int result;
  int mode_after;
};
constexpr fp_mode_case fp_mode_cases[] = {
    {"unknown bit", false, false, false, false, 4, -EOPNOTSUPP, 0},
    {"FR without F64", true, false, false, false, 1, -EOPNOTSUPP, 0},
    {"FR+FRE without F64", true, false, true, false, 3, -EOPNOTSUPP, 0},
    {"FRE without the option", true, true, false, false, 3, -EOPNOTSUPP, 0},
    {"FR=0 on release 6", true, true, true, true, 0, -EOPNOTSUPP, 0},
    {"FR on an FPU with F64", true, true, false, false, 1, 0, 1},
    {"FR+FRE", true, true, true, false, 3, 0, 3},
    {"FR=0", true, false, false, false, 0, 0, 0},
    {"no FPU: FR accepted", false, false, false, false, 1, 0, 1},
};

TEST_F(ProcessTest, FpModeRequests) {
  for (const fp_mode_case &c : fp_mode_cases) {
    SCOPED_TRACE(c.name);
    cpu_data[0].option_bits = (c.fpu ? CPU_OPT_FPU : 0) | (c.fre ? CPU_OPT_FRE : 0);
    cpu_data[0].fpu_ident = c.f64 ? 1u << 22 : 0;
    cpu_data[0].isa_bits = c.r6 ? static_cast<s32>(CPU_ISA_M32R6) : static_cast<s32>(CPU_ISA_M32R1);
    child_stack.head.flags = 1u << TIF_32BIT_FPREGS;  // FR=0, the default
    EXPECT_EQ(mips_set_process_fp_mode(&child, c.value), c.result);
    EXPECT_EQ(mips_get_process_fp_mode(&child), c.mode_after);
  }
}

// A mode switch of a two-thread process: the caller on CPU 0, its other
// thread running on CPU 1 with live FP registers.  The other thread gives
// up the FPU in the cross-CPU call, sees the switching flag set while it
// runs (its Coprocessor Unusable handler would wait), and follows the mode.
TEST_F(ProcessTest, FpModeSwitchOfATwoThreadGroup) {
  struct other_cpu {
    task_struct t{};
    bool stop = false, flag_seen = false;
  };
  const cpu_info saved_cpu1 = cpu_data[1];
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    host::boot_head(0)->task = &parent;
    const cpumask saved_online = __cpu_online_mask;
    smp_reset_for_test();
    call_function_init();
    ipis_sent = 0;
    ipi_pending[0] = ipi_pending[1] = false;
    cpu_data[0].option_bits = cpu_data[1].option_bits = 0;  // no FPU: the emulator's registers
    local_irq_enable();

    static mm_struct mm;
    memset(&mm, 0, sizeof(mm));
    atomic_set(&mm.mm_users, 2);
    auto holder = std::make_unique<other_cpu>();
    other_cpu &o = *holder;
    memset(&other_stack, 0, sizeof(other_stack));
    o.t.stack = &other_stack;
    other_stack.head.task = &o.t;
    other_stack.head.cpu = 1;
    parent.mm = o.t.mm = &mm;
    o.t.group_leader = &parent;
    list_add_tail(&o.t.thread_group, &parent.thread_group);
    parent_stack.head.flags = 1u << TIF_32BIT_FPREGS;
    host::boot_head(0)->flags = 1u << TIF_32BIT_FPREGS;
    other_stack.head.flags = (1u << TIF_32BIT_FPREGS) | (1u << TIF_USEDFPU);
    task_pt_regs(&o.t)->c0_status = ST0_CU1 | 0x10;
    __cpu_online_mask = cpumask{{3}};

    m.start_cpu(1, &other_stack.head, [](void *p) {
      auto *c = static_cast<other_cpu *>(p);
      while (!READ_ONCE(c->stop)) {
        if (READ_ONCE(ipi_pending[1])) {
          ipi_pending[1] = false;
          c->flag_seen |= trap_fp_mode_switch_in_progress(&c->t);
          local_irq_disable();
          generic_smp_call_function_single_interrupt();
          local_irq_enable();
        }
        host::yield();
      }
    }, &o);

    EXPECT_FALSE(trap_fp_mode_switch_in_progress(&o.t));
    ASSERT_EQ(mips_set_process_fp_mode(&parent, PR_FP_MODE_FR), 0) << seed;
    EXPECT_EQ(ipis_sent, 1);
    EXPECT_TRUE(o.flag_seen) << seed;
    EXPECT_FALSE(trap_fp_mode_switch_in_progress(&o.t));
    EXPECT_EQ(atomic_read(&mm.context.fp_mode_switch), 0);
    // The other thread lost its live registers and follows the mode.
    EXPECT_EQ(other_stack.head.flags, 0u) << seed;
    EXPECT_EQ(task_pt_regs(&o.t)->c0_status & ST0_CU1, 0u);
    EXPECT_EQ(mips_get_process_fp_mode(&o.t), int(PR_FP_MODE_FR));
    EXPECT_EQ(mips_get_process_fp_mode(&parent), int(PR_FP_MODE_FR));

    // Back to FR=0 with FRE, asked for the other thread: the whole group.
    o.flag_seen = false;
    ASSERT_EQ(mips_set_process_fp_mode(&o.t, PR_FP_MODE_FRE), 0);
    EXPECT_TRUE(o.flag_seen);
    EXPECT_EQ(mips_get_process_fp_mode(&o.t), int(PR_FP_MODE_FRE));
    EXPECT_EQ(mips_get_process_fp_mode(&parent), int(PR_FP_MODE_FRE));

    // A lone thread of the address space: no call goes out.
    list_del_init(&o.t.thread_group);
    atomic_set(&mm.mm_users, 1);
    ipis_sent = 0;
    EXPECT_EQ(mips_set_process_fp_mode(&parent, PR_FP_MODE_FR), 0);
    EXPECT_EQ(ipis_sent, 0);
    EXPECT_EQ(mips_get_process_fp_mode(&o.t), int(PR_FP_MODE_FRE));  // no longer in the group

    WRITE_ONCE(o.stop, true);
    while (!host::cpu_halted(1)) host::yield_to(1);
    __cpu_online_mask = saved_online;
    parent.mm = nullptr;
  }
  cpu_data[1] = saved_cpu1;
}

// Prologue analysis: result, frame size, return slot.
struct frame_case {
  const char *name;
  u32 words[6];
  unsigned len;   // words
  unsigned size;  // bytes to analyse
  int result, frame_size, return_slot;
};
constexpr frame_case frame_cases[] = {
    {"nested", {ADDIU_SP_M32, SW_RA_28, SW_FP_24, JR_RA}, 4, 16, 0, 32, 7},
    {"leaf", {MOVE_FP_SP, JR_RA}, 2, 8, 1, 0, -1},
    {"call before the save", {ADDIU_SP_M32, JAL_0, SW_RA_28}, 3, 12, 1, 32, -1},
    {"jalr before the save", {ADDIU_SP_M32, JALR_T9, SW_RA_28}, 3, 12, 1, 32, -1},
    {"save before the frame", {SW_RA_28, ADDIU_SP_M32, NOP}, 3, 12, 1, 32, -1},
    {"64-bit forms", {DADDIU_SP_M48, SD_RA_40}, 2, 8, 0, 48, 10},
    {"size ends the scan", {ADDIU_SP_M32, NOP, SW_RA_28}, 3, 8, 1, 32, -1},
    {"a load of ra is no save", {ADDIU_SP_M32, LW_RA_28}, 2, 8, 1, 32, -1},
};

TEST(FrameAnalysis, PrologueTable) {
  for (const frame_case &c : frame_cases) {
    SCOPED_TRACE(c.name);
    frame_analysis info = {reinterpret_cast<unsigned long>(c.words), c.size, 99, 99};
    EXPECT_EQ(get_frame_info(&info), c.result);
    EXPECT_EQ(info.frame_size, c.frame_size);
    EXPECT_EQ(info.return_slot, c.return_slot);
  }
  frame_analysis none = {0, 16, 5, 5};
  EXPECT_EQ(get_frame_info(&none), -1);
  EXPECT_EQ(none.return_slot, -1);
  EXPECT_EQ(none.frame_size, 0);
}

// The unwinder over the fake text and a fake stack.
class UnwindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(text, 0, sizeof(text));
    const u32 nested[] = {ADDIU_SP_M32, SW_RA_28, SW_FP_24, MOVE_FP_SP, NOP, NOP, JR_RA, NOP};
    memcpy(&text[NESTED], nested, sizeof(nested));
    const u32 leaf[] = {MOVE_FP_SP, NOP, JR_RA, NOP};
    memcpy(&text[LEAF], leaf, sizeof(leaf));
    memset(&other_stack, 0, sizeof(other_stack));
    base = reinterpret_cast<unsigned long>(&other_stack);
  }
  unsigned long &word(unsigned long addr) { return *reinterpret_cast<unsigned long *>(addr); }
  unsigned long base = 0;
};

struct unwind_case {
  const char *name;
  unsigned long sp_offset;  // from the stack base
  int pc_word;              // in text; -1: ret_from_irq, -2: not text
  int ra_word;              // -1: 0
  int want_pc_word;         // -1: 0
  long want_sp_delta;
  bool ra_cleared;
};
constexpr unwind_case unwind_cases[] = {
    {"nested: the saved ra", 4000, NESTED + 5, -1, CALLER + 3, 32, true},
    {"leaf: ra", 4000, LEAF + 2, CALLER + 4, CALLER + 4, 0, true},
    {"leaf: ra equal to pc", 4000, LEAF + 2, LEAF + 2, -1, 0, true},
    {"first instruction: the old ra", 4000, NESTED, CALLER + 5, CALLER + 5, 0, true},
    {"no function", 4000, 60, CALLER, -1, 0, false},
    {"sp below the stack", 0, NESTED + 5, -1, -1, 0, false},
    {"frame beyond the stack", 8192 - 32 - 16, NESTED + 5, -1, -1, 0, false},
};

TEST_F(UnwindTest, FramesTable) {
  for (const unwind_case &c : unwind_cases) {
    SCOPED_TRACE(c.name);
    unsigned long sp = c.sp_offset ? base + c.sp_offset : base - 64;
    if (c.sp_offset && c.sp_offset + 32 <= 8192 - 32) word(sp + 28) = at(CALLER + 3);
    unsigned long ra = c.ra_word >= 0 ? at(static_cast<unsigned>(c.ra_word)) : 0;
    const unsigned long sp0 = sp, ra0 = ra;
    const unsigned long pc = unwind_stack_by_address(base, &sp, at(static_cast<unsigned>(c.pc_word)), &ra);
    EXPECT_EQ(pc, c.want_pc_word >= 0 ? at(static_cast<unsigned>(c.want_pc_word)) : 0UL);
    if (c.want_pc_word >= 0) EXPECT_EQ(sp, sp0 + static_cast<unsigned long>(c.want_sp_delta));
    if (c.ra_cleared) EXPECT_EQ(ra, 0UL);
    else EXPECT_EQ(ra, ra0);
  }
  unsigned long sp = base + 100, ra = 0;
  EXPECT_EQ(unwind_stack_by_address(0, &sp, at(NESTED + 5), &ra), 0UL);
}

TEST_F(UnwindTest, ExceptionFrames) {
  struct {
    const char *name;
    unsigned long sp_offset;
    u32 status;
    bool epc_in_text;
    bool followed;
  } cases[] = {
      {"kernel mode", 2000, 0x10000003, true, true},
      {"user mode", 2000, 0x10, true, false},
      {"epc not text", 2000, 0x10000003, false, false},
      {"frame beyond the stack", 8192 - 32 - 100, 0x10000003, true, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned long pcs : {reinterpret_cast<unsigned long>(&ret_from_irq),
                              reinterpret_cast<unsigned long>(&ret_from_exception)}) {
      unsigned long sp = base + c.sp_offset;
      register_frame *f = reinterpret_cast<register_frame *>(sp);
      if (c.sp_offset + sizeof(register_frame) <= 8192 - 32) {
        memset(f, 0, sizeof(*f));
        f->c0_status = c.status;
        f->c0_epc = static_cast<u32>(c.epc_in_text ? at(NESTED + 4) : 0x1234);
        f->regs[29] = static_cast<u32>(base + 3000);
        f->regs[31] = static_cast<u32>(at(CALLER + 1));
      }
      unsigned long ra = 0;
      const unsigned long pc = unwind_stack_by_address(base, &sp, pcs, &ra);
      if (c.followed) {
        EXPECT_EQ(pc, at(NESTED + 4));
        EXPECT_EQ(sp, base + 3000);
        EXPECT_EQ(ra, at(CALLER + 1));
      } else {
        EXPECT_EQ(pc, 0UL);
      }
    }
  }
}

TEST_F(UnwindTest, WaitChannelIsZeroForRunningAndCurrentTasks) {
  task_struct t{};
  t.stack = &other_stack;
  EXPECT_EQ(get_wchan(nullptr), 0UL);
  t.state = TASK_RUNNING;
  EXPECT_EQ(get_wchan(&t), 0UL);
  t.state = TASK_INTERRUPTIBLE;
  t.stack = nullptr;
  EXPECT_EQ(get_wchan(&t), 0UL);
}

}  // namespace
