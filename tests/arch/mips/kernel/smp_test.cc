// The two-thread platform's CPU operations on the host port: the
// register-22 set-up and CPU numbering for either boot thread, the cold
// start and warm restart of CPU 1, messages over the shared
// software-interrupt bits, taking CPU 1 offline (its level-2 lines move to
// CPU 0), the topology maps, and the TLB flushes' local-path decisions.
#include <functional>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/mmio.h"
#include "host/standins.h"

#include <mips/cpu-info.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/register_frame.h>
#include <mips/smp-ops.h>
#include <mips/smp.h>
#include <mips/thread_info.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>
#include <mips/vazudav.h>
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>
#include <varnu/mm_struct.h>
#include <varnu/sched.h>
#include <varnu/smp.h>

namespace varnu {

// The platform's call-function message, as the processor port sends it.
void arch_send_call_function_single_ipi(int cpu) { bmips43xx_send_ipi_single(cpu, IPI_CALL_FUNCTION); }
// Sends the call-function bit to each CPU in mask through the platform's mask sender, so calls to
// several CPUs use the same message bit as single-CPU calls.
void arch_send_call_function_ipi_mask(const cpumask *mask) { bmips43xx_send_ipi_mask(mask, IPI_CALL_FUNCTION); }

}  // namespace varnu

namespace {

using namespace varnu;

// Planted in CP0 register 22 select 6 on both CPUs; the core window is mapped 0x30000 above it,
// and reloc() reads thread words at offsets 0 and 0x8000 of that window.
constexpr u32 CORE_BLOCK = 0x1ff00000;

// Holds the global masks, the enable flag and the board hook as they were before each test, and
// register banks that back the MMIO windows the platform code reaches.
struct SmpBmips : ::testing::Test {
  // These copies are taken when the fixture is built, before SetUp changes the globals, so
  // TearDown can put the originals back.
  cpumask saved_online = __cpu_online_mask, saved_possible = __cpu_possible_mask,
          saved_present = __cpu_present_mask;
  int saved_enabled = bmips_smp_enabled;
  void (*saved_ebase_hook)() = board_ebase_setup;
  // 0x10000 bytes, so both thread words, at 0 and 0x8000, fall inside the bank.
  host::register_bank core{0x10000};
  host::register_bank bank_a{0x30}, bank_b{0x30}, misc{0x20}, pinmux{4};
  // Created in SetUp after register 22/6 is set, and released along with the fixture.
  std::unique_ptr<host::mmio_window> core_win, a_win, b_win, misc_win, pinmux_win;

  void SetUp() override {
    smp_ops_reset_for_test();
    smp_reset_for_test();
    call_function_init();
    irq_reset_for_test();
    host::printk_clear();
    // Both CPUs get the same base, so code reading register 22/6 on either thread finds the same
    // core block.
    for (unsigned c = 0; c < 2; c++) host::cp0_set(c, 22, 6, CORE_BLOCK);
    core_win = std::make_unique<host::mmio_window>(CORE_BLOCK + 0x30000, 0x10000, &core);
    a_win = std::make_unique<host::mmio_window>(ZZR_L2_BANK_A, 0x30, &bank_a);
    b_win = std::make_unique<host::mmio_window>(ZZR_L2_BANK_B, 0x30, &bank_b);
    misc_win = std::make_unique<host::mmio_window>(0x10411000, 0x20, &misc);
    pinmux_win = std::make_unique<host::mmio_window>(0x10406600, 4, &pinmux);
    // With no board hook set, smp_setup installs the platform's own hook; tests that need a board
    // hook set one themselves.
    board_ebase_setup = nullptr;
    bmips_smp_enabled = 1;
    register_smp_ops(&bmips43xx_smp_ops);
    // Only CPU 0 is online by default; tests that message or offline CPU 1 set the mask to 3.
    __cpu_online_mask = cpumask{{1}};
  }
  void TearDown() override {
    __cpu_online_mask = saved_online;
    __cpu_possible_mask = saved_possible;
    __cpu_present_mask = saved_present;
    bmips_smp_enabled = saved_enabled;
    board_ebase_setup = saved_ebase_hook;
    smp_ops_reset_for_test();
    irq_reset_for_test();  // frees the domains the interrupt set-up made
    // Clears the software-interrupt bits (0x300) a test may leave in Cause, since later tests
    // check those bits starting from zero.
    write_c0_cause(0);
  }
  // Thread 0 reads offset 0; any nonzero thread reads offset 0x8000.
  u32 reloc(int thread) { return core.reg(thread ? 0x8000 : 0x0); }
};

// Runs fn on CPU 1 with interrupts off (as hard-interrupt or hot-plug
// code runs there) and waits for it.
void on_cpu1(host::machine &m, const std::function<void()> &fn) {
  // Static because the lambda given to start_cpu has no captures; it reaches fn through job. Since
  // head and job are shared, only one on_cpu1 call can run at a time.
  static thread_stack_head head;
  head = thread_stack_head{};
  // CPU 1's stack head says cpu 1, so the code under test sees itself running on CPU 1.
  head.cpu = 1;
  static const std::function<void()> *job;
  job = &fn;
  m.start_cpu(1, &head, [](void *) {
    // Interrupts go off before fn runs, as they are in hard-interrupt and hot-plug code.
    local_irq_disable();
    (*job)();
  }, nullptr);
  while (!host::cpu_halted(1)) host::yield_to(1);
}

// ---- Set-up for each boot thread ----------------------------------------------

struct setup_case {
  u32 boot_thread;
  int enabled;
  u32 routing;            // 22/1 under 0xf8018000
  unsigned long possible;  // logical CPUs
  int thread_of_cpu1;      // -1: no CPU 1
};
// Each boot thread is tried with SMP on and off. With SMP off only CPU 0 exists (possible mask 1);
// when booting on thread 1, CPU 1 is thread 0.
constexpr setup_case setup_cases[] = {
    {0, 1, 0x10018000, 3, 1},
    {1, 1, 0xe8018000, 3, 0},
    {0, 0, 0x10018000, 1, -1},
    {1, 0, 0xe8018000, 1, -1},
};

// A fresh one-CPU machine for each case, with register 22 preset so that only setup's changes
// differ from the preset values.
TEST_F(SmpBmips, SetupRoutesLinesAndNumbersCpusForTheBootThread) {
  for (const setup_case &c : setup_cases) {
    SCOPED_TRACE(testing::Message() << "boot thread " << c.boot_thread << " enabled " << c.enabled);
    host::machine m(1);
    host::cp0_set(0, 22, 6, CORE_BLOCK);
    // The boot thread number goes in bit 31 of 22/3.
    host::cp0_set(0, 22, 3, c.boot_thread << 31);
    host::cp0_set(0, 22, 2, 0x31);
    host::cp0_set(0, 22, 1, 0x07fe7fff);  // every bit outside the routing mask set
    host::cp0_set(0, 22, 0, 0);
    bmips_smp_enabled = c.enabled;
    board_ebase_setup = nullptr;
    mp_ops->smp_setup();
    EXPECT_EQ(host::cp0_get(0, 22, 2), 0x01u);
    EXPECT_EQ(host::cp0_get(0, 22, 0) & 0x30000u, 0x30000u);
    // Setup ORs in the routing bits: for boot thread 0, 0x07fe7fff | 0x10018000 = 0x17ffffff; for
    // thread 1, 0x07fe7fff | 0xe8018000 = 0xefffffff.
    EXPECT_EQ(host::cp0_get(0, 22, 1), 0x07fe7fffu | c.routing);
    EXPECT_EQ(max_cpus, c.enabled ? 2u : 1u);
    EXPECT_EQ(__cpu_possible_mask.bits[0], c.possible);
    EXPECT_EQ(__cpu_present_mask.bits[0], c.possible);
    // Logical CPU 0 is always the boot thread, and the number map is its inverse.
    EXPECT_EQ(cpu_logical_map(0), static_cast<int>(c.boot_thread));
    EXPECT_EQ(cpu_number_map(static_cast<int>(c.boot_thread)), 0);
    if (c.thread_of_cpu1 >= 0) {
      EXPECT_EQ(cpu_logical_map(1), c.thread_of_cpu1);
      EXPECT_EQ(cpu_number_map(c.thread_of_cpu1), 1);
    }
    // With no board hook set beforehand, setup installs bmips_ebase_setup.
    EXPECT_EQ(board_ebase_setup, &bmips_ebase_setup);
  }
}

TEST_F(SmpBmips, SetupKeepsABoardExceptionBaseHook) {
  host::machine m(1);
  host::cp0_set(0, 22, 6, CORE_BLOCK);
  // Static so the lambda below needs no capture and converts to a plain function pointer.
  static bool called;
  board_ebase_setup = [] { called = true; };
  mp_ops->smp_setup();
  // Only checks that setup did not replace the board's hook.
  EXPECT_NE(board_ebase_setup, &bmips_ebase_setup);
}

TEST_F(SmpBmips, ExceptionBaseHookPointsThread0AtTheCachedVector) {
  host::machine m(1);
  host::cp0_set(0, 22, 6, CORE_BLOCK);
  bmips_ebase_setup();
  // Thread 0's word gets 0x80080800, thread 1's stays 0, and ebase becomes 0x80000400.
  EXPECT_EQ(reloc(0), 0x80080800u);
  EXPECT_EQ(reloc(1), 0u);
  EXPECT_EQ(ebase, 0x80000400UL);
  EXPECT_EQ(board_nmi_handler_setup, &bmips_nmi_handler_setup);
}

TEST_F(SmpBmips, SecondRegistrationWarnsAndReplaces) {
  register_smp_ops(&bmips5000_smp_ops);
  EXPECT_TRUE(host::printk_contains("Overriding previously set SMP ops"));
  // The warning is logged at level 4.
  EXPECT_EQ(host::printk_log().back().level, 4);
  EXPECT_EQ(mp_ops, &bmips5000_smp_ops);
}

// ---- Cold start and warm restart --------------------------------------------------

struct alignas(THREAD_SIZE) idle_area {
  // With alignas(THREAD_SIZE) on the struct, the stack starts on a thread-size boundary; the task
  // follows it.
  unsigned char stack[THREAD_SIZE];
  task_struct task;
};

TEST_F(SmpBmips, ColdStartReleasesThread1OnceThenWarmRestartsWithAnEmptyMessage) {
  for (u32 boot_thread : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "boot thread " << boot_thread);
    host::machine m(1);
    host::cp0_set(0, 22, 6, CORE_BLOCK);
    host::cp0_set(0, 22, 3, boot_thread << 31);
    host::cp0_set(0, 22, 2, 0);
    // Resetting first means register_smp_ops finds no earlier ops and logs no override warning.
    smp_ops_reset_for_test();
    register_smp_ops(&bmips43xx_smp_ops);
    // Both thread words start at 0, so the checks below see only what boot_secondary writes.
    core.reg(0) = core.reg(0x8000) = 0;
    mp_ops->smp_setup();
    // Static: keeps the large aligned area off the test's stack and alive across iterations.
    static idle_area idle;
    idle.task.stack = idle.stack;
    // CPU 1 is the other thread: boot thread 0 gives 1, boot thread 1 gives 0.
    const int cpu1_thread = static_cast<int>(boot_thread ^ 1);

    mp_ops->boot_secondary(1, &idle.task);
    const unsigned long area = reinterpret_cast<unsigned long>(idle.stack);
    EXPECT_EQ(bmips_smp_boot_gp, area);
    EXPECT_EQ(bmips_smp_boot_sp, area + THREAD_SIZE - 32 - sizeof(register_frame));
    EXPECT_EQ(reloc(cpu1_thread), 0xa0080800u);
    // Only thread 1 is held in reset: a boot on thread 1 releases nothing.
    EXPECT_EQ(host::cp0_get(0, 22, 2) & 1u, cpu1_thread == 1 ? 1u : 0u);
    // CPU 1 is marked booted, and the second call below takes the warm-restart path.
    EXPECT_TRUE(cpumask_test_cpu(1, &bmips_booted_mask));
    // The cold start raises no software interrupt.
    EXPECT_EQ(read_c0_cause() & 0x300UL, 0UL);
    EXPECT_TRUE(host::printk_contains("SMP: Booting CPU1..."));

    host::cp0_set(0, 22, 2, 0);
    mp_ops->boot_secondary(1, &idle.task);
    EXPECT_EQ(reloc(cpu1_thread), 0x80080800u);
    EXPECT_EQ(host::cp0_get(0, 22, 2) & 1u, 0u);  // no second release
    EXPECT_EQ(read_c0_cause() & 0x300UL, 0x200UL);  // the wake-up, to CPU 1
    EXPECT_EQ(bmips_ipi_pending(1), 0u);            // with no message bits
    // Clears the wake-up so it does not carry into the next iteration.
    write_c0_cause(0);
  }
}

// ---- Messages ---------------------------------------------------------------------------

int calls_run_on;
// Records the CPU the call ran on; -1 beforehand means it never ran.
void record_cpu(void *) { calls_run_on = static_cast<int>(raw_smp_processor_id()); }

TEST_F(SmpBmips, MessagesAccumulateAndOneInterruptDeliversThemAll) {
  host::machine m(1);
  // Both CPUs must be online for messages to CPU 1.
  __cpu_online_mask = cpumask{{3}};
  // Reschedule and call-function sent before CPU 1 takes its interrupt.
  bmips43xx_send_ipi_single(1, IPI_RESCHEDULE);
  smp_call_record csd = {};
  csd.func = record_cpu;
  calls_run_on = -1;
  EXPECT_EQ(smp_call_function_single_async(1, &csd), 0);
  // Two messages, but only Cause bit 9 (software interrupt 1) is raised for CPU 1.
  EXPECT_EQ(read_c0_cause() & 0x300UL, 0x200UL);
  // The pending word ORs the message bits together until the handler takes them.
  EXPECT_EQ(bmips_ipi_pending(1), IPI_RESCHEDULE | IPI_CALL_FUNCTION);
  EXPECT_EQ(bmips_ipi_pending(0), 0u);

  // Preset to UNHANDLED so a handler that never ran shows up.
  irqreturn_t r = IRQ_UNHANDLED;
  // One handler pass on CPU 1 runs the queued call, clears CPU 1's pending bits and clears Cause
  // bit 9.
  on_cpu1(m, [&] { r = bmips43xx_ipi_interrupt(MIPS_CPU_IRQ_BASE + 1, nullptr); });
  EXPECT_EQ(r, IRQ_SERVED);
  EXPECT_EQ(calls_run_on, 1);
  EXPECT_EQ(bmips_ipi_pending(1), 0u);
  EXPECT_EQ(read_c0_cause() & 0x300UL, 0UL);

  // The other direction raises software interrupt 0, and CPU 0's handler
  // leaves CPU 1's bit alone.
  bmips43xx_send_ipi_single(1, 0);
  bmips43xx_send_ipi_single(0, IPI_RESCHEDULE);
  EXPECT_EQ(read_c0_cause() & 0x300UL, 0x300UL);
  // The handler runs with interrupts off, as it would in hard-interrupt context.
  local_irq_disable();
  EXPECT_EQ(bmips43xx_ipi_interrupt(MIPS_CPU_IRQ_BASE, nullptr), IRQ_SERVED);
  local_irq_enable();
  // CPU 0's pass clears only bit 8; bit 9 stays for CPU 1.
  EXPECT_EQ(read_c0_cause() & 0x300UL, 0x200UL);
  EXPECT_EQ(bmips_ipi_pending(0), 0u);
  write_c0_cause(0);
}

TEST_F(SmpBmips, MessageLinesAreRequestedPerCpuWithTheirNames) {
  host::machine m(1);
  mips_cpu_irq_init();
  // prepare_cpus requests line MIPS_CPU_IRQ_BASE plus n for CPU n, with the name smp_ipi followed
  // by the CPU number.
  mp_ops->prepare_cpus(2);
  const char *names[] = {"smp_ipi0", "smp_ipi1"};
  for (unsigned i = 0; i < 2; i++) {
    irq_desc *d = irq_to_desc(MIPS_CPU_IRQ_BASE + i);
    ASSERT_TRUE(d && d->action);
    EXPECT_STREQ(d->action->name, names[i]);
    EXPECT_EQ(d->action->flags, IRQ_REQ_PERCPU);
    EXPECT_EQ(d->action->handler, &bmips43xx_ipi_interrupt);
    EXPECT_EQ(d->handle_irq, &handle_percpu_irq);
  }
  // Freed so later tests can request these lines again.
  for (unsigned i = 0; i < 2; i++) free_irq(MIPS_CPU_IRQ_BASE + i, nullptr);
}

TEST_F(SmpBmips, OtherGenerationMessageRegisterEncoding) {
  host::machine m(1);
  unsigned long seen[4] = {};
  static unsigned long *out;
  out = seen;
  static int n;
  n = 0;
  // Records every write to 22/2 in order; out and n are static so the lambda needs no capture.
  host::cp0_on_write(22, 2, [](unsigned, u32 v) { out[n++] = v; });
  cpumask both = {{3}};
  bmips5000_send_ipi_mask(&both, IPI_CALL_FUNCTION);
  bmips5000_send_ipi_single(0, IPI_RESCHEDULE);
  // The mask send writes once per CPU in mask 3, and the single send writes once: three writes.
  ASSERT_EQ(n, 3);
  EXPECT_EQ(seen[0], 0x3100UL);
  EXPECT_EQ(seen[1], 0x3300UL);
  EXPECT_EQ(seen[2], 0x3000UL);
}

// ---- Offline ----------------------------------------------------------------------------

TEST_F(SmpBmips, Cpu0CannotGoOffline) {
  host::machine m(1);
  __cpu_online_mask = cpumask{{3}};
  // CPU 0 refuses with -EBUSY and stays online.
  EXPECT_EQ(mp_ops->cpu_disable(), -EBUSY);
  EXPECT_EQ(__cpu_online_mask.bits[0], 3UL);
}

// Serves every interrupt; it gives the test lines a handler to request.
irqreturn_t nop_handler(int, void *) { return IRQ_SERVED; }

TEST_F(SmpBmips, Cpu1OfflineLeavesTheMapsAndMovesItsLinesToCpu0) {
  host::machine m(1);
  __cpu_online_mask = cpumask{{3}};
  cpumask_set_cpu(1, &cpu_callin_map);
  for (int c = 0; c < 2; c++) {
    set_cpu_sibling_map(c);
    set_cpu_core_map(c);
  }
  calculate_cpu_foreign_map();
  // While both CPUs are online, CPU 1's foreign map is just CPU 0.
  EXPECT_EQ(cpu_foreign_map[1].bits[0], 1UL);
  // Line 5 is served by CPU 1 (its affinity), line 6 stays with CPU 0,
  // line 7 is on CPU 1 but disabled by its driver.
  arch_init_irq();
  for (unsigned irq : {5u, 6u, 7u}) ASSERT_EQ(request_irq(irq, nop_handler, 0, "dev", nullptr), 0);
  // Mask 2 is CPU 1 alone.
  cpumask one = {{2}};
  irq_set_affinity(5, &one);
  irq_set_affinity(7, &one);
  disable_irq(7);
  EXPECT_EQ(next_cpu[5], 1u);
  // Only writes to bank A made after this point are examined.
  const size_t a_before = bank_a.writes().size();

  int r = -1;
  unsigned long status_before = 0, status_after = 0;
  on_cpu1(m, [&] {
    // Sets Status interrupt-mask bits, including 0x8000, so the change made by cpu_disable shows
    // up.
    set_c0_status(0x8000 | 0x800 | 0x300);
    status_before = read_c0_status();
    r = mp_ops->cpu_disable();
    status_after = read_c0_status();
  });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(host::printk_contains("SMP: CPU1 is offline"));
  EXPECT_EQ(__cpu_online_mask.bits[0], 1UL);
  EXPECT_FALSE(cpumask_test_cpu(1, &cpu_callin_map));
  EXPECT_EQ(cpu_foreign_map[0].bits[0], 0UL);
  EXPECT_EQ(status_before & 0x8000UL, 0x8000UL);
  EXPECT_EQ(status_after & 0x8000UL, 0UL);  // no more ticks there
  // Line 5 is unmasked in bank A now, masked in bank B; line 7 only moved.
  EXPECT_EQ(next_cpu[5], 0u);
  EXPECT_EQ(next_cpu[7], 0u);
  bool unmasked5_in_a = false, unmasked7_in_a = false;
  for (size_t i = a_before; i < bank_a.writes().size(); i++) {
    const auto &w = bank_a.writes()[i];
    if (w.offset == ZZR_L2_MASK_CLEAR && (w.value & (1u << 4))) unmasked5_in_a = true;
    if (w.offset == ZZR_L2_MASK_CLEAR && (w.value & (1u << 6))) unmasked7_in_a = true;
  }
  EXPECT_TRUE(unmasked5_in_a);
  // The disabled line moves to CPU 0 but stays masked.
  EXPECT_FALSE(unmasked7_in_a);
  // And a line that alternates no longer flips to the offline CPU.
  cpumask both = {{3}};
  irq_set_affinity(6, &both);
  flip_tp(6);
  EXPECT_EQ(next_cpu[6], 0u);
  for (unsigned irq : {5u, 6u, 7u}) free_irq(irq, nullptr);
}

// ---- Topology ---------------------------------------------------------------------------

struct topo_case {
  s32 pkg[2], core[2];
  int siblings;
  unsigned long sibling1, core1, foreign0, foreign1;
};
// Worked case: two cores in one package with siblings 2 give CPU 1 sibling {1} (2), core {0,1}
// (3), and foreign maps {1} for CPU 0 (2) and {0} for CPU 1 (1).
constexpr topo_case topo_cases[] = {
    // This platform: one core, two threads; siblings counted as 1.
    {{0, 0}, {0, 0}, 1, 2, 3, 0, 1},
    // Two threads counted as siblings of one core.
    {{0, 0}, {0, 0}, 2, 3, 3, 0, 0},
    // Two cores of one package.
    {{0, 0}, {0, 1}, 2, 2, 3, 2, 1},
    // Two packages.
    {{0, 1}, {0, 0}, 2, 2, 2, 2, 1},
};

TEST_F(SmpBmips, SiblingCoreAndForeignMaps) {
  // Saved so the cpu_data changed below can be restored after every case.
  const s32 saved_pkg[2] = {cpu_data[0].package_id, cpu_data[1].package_id};
  const s32 saved_core[2] = {cpu_data[0].core_id, cpu_data[1].core_id};
  for (const topo_case &c : topo_cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - topo_cases));
    smp_ops_reset_for_test();
    smp_num_siblings = c.siblings;
    for (int i = 0; i < 2; i++) {
      cpu_data[i].package_id = c.pkg[i];
      cpu_data[i].core_id = c.core[i];
    }
    __cpu_online_mask = cpumask{{3}};
    for (int i = 0; i < 2; i++) {
      set_cpu_sibling_map(i);
      set_cpu_core_map(i);
    }
    calculate_cpu_foreign_map();
    EXPECT_EQ(cpu_sibling_map[1].bits[0], c.sibling1);
    EXPECT_EQ(cpu_core_map[1].bits[0], c.core1);
    EXPECT_EQ(cpu_foreign_map[0].bits[0], c.foreign0);
    EXPECT_EQ(cpu_foreign_map[1].bits[0], c.foreign1);
  }
  for (int i = 0; i < 2; i++) {
    cpu_data[i].package_id = saved_pkg[i];
    cpu_data[i].core_id = saved_core[i];
  }
}

// ---- TLB flush decisions ------------------------------------------------------------

enum class op { mm, range, page };
struct flush_case {
  const char *what;
  op kind;
  unsigned long flags;
  unsigned long other_before, other_after;
};
// An other_after of 0 means CPU 1's context was dropped, 1 means it was marked stale, and no
// context stays 0.
constexpr flush_case flush_cases[] = {
    {"mm drops the other CPU's context", op::mm, VM_READ, 0x1234, 0},
    {"exec range drops it", op::range, VM_READ | VM_EXEC, 0x1234, 0},
    {"private data range makes it stale", op::range, VM_READ | VM_WRITE, 0x1234, 1},
    {"page makes it stale", op::page, VM_READ, 0x1234, 1},
    {"no context stays none", op::page, VM_READ, 0, 0},
    {"no context stays none (range)", op::range, VM_READ, 0, 0},
};

// One user, and the flushing task runs the address space, so CPU 1 is only marked and not
// messaged.
TEST_F(SmpBmips, SingleUserFlushesOnlyMarkTheOtherCpu) {
  host::machine m(1);
  __cpu_online_mask = cpumask{{3}};
  for (const flush_case &c : flush_cases) {
    SCOPED_TRACE(c.what);
    mm_struct mm = {};
    mm.pgd = nullptr;
    atomic_set(&mm.mm_users, 1);
    mm.context.asid[0] = 0;  // nothing to flush here either
    mm.context.asid[1] = c.other_before;
    vm_area_struct vma{.start = 0x400000, .end = 0x402000, .owner_mm = &mm, .vm_flags = c.flags};
    // The flushing task runs the address space.
    task_struct self = {};
    self.mm = &mm;
    // current is swapped for the flush and restored afterwards, so later cases start from the real
    // task.
    task_struct *saved = current_thread_info()->task;
    current_thread_info()->task = &self;
    if (c.kind == op::mm) flush_tlb_mm(&mm);
    if (c.kind == op::range) flush_tlb_range(&vma, 0x400000, 0x402000);
    if (c.kind == op::page) flush_tlb_page(&vma, 0x400000);
    current_thread_info()->task = saved;
    EXPECT_EQ(mm.context.asid[1], c.other_after);
    EXPECT_EQ(mm.context.asid[0], 0UL);
    EXPECT_EQ(read_c0_cause() & 0x300UL, 0UL);  // no message sent
  }
}

TEST_F(SmpBmips, SharedAddressSpaceIsFlushedOnTheOtherCpuByACall) {
  host::machine m(1);
  __cpu_online_mask = cpumask{{3}};
  mm_struct mm = {};
  // Two users make the flush message CPU 1 instead of marking it.
  atomic_set(&mm.mm_users, 2);
  mm.context.asid[1] = 0x1234;
  vm_area_struct vma{.start = 0x400000, .end = 0x402000, .owner_mm = &mm, .vm_flags = VM_READ};
  // CPU 1 takes its message line, as the platform's dispatcher would run
  // the "smp_ipi1" handler, until the flush returns.
  static volatile bool stop;
  stop = false;
  static int served;
  served = 0;
  host::set_irq_handler(1, [] {
    bmips43xx_ipi_interrupt(MIPS_CPU_IRQ_BASE + 1, nullptr);
    served++;
  });
  static thread_stack_head head;
  head = thread_stack_head{};
  head.cpu = 1;
  m.start_cpu(1, &head, [](void *) {
    // Once started, CPU 1 loops with its message lines unmasked until stop is set.
    set_c0_status(0x300);  // its message lines, as it runs once started
    local_irq_enable();
    while (!stop) host::yield();
  }, nullptr);
  // Interrupts on for CPU 0 while it waits for CPU 1 to finish the call.
  local_irq_enable();
  flush_tlb_page(&vma, 0x400000);
  stop = true;
  while (!host::cpu_halted(1)) host::yield_to(1);
  // Exactly one message reached CPU 1.
  EXPECT_EQ(served, 1);
  // The other CPU flushed its own entries: its context is kept.
  EXPECT_EQ(mm.context.asid[1], 0x1234UL);
}

}  // namespace
