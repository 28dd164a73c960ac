// The exception entry on the processor: every exception code this core
// raises in kernel mode reaches its handler with a correct register frame
// directly below the interrupted stack pointer, and returns through the
// return path with every register as it was (or as the handler changed the
// frame); the exception base and the table are those of the BMIPS4380.
//
// Each probe (below, in assembly) loads every register with a pattern,
// executes one faulting instruction and, once the exception has returned,
// stores the registers and copies the 46 words below the stack pointer of
// the fault, where the stub built its frame and the handler left it.  The
// handler lets the probe continue at its resume label: a die-chain
// notifier (break, trap, reserved instruction), the coprocessor-2 chain,
// the bus-error hook, an exception-table fix-up (TLB faults), or the
// emulation of the misaligned access (address errors), which changes the
// loaded register or the stored memory and counts the instruction.
#include "host/ktest.h"

#include <mips/io.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <mips/unaligned.h>
#include <mips/vazudav_hw.h>
#include <varnu/irqflags.h>
#include <varnu/notifier.h>
#include <varnu/string.h>

#include "arch/mips/kernel/trap_probes.h"

namespace {

using namespace varnu;

// ---- Catching the probes' exceptions -------------------------------------------

struct catcher {
  bool armed;
  int hits;
  register_frame *frame;  // where the handler saw the frame
  register_frame copy;    // the frame as the handler got it
  bool irqs_on;           // the handler ran with interrupts enabled
};
catcher catch_state;

void caught(register_frame *regs) {
  catch_state.hits++;
  catch_state.frame = regs;
  catch_state.copy = *regs;
  catch_state.irqs_on = !irqs_disabled();
}

int die_catch(notifier *, unsigned long val, void *data) {
  die_args *args = static_cast<die_args *>(data);
  if (!catch_state.armed || (val != DIE_TRAP && val != DIE_RI)) return NOTIFY_DONE;
  caught(args->regs);
  args->regs->c0_epc += 4;
  return NOTIFY_STOP;
}
notifier die_catcher = {die_catch, nullptr, 0};

int cu2_catch(notifier *, unsigned long, void *data) {
  if (!catch_state.armed) return NOTIFY_DONE;
  register_frame *regs = static_cast<register_frame *>(data);
  caught(regs);
  regs->c0_epc += 4;
  return NOTIFY_STOP;
}
notifier cu2_catcher = {cu2_catch, nullptr, 100};

int be_catch(register_frame *regs, int) {
  if (!catch_state.armed) return MIPS_BE_FATAL;
  caught(regs);
  // A fetch error resumes at the return address of the jump that went
  // there; a data error after the load.
  if (regs->c0_cause & 4)
    regs->c0_epc += 4;
  else
    regs->c0_epc = regs->regs[31];
  return MIPS_BE_DISCARD;
}

// The page of the TLB-modified probe: mapped clean (not writable) at
// 0xc0000000 through a wired entry while the probe runs.
alignas(8192) u32 clean_pages[2048];

struct wired_entry {
  unsigned long wired, index, hi, lo0, lo1, mask;
};

wired_entry map_clean_page() {
  wired_entry saved = {read_c0_wired(), read_c0_index(), read_c0_entryhi(), 0, 0, read_c0_pagemask()};
  const unsigned long pfn = (reinterpret_cast<unsigned long>(clean_pages) & 0x1fffffffUL) >> 12;
  write_c0_wired(1);
  write_c0_index(0);
  write_c0_entryhi(0xc0000000UL);
  write_c0_entrylo0((pfn << 6) | (3 << 3) | 0x2 | 0x1);        // cacheable, valid, global, not dirty
  write_c0_entrylo1(((pfn + 1) << 6) | (3 << 3) | 0x2 | 0x1);
  write_c0_pagemask(0);
  ehb();
  __asm__ __volatile__("tlbwi\n\tehb" ::: "memory");
  return saved;
}

void unmap_clean_page(const wired_entry &saved) {
  write_c0_index(0);
  write_c0_entryhi(0x80000000UL);
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  ehb();
  __asm__ __volatile__("tlbwi\n\tehb" ::: "memory");
  write_c0_wired(saved.wired);
  write_c0_entryhi(saved.hi);
  write_c0_pagemask(saved.mask);
  ehb();
}

// ---- The probes ------------------------------------------------------------------------

enum class via { die_chain, cu2_chain, bus_error, fixup, emulated };

struct probe_case {
  const char *name;
  void (*run)();
  const u32 *fault;   // the faulting instruction
  const u32 *resume;  // where the probe continues (the frame's EPC at the end)
  u32 exccode;
  u32 operand;        // the value of r24 (the address the instruction uses)
  via how;
  bool irqs_on;       // the handler runs with interrupts enabled, though the fault had them off
};

const probe_case probes[] = {
    {"break", probe_break, probe_break_fault, probe_break_resume, 9, 0, via::die_chain, true},
    {"teq", probe_teq, probe_teq_fault, probe_teq_resume, 13, 0, via::die_chain, true},
    {"reserved instruction", probe_ri, probe_ri_fault, probe_ri_resume, 10, 0, via::die_chain, true},
    {"coprocessor 2", probe_cop2, probe_cop2_fault, probe_cop2_resume, 11, 0, via::cu2_chain, true},
    {"data bus error", probe_dbe, probe_dbe_fault, probe_dbe_resume, 7, PROBE_NO_MEMORY, via::bus_error, false},
    {"fetch bus error", probe_ibe, probe_ibe_fault, probe_ibe_resume, 6, PROBE_NO_MEMORY, via::bus_error, false},
    {"unaligned load", probe_adel, probe_adel_fault, probe_adel_resume, 4, 0, via::emulated, false},
    {"unaligned store", probe_ades, probe_ades_fault, probe_ades_resume, 5, 0, via::emulated, false},
    {"TLB load miss", probe_tlbl, probe_tlbl_fault, probe_tlbl_resume, 2, PROBE_USER_HOLE, via::fixup, false},
    {"TLB store miss", probe_tlbs, probe_tlbs_fault, probe_tlbs_resume, 3, PROBE_USER_HOLE, via::fixup, false},
    {"TLB modified", probe_mod, probe_mod_fault, probe_mod_resume, 1, 0xc0000000u, via::fixup, false},
};

u32 pattern(unsigned n) { return 0xa5000000u | (n << 16) | n; }

// The little-endian word at probe_word + offset (it runs into probe_after).
u32 word_near_probe(unsigned offset) {
  const unsigned long base = reinterpret_cast<unsigned long>(&probe_word) + offset;
  u32 v = 0;
  for (unsigned i = 4; i-- > 0;) v = v << 8 | *reinterpret_cast<const volatile u8 *>(base + i);
  return v;
}

bool catchers_registered;

KTEST_TABLE_F(TrapEntry, KernelModeFrames, KTEST_NEEDS_EXCEPTIONS, probes, c) {
  if (!catchers_registered) {
    // They stay: unarmed, they pass every event on.
    register_die_notifier(&die_catcher);
    register_cu2_notifier(&cu2_catcher);
    catchers_registered = true;
  }
  board_be_handler = be_catch;
  u32 operand = c.operand;
  const bool handled_inside = c.how == via::fixup || c.how == via::emulated;
  if (handled_inside && c.operand == 0) operand = static_cast<u32>(reinterpret_cast<unsigned long>(&probe_word));
  // The misaligned probes touch probe_word + 1 (a load) and + 2 (a store);
  // the memory around it, as the emulation should see it.
  const u32 saved_word = probe_word, saved_after = probe_after[0];
  const u32 loaded = word_near_probe(1);
  const u32 emulated_before = unaligned_instructions;
  probe_operand = operand;
  wired_entry saved = {};
  if (c.exccode == 1) saved = map_clean_page();

  catch_state = {};
  catch_state.armed = !handled_inside;
  unsigned long flags;
  local_irq_save(flags);
  c.run();
  local_irq_restore(flags);
  catch_state.armed = false;

  if (c.exccode == 1) unmap_clean_page(saved);
  board_be_handler = nullptr;

  const register_frame &f = *reinterpret_cast<const register_frame *>(probe_frame);
  const u32 fault = static_cast<u32>(reinterpret_cast<unsigned long>(c.fault));
  const u32 resume = static_cast<u32>(reinterpret_cast<unsigned long>(c.resume));

  // The frame: directly below the stack pointer of the fault.
  if (!handled_inside) {
    KTEST_EXPECT_EQ(catch_state.hits, 1);
    KTEST_EXPECT_EQ(reinterpret_cast<u32>(catch_state.frame), probe_sp - FRAME_SIZE);
    const u32 at = c.exccode == 6 ? operand : fault;  // a fetch error names the fetched address
    KTEST_EXPECT_EQ(catch_state.copy.c0_epc, at);
    KTEST_EXPECT_EQ(catch_state.irqs_on, c.irqs_on);
  }
  KTEST_EXPECT_EQ(f.regs[0], 0u);
  for (unsigned n = 1; n < 32; n++) {
    if (n == 26 || n == 27) continue;  // k0 and k1 are the entry's own
    u32 want = n == 29 ? probe_sp : n == 24 ? operand : pattern(n);
    if (n == 31 && c.exccode == 6) want = resume;  // the link of the jump
    if (n == 2 && c.exccode == 4) want = loaded;    // the emulated load
    KTEST_EXPECT_EQ(f.regs[n], want);
  }
  if (c.how == via::emulated) {
    KTEST_EXPECT_EQ(unaligned_instructions, emulated_before + 1);
    if (c.exccode == 5) {
      // The store wrote register 2's pattern, low byte first, at + 2.
      KTEST_EXPECT_EQ(word_near_probe(2), pattern(2));
    }
    probe_word = saved_word;
    probe_after[0] = saved_after;
  }
  KTEST_EXPECT_EQ(f.hi, pattern(33));
  KTEST_EXPECT_EQ(f.lo, pattern(34));
  KTEST_EXPECT_EQ(cause_exccode(f.c0_cause), c.exccode);
  KTEST_EXPECT_FALSE(f.c0_cause & CAUSEF_BD);
  KTEST_EXPECT_EQ(f.c0_status & (ST0_CU0 | ST0_EXL | ST0_KSU | ST0_IE), ST0_CU0 | ST0_EXL);
  KTEST_EXPECT_EQ(f.c0_epc, resume);
  if (c.exccode == 4 || c.exccode == 5) KTEST_EXPECT_EQ(f.c0_badvaddr, operand + (c.exccode == 4 ? 1 : 2));
  if (c.exccode >= 1 && c.exccode <= 3) KTEST_EXPECT_EQ(f.c0_badvaddr, operand);

  // Back from the exception: every register as the frame had it.
  for (unsigned n = 1; n < 32; n++) {
    if (n == 26 || n == 27) continue;
    KTEST_EXPECT_EQ(probe_after[n], f.regs[n]);
  }
  KTEST_EXPECT_EQ(probe_after[32], f.hi);
  KTEST_EXPECT_EQ(probe_after[33], f.lo);
}

}  // namespace

// ---- The installed vectors ---------------------------------------------------------------

extern "C" char except_vec3_generic[], handle_int[], rollback_handle_int[], handle_tlbm[], handle_tlbl[],
    handle_tlbs[], handle_adel[], handle_ades[], handle_ibe[], handle_dbe[], handle_sys[], handle_bp[],
    handle_ri_rdhwr[], handle_cpu[], handle_ov[], handle_tr[], handle_msa_fpe[], handle_ftlb[], handle_msa[],
    handle_mdmx[], handle_mcheck[], handle_dsp[], handle_reserved[];

namespace {

struct vector_case {
  int code;
  const char *handler;
};

// The table on the BMIPS4380: no FPU, watch registers, MT or read/execute
// inhibit exceptions; a machine check; the idle routine r4k_wait.
const vector_case vectors[] = {
    {0, rollback_handle_int}, {1, handle_tlbm},   {2, handle_tlbl},     {3, handle_tlbs},
    {4, handle_adel},         {5, handle_ades},   {6, handle_ibe},      {7, handle_dbe},
    {8, handle_sys},          {9, handle_bp},     {10, handle_ri_rdhwr}, {11, handle_cpu},
    {12, handle_ov},          {13, handle_tr},    {14, handle_msa_fpe}, {15, handle_reserved},
    {16, handle_ftlb},        {17, handle_reserved}, {18, handle_reserved}, {19, handle_reserved},
    {20, handle_reserved},    {21, handle_msa},   {22, handle_mdmx},    {23, handle_reserved},
    {24, handle_mcheck},      {25, handle_reserved}, {26, handle_dsp},  {27, handle_reserved},
    {28, handle_reserved},    {29, handle_reserved}, {30, handle_reserved}, {31, handle_reserved},
};

KTEST_TABLE_F(TrapVectors, HandlerTable, KTEST_NEEDS_EXCEPTIONS, vectors, c) {
  KTEST_EXPECT_EQ(exception_handlers[c.code], reinterpret_cast<unsigned long>(c.handler));
}

u32 word_at(unsigned long addr) { return *reinterpret_cast<const volatile u32 *>(addr); }

KTEST_F(TrapVectors, ExceptionBase, KTEST_NEEDS_EXCEPTIONS) {
  KTEST_EXPECT_EQ(ebase, 0x80000400UL);
  // Thread 0's relocation register selects the cached view of physical 0.
  char __iomem *core = static_cast<char __iomem *>(zzr_io(static_cast<u32>(read_c0_bmips22(6) & 0x7ffc0000)));
  KTEST_EXPECT_EQ(ioread32(core + 0x30000), 0x80080800u);
  // The general vector at +0x180 is the generic one.
  for (int i = 0; i < 7; i++)
    KTEST_EXPECT_EQ(word_at(ebase + 0x180 + 4 * i), reinterpret_cast<const u32 *>(except_vec3_generic)[i]);
  // The interrupt vector at +0x200 jumps to the rollback stub.
  const unsigned long target = reinterpret_cast<unsigned long>(rollback_handle_int);
  KTEST_EXPECT_EQ(word_at(ebase + 0x200), 0x08000000u | static_cast<u32>((target & 0x0fffffffUL) >> 2));
  KTEST_EXPECT_EQ(word_at(ebase + 0x204), 0u);
  // Per-processor state: interrupts through +0x200, normal vectors, the
  // CPU number in Context, no HWREna (RDHWR traps), the timer on line 7.
  KTEST_EXPECT_TRUE(read_c0_cause() & (1UL << 23));
  KTEST_EXPECT_FALSE(read_c0_status() & ST0_BEV);
  KTEST_EXPECT_TRUE(read_c0_status() & ST0_CU0);
  KTEST_EXPECT_EQ(read_c0_context() >> 25, 0UL);
  KTEST_EXPECT_EQ(hwrena, 0UL);
}

KTEST_F(TrapVectors, SetExceptVector, KTEST_NEEDS_EXCEPTIONS) {
  unsigned long flags;
  local_irq_save(flags);
  // The previous handler comes back; the table word is exchanged.
  KTEST_EXPECT_EQ(set_except_vector(17, handle_bp), reinterpret_cast<unsigned long>(handle_reserved));
  KTEST_EXPECT_EQ(exception_handlers[17], reinterpret_cast<unsigned long>(handle_bp));
  KTEST_EXPECT_EQ(set_except_vector(17, handle_reserved), reinterpret_cast<unsigned long>(handle_bp));
  // A code-0 handler outside the vector's 256 MiB region is reached
  // through k0: lui k0, 0xa000; addiu k0, k0, 0x1234; jr k0; nop.
  const unsigned long old = set_except_vector(0, reinterpret_cast<void *>(0xa0001234UL));
  u32 far[4];
  for (int i = 0; i < 4; i++) far[i] = word_at(ebase + 0x200 + 4 * i);
  set_except_vector(0, reinterpret_cast<void *>(old));
  local_irq_restore(flags);
  KTEST_EXPECT_EQ(far[0], 0x3c1aa000u);
  KTEST_EXPECT_EQ(far[1], 0x275a1234u);
  KTEST_EXPECT_EQ(far[2], 0x03400008u);
  KTEST_EXPECT_EQ(far[3], 0u);
  KTEST_EXPECT_EQ(old, reinterpret_cast<unsigned long>(rollback_handle_int));
  const unsigned long target = reinterpret_cast<unsigned long>(rollback_handle_int);
  KTEST_EXPECT_EQ(word_at(ebase + 0x200), 0x08000000u | static_cast<u32>((target & 0x0fffffffUL) >> 2));
}

}  // namespace
