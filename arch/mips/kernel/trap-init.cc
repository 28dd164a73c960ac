// target-only
// Installing the exception entry: the exception base, the table of
// handlers, the per-processor Status, HWREna, Cause.IV and Context set-up,
// the boot options that steer them, and the EJTAG debug report.
#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/pgtable.h>
#include <mips/smp.h>
#include <mips/tlbex.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <mips/uasm.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/string.h>

// The stubs and templates of genex.S, and the TLB slow path.
extern "C" {
// The templates that set_handler copies to fixed offsets from ebase.
extern char except_vec3_generic[], except_vec3_r4000[], except_vec4[];
extern char handle_int[], rollback_handle_int[], handle_tlbm[], handle_tlbl[], handle_tlbs[];
extern char handle_adel[], handle_ades[], handle_ibe[], handle_dbe[], handle_sys[], handle_bp[];
extern char handle_ri[], handle_ri_rdhwr[], handle_ri_rdhwr_vivt[], handle_cpu[], handle_ov[], handle_tr[];
extern char handle_msa_fpe[], handle_fpe[], handle_ftlb[], handle_msa[], handle_mdmx[], handle_watch[];
extern char handle_mcheck[], handle_mt[], handle_dsp[], handle_reserved[];
}
// The bounds of the data-bus-error fixup table, which trap_init sorts.
extern "C" varnu::extable_entry __start___dbe_table[], __stop___dbe_table[];

namespace varnu {

// The handler address for each Cause exception code 0-31, replaced through set_except_vector.
unsigned long exception_handlers[32];
// The exception base; it is set once in trap_init before the first set_handler, and every copy and
// stub is placed relative to it.
unsigned long ebase;
// The last value per_cpu_trap_init computed; it is written to HWREna only when nonzero.
unsigned long hwrena;
int rdhwr_noopt;
int noulri;

// The timer, performance-counter and fast-debug-channel interrupt lines
// (the clock code reads them).
int cp0_compare_irq;
int cp0_compare_irq_shift;
int cp0_perfcount_irq;
int cp0_fdc_irq;

namespace {

constexpr unsigned long CAUSE_IV = 1UL << 23;
constexpr unsigned long ST0_XX = 1UL << 31;
constexpr unsigned long ST0_MX = 1UL << 24;
// The Status bits per_cpu_trap_init clears before it sets CU0 and, where the CPU has them, XX and
// MX; every other Status bit is kept.
constexpr unsigned long ST0_PER_CPU_MASK = 0xf76000e0;  // CU3-0, FR, RE, MX, BEV, TS, KX, SX, UX
constexpr unsigned long EBASE_WG = 1UL << 11;

// Reads the option bits of whichever CPU is running the call.
bool cpu_option(u64 opt) { return cpu_data[raw_smp_processor_id()].option_bits & opt; }

void flush_icache(const void *start, const void *end) {
  local_flush_icache_range(reinterpret_cast<unsigned long>(start), reinterpret_cast<unsigned long>(end));
}

}  // namespace

// ---- Boot options ----------------------------------------------------------------

int __init set_rdhwr_noopt(char *) {
  rdhwr_noopt = 1;
  return 1;
}

int __init ulri_disable(char *) {
  pr_info("Disabling ulri\n");
  noulri = 1;
  return 1;
}

// These accept the option and change nothing.
int __init nol1parity(char *) { return 1; }
int __init nol2parity(char *) { return 1; }

int __init set_raw_show_trace(char *) {
  raw_show_trace = 1;
  return 1;
}

__setup("rdhwr_noopt", set_rdhwr_noopt);
__setup("noulri", ulri_disable);
__setup("nol1par", nol1parity);
__setup("nol2par", nol2parity);
__setup("raw_show_trace", set_raw_show_trace);

// ---- The table and the base ---------------------------------------------------------

unsigned long set_except_vector(int n, void *addr) {
  const unsigned long handler = reinterpret_cast<unsigned long>(addr);
  const unsigned long old = xchg(&exception_handlers[n], handler);
  if (n == 0 && cpu_option(CPU_OPT_DIVEC)) {
    u32 *buf = reinterpret_cast<u32 *>(ebase + 0x200);
    u32 *p = buf;
    // A plain j reaches only targets in the same 256 MB region as the stub. For example, with
    // ebase 0x80000000 and handler 0x80123456 both top nibbles are 8, so j 0x0123456 is used;
    // otherwise the address is loaded into k0 and reached with jr.
    if (((handler ^ (ebase + 0x200)) & 0xf0000000UL) == 0) {
      uasm_i_j(&p, handler & ~0xf0000000UL);
    } else {
      UASM_i_LA(&p, 26, static_cast<long>(handler));  // k0
      uasm_i_jr(&p, 26);
    }
    // Fills the branch delay slot; the flush then covers only the words just written.
    uasm_i_nop(&p);
    flush_icache(buf, p);
  }
  return old;
}

void set_handler(unsigned long offset, const void *addr, unsigned long size) {
  memcpy(reinterpret_cast<void *>(ebase + offset), addr, size);
  local_flush_icache_range(ebase + offset, ebase + offset + size);
}

void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size) {
  if (!addr) panic("Trying to set NULL cache error exception handler");
  // Keeps ebase's low 29 bits and places them in the 0x80000000 window.
  const unsigned long base = (ebase & 0x1fffffffUL) | 0x80000000UL;
  memcpy(reinterpret_cast<void *>(base + offset), addr, size);
}

void *set_vi_handler(int, void (*)()) { BUG(); }

// ---- Per processor -------------------------------------------------------------------

void per_cpu_trap_init(bool is_boot_cpu) {
  const unsigned cpu = raw_smp_processor_id();
  cpu_info &c = cpu_data[cpu];

  unsigned long status_set = ST0_CU0;
  if (c.isa_bits & CPU_ISA_IV) status_set |= ST0_XX;
  if (c.ase_bits & CPU_ASE_DSP) status_set |= ST0_MX;
  change_c0_status(ST0_PER_CPU_MASK, status_set);

  const bool r6 = c.isa_bits & (CPU_ISA_M32R6 | CPU_ISA_M64R6);
  // On R6 the first four hardware registers are opened; UserLocal (bit 29) is added unless noulri
  // is set, so R6 with ULRI gives 0x2000000f.
  hwrena = r6 ? 0xf : 0;
  if (!noulri && (c.option_bits & CPU_OPT_ULRI)) hwrena |= 1UL << 29;
  if (hwrena) write_c0_hwrena(hwrena);

  if (c.option_bits & CPU_OPT_DIVEC) {
    // With MT, the other VPEs are stopped while Cause.IV is changed, then resumed.
    if (c.ase_bits & CPU_ASE_MT) {
      unsigned long vpflags = dvpe();
      set_c0_cause(CAUSE_IV);
      evpe(vpflags);
    } else {
      set_c0_cause(CAUSE_IV);
    }
  }

  if (r6) {
    // The boot CPU already has its base, because trap_init read ebase from the register; a
    // secondary writes it, first with WG set when the CPU supports it, so the upper bits can be
    // written.
    if (!is_boot_cpu) {
      if (c.option_bits & CPU_OPT_EBASE_WG) write_c0_ebase(ebase | EBASE_WG);
      write_c0_ebase(ebase);
    }
    const unsigned long intctl = read_c0_intctl();
    cp0_compare_irq_shift = 22;
    // IntCtl bits 31:29, 28:26 and 25:23 give the timer, performance-counter and
    // fast-debug-channel lines; an FDC field of 0 becomes -1, meaning there is no line.
    cp0_compare_irq = static_cast<int>((intctl >> 29) & 7);
    cp0_perfcount_irq = static_cast<int>((intctl >> 26) & 7);
    const int fdc = static_cast<int>((intctl >> 23) & 7);
    cp0_fdc_irq = fdc ? fdc : -1;
  } else {
    cp0_compare_irq = 7;
    cp0_compare_irq_shift = 7;
    cp0_perfcount_irq = -1;
    cp0_fdc_irq = -1;
  }

  // A zero ASID counter starts at 0x100 instead.
  if (!c.asid_last) c.asid_last = 0x100;

  trap_enter_lazy_tlb_init_mm();
  if (!is_boot_cpu) cpu_cache_init();
  zzr_tlb_init();

  // SAVE_SOME shifts Context right by 23 to index kernelsp; for CPU 1, 0x02000000 >> 23 = 4, the
  // byte offset of entry 1.
  write_c0_context(static_cast<unsigned long>(cpu) << 25);
  ehb();
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(swapper_pg_dir));
  if (c.option_bits & CPU_OPT_HTW) write_c0_pwbase(reinterpret_cast<unsigned long>(swapper_pg_dir));
}

// ---- Once, on the boot processor ---------------------------------------------------

void __init trap_init() {
  check_wait();

  if (cpu_has_mips_r6()) {
    const unsigned long e = read_c0_ebase();
    // With WG, the whole register above bit 11 is kept; without it, bits 29:12 are placed at
    // 0x80000000, so a register value of 0x80001000 gives 0x80001000.
    ebase = cpu_has_option(CPU_OPT_EBASE_WG) ? (e & ~0xfffUL) : (0x80000000UL + (e & 0x3ffff000UL));
  } else {
    ebase = 0x80000000UL;
  }
  // The board hook may change ebase before any vector is copied.
  if (board_ebase_setup) board_ebase_setup();

  per_cpu_trap_init(true);

  // Exceptions during the rest of the set-up are dispatched.
  set_handler(0x180, except_vec3_generic, 0x80);

  // Every code starts at handle_reserved, so any code not given a handler below goes there.
  for (int i = 0; i < 32; i++) set_except_vector(i, handle_reserved);

  if (cpu_has_option(CPU_OPT_EJTAG) && board_ejtag_handler_setup) board_ejtag_handler_setup();
  if (cpu_has_option(CPU_OPT_WATCH)) set_except_vector(23, handle_watch);
  // This template covers the jump that the loop above wrote at 0x200, so vector 0 is set again
  // below, after the copy, to rewrite it.
  if (cpu_has_option(CPU_OPT_DIVEC)) set_handler(0x200, except_vec4, 0x8);
  if (board_be_init) board_be_init();

  // When the idle wait is r4k_wait, interrupts go through the rollback entry.
  set_except_vector(0, cpu_wait == r4k_wait ? rollback_handle_int : handle_int);
  set_except_vector(1, handle_tlbm);
  set_except_vector(2, handle_tlbl);
  set_except_vector(3, handle_tlbs);
  set_except_vector(4, handle_adel);
  set_except_vector(5, handle_ades);
  set_except_vector(6, handle_ibe);
  set_except_vector(7, handle_dbe);
  set_except_vector(8, handle_sys);
  set_except_vector(9, handle_bp);
  // Reserved-instruction handling: the plain handler if rdhwr_noopt is set, otherwise a RDHWR fast
  // path chosen by whether the instruction cache is virtually tagged.
  if (rdhwr_noopt)
    set_except_vector(10, handle_ri);
  else if (boot_cpu_data().icache_desc.flags & CACHE_VTAG)
    set_except_vector(10, handle_ri_rdhwr_vivt);
  else
    set_except_vector(10, handle_ri_rdhwr);
  set_except_vector(11, handle_cpu);
  set_except_vector(12, handle_ov);
  set_except_vector(13, handle_tr);
  set_except_vector(14, handle_msa_fpe);

  if (board_nmi_handler_setup) board_nmi_handler_setup();

  if (cpu_option(CPU_OPT_FPU) && !cpu_has_option(CPU_OPT_NOFPUEX)) set_except_vector(15, handle_fpe);
  set_except_vector(16, handle_ftlb);
  if (cpu_has_option(CPU_OPT_RIXIEX)) {
    set_except_vector(19, reinterpret_cast<void *>(tlb_do_page_fault_0));
    set_except_vector(20, reinterpret_cast<void *>(tlb_do_page_fault_0));
  }
  set_except_vector(21, handle_msa);
  set_except_vector(22, handle_mdmx);
  if (cpu_has_option(CPU_OPT_MCHECK)) set_except_vector(24, handle_mcheck);
  if (boot_cpu_data().ase_bits & CPU_ASE_MT) set_except_vector(25, handle_mt);
  set_except_vector(26, handle_dsp);

  if (board_cache_error_setup) board_cache_error_setup();

  // The final general-exception vector: the 0x100-byte R4000 template when VCE is present, else
  // the generic one at 0x180 or, without 4KEX, at 0x080.
  if (cpu_has_option(CPU_OPT_VCE))
    set_handler(0x180, except_vec3_r4000, 0x100);
  else if (cpu_has_option(CPU_OPT_4KEX))
    set_handler(0x180, except_vec3_generic, 0x80);
  else
    set_handler(0x080, except_vec3_generic, 0x80);

  // Flushes the whole first 0x400 bytes after all the copies.
  local_flush_icache_range(ebase, ebase + 0x400);

  sort_extable(__start___dbe_table, __stop___dbe_table);

  register_cu2_notifier(&default_cu2_notifier);
}

// An "arch" initcall with nothing to do.
int __init trap_pm_init() { return 0; }
arch_initcall(trap_pm_init);

// ---- EJTAG ------------------------------------------------------------------------------

namespace {

unsigned long read_debug() {
  unsigned long v;
  __asm__ __volatile__("mfc0	%0, $23" : "=r"(v));
  return v;
}
unsigned long read_depc() {
  unsigned long v;
  __asm__ __volatile__("mfc0	%0, $24" : "=r"(v));
  return v;
}
void write_depc(unsigned long v) { __asm__ __volatile__("mtc0	%0, $24" ::"r"(v) : "memory"); }

}  // namespace

// Only logs the debug exception, then moves DEPC past the SDBBP so that execution resumes after
// it.
void ejtag_exception_handler(register_frame *regs) {
  printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
  unsigned long depc = read_depc();
  const unsigned long debug = read_debug();
  printk(KERN_DEBUG "c0_depc = %0*lx, DEBUG = %08x\n", 8, depc, static_cast<u32>(debug));
  // When the Debug register's bit 31 is set, the branch target is computed from the frame, with
  // DEPC standing in for EPC; EPC and ra are saved beforehand and restored afterwards, so the
  // frame comes back unchanged.
  if (debug & 0x80000000UL) {
    // The SDBBP sits in a branch delay slot: continue where the branch goes.
    const u32 old_epc = regs->c0_epc, old_ra = regs->regs[31];
    regs->c0_epc = static_cast<u32>(depc);
    if (regs->c0_cause & CAUSEF_BD)
      __compute_return_epc(regs);
    else
      regs->c0_epc += 4;
    depc = regs->c0_epc;
    regs->c0_epc = old_epc;
    regs->regs[31] = old_ra;
  } else {
    // Outside a delay slot, execution just skips the 4-byte SDBBP.
    depc += 4;
  }
  write_depc(depc);
}

}  // namespace varnu
