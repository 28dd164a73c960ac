// Processor identification.  Every processor probes itself before it does
// anything else: PRId and the Config registers give the type, the ISA
// level, the options and extensions and the TLB size; without an FPU the
// floating-point identity is synthesised for the emulator.  The system runs
// on the Zuzireru BMIPS4380 only and stops on anything else.
#include <mips/cpu-probe.h>
#include <mips/watch.h>
#include <mips/io.h>
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

namespace varnu {

// Indexed by processor number. cpu_probe_zuzireru stores the matching table row's name here, and
// cpu_probe stops with BUG_ON if the entry is still null.
const char *__cpu_name[NR_CPUS];
// Set only when processor 0 probes, so every processor reports the boot processor's platform
// string.
const char *__elf_platform;
unsigned long elf_hwcap;

// The NaN policy read by the switches in cpu_set_nofpu_2008 and cpu_set_nan_2008; ieee754_setup
// replaces it with the matched word's position in its list.
int ieee754 = IEEE754_STRICT;
bool mips_use_nan_legacy;
bool mips_use_nan_2008;
// cpu_set_fpu_opts saves fcsr_fixed here before its probe overwrites it; cpu_set_nofpu_opts
// restores fcsr_fixed from it.
u32 mips_nofpu_msk31;

// Set by the boot options below. cpu_probe tests them on every processor, so each later probe
// strips the same features the option stripped from processor 0.
int mips_fpu_disabled;
int mips_dsp_disabled;
int mips_htw_disabled;
int mips_ftlb_disabled;
// Set once decode_ftlb accepts a fixed-page TLB; while it is 0, ftlb_disable has nothing to undo.
int mips_has_ftlb_configured;

// Bit 6 of core register 0 as read by bmips_check_caps: 1 means Count does not depend on the clock
// divisor.
int fixed_counter_freq;

namespace {

// Each decode_configN returns this bit, so decode_configs stops at the first Config register that
// says no successor exists.
constexpr u32 M_BIT = 1u << 31;  // the next Config register exists
constexpr u32 FCSR_NAN2008 = 1u << 18;
constexpr u32 FCSR_ABS2008 = 1u << 19;
constexpr u32 FCSR_2008_BITS = FCSR_NAN2008 | FCSR_ABS2008;
constexpr u32 FIR_F64 = 1u << 22;
constexpr u32 FIR_HAS2008 = 1u << 23;
constexpr u32 FIR_FREP = 1u << 29;
constexpr u32 FIR_3D = 1u << 19;
constexpr s32 ISA_MIPS32_64_RELEASE = 0x3f0;
constexpr s32 ISA_R2_OR_R6 = 0x3a0;
constexpr s32 ISA_R6 = CPU_ISA_M32R6 | CPU_ISA_M64R6;

bool is_release(const cpu_info *c) { return c->isa_bits & ISA_MIPS32_64_RELEASE; }
bool is_r6(const cpu_info *c) { return c->isa_bits & ISA_R6; }

// Returns the 1-based position of the highest set bit, and 0 for 0. Examples: fls(1)=1 and
// fls(4)=3.
unsigned fls(u32 v) {
  unsigned n = 0;
  for (; v; v >>= 1) n++;
  return n;
}

// FPU control-register accesses with Status.CU1 set around each.
u32 fpu_read(bool fir) {
  // Status is saved and restored so coprocessor 1 is enabled only for this one access. Each ehb
  // makes a Status write take effect before the next instruction depends on it.
  unsigned long s = read_c0_status();
  write_c0_status(s | ST0_CU1);
  ehb();
  u32 v = static_cast<u32>(fir ? read_fpu_fir() : read_fpu_fcsr());
  write_c0_status(s);
  ehb();
  return v;
}
void fpu_write_fcsr(u32 v) {
  unsigned long s = read_c0_status();
  write_c0_status(s | ST0_CU1);
  ehb();
  write_fpu_fcsr(v);
  write_c0_status(s);
  ehb();
}

bool decode_config0(cpu_info *c) {
  u32 config0 = static_cast<u32>(read_c0_config());
  // The MMU type in bits 9..7: value 1 means a TLB, and value 4 also adds the fixed-page TLB.
  u32 mt = (config0 >> 7) & 7;
  if (mt == 1) c->option_bits |= CPU_OPT_TLB;
  if (mt == 4) c->option_bits |= CPU_OPT_TLB | CPU_OPT_FTLB;
  u32 at = (config0 >> 13) & 3, ar = (config0 >> 10) & 7;
  static const s32 mips32_levels[] = {CPU_ISA_MIPS32R1_LEVELS, CPU_ISA_MIPS32R2_LEVELS, CPU_ISA_MIPS32R6_LEVELS};
  static const s32 mips64_levels[] = {CPU_ISA_MIPS64R1_LEVELS, CPU_ISA_MIPS64R2_LEVELS, CPU_ISA_MIPS64R6_LEVELS};
  // The AT and AR fields pick a row: at=0 selects the 32-bit table, and ar=1 selects its second
  // entry. Any other at value, or ar above 2, would index past the tables, so it panics first.
  if ((at != 0 && at != 2) || ar > 2) panic(KERN_ERR "Unsupported ISA type, c0.config0: %d.", static_cast<int>(at));
  c->isa_bits |= (at == 0 ? mips32_levels : mips64_levels)[ar];
  BUG_ON(!(config0 & M_BIT));
  return config0 & M_BIT;
}

bool decode_config1(cpu_info *c) {
  u32 config1 = static_cast<u32>(read_c0_config1());
  if (config1 & (1u << 5)) c->ase_bits |= CPU_ASE_MDMX;
  if (config1 & (1u << 4)) c->option_bits |= CPU_OPT_PERF;
  if (config1 & (1u << 3)) c->option_bits |= CPU_OPT_WATCH;
  if (config1 & (1u << 2)) c->ase_bits |= CPU_ASE_MIPS16;
  if (config1 & (1u << 1)) c->option_bits |= CPU_OPT_EJTAG;
  if (config1 & (1u << 0)) c->option_bits |= CPU_OPT_FPU | CPU_OPT_32FPR;
  if (cpu_data[0].option_bits & CPU_OPT_TLB) {
    // The size field holds the entry count minus one, so a field of 15 gives 16 entries. The TLB
    // test reads processor 0's options.
    c->tlb_entries = c->vtlb_entries = static_cast<s32>(((config1 >> 25) & 0x3f) + 1);
    c->ftlb_sets = 0;
  }
  return config1 & M_BIT;
}

bool decode_config2(cpu_info *c) {
  u32 config2 = static_cast<u32>(read_c0_config2());
  // A nonzero secondary-cache line-size field undoes the CACHE_NOT_PRESENT that decode_configs
  // set.
  if ((config2 >> 4) & 0xf) c->scache_desc.flags &= static_cast<u8>(~CACHE_NOT_PRESENT);
  return config2 & M_BIT;
}

bool decode_config3(cpu_info *c) {
  u32 config3 = static_cast<u32>(read_c0_config3());
  struct bit_map {
    u8 bit;
    bool ase;
    u64 value;
  };
  // Each row copies one Config3 bit into ase_bits (ase true) or option_bits. Bit 1 appears twice,
  // so it sets SmartMIPS and also RIXI and CTXTC; bits 12 and 9 can set those two on their own.
  static const bit_map map[] = {
      {1, true, CPU_ASE_SMARTMIPS}, {1, false, CPU_OPT_RIXI | CPU_OPT_CTXTC},
      {12, false, CPU_OPT_RIXI},    {9, false, CPU_OPT_CTXTC},
      {10, true, CPU_ASE_DSP},      {11, true, CPU_ASE_DSP2},
      {5, false, CPU_OPT_VINT},     {6, false, CPU_OPT_VEIC},
      {7, false, CPU_OPT_XPA},      {2, true, CPU_ASE_MT},
      {13, false, CPU_OPT_ULRI},    {23, true, CPU_ASE_VZ},
      {25, false, CPU_OPT_SEGMENTS}, {26, false, CPU_OPT_BADINSTR},
      {27, false, CPU_OPT_BADINSTRP}, {28, true, CPU_ASE_MSA},
      {3, false, CPU_OPT_CDMM},     {4, false, CPU_OPT_SP},
  };
  for (const bit_map &m : map) {
    if (!(config3 & (1u << m.bit))) continue;
    if (m.ase)
      c->ase_bits |= static_cast<u32>(m.value);
    else
      c->option_bits |= m.value;
  }
  // DSP3 needs both the DSP2 bit and release 6.
  if ((config3 & (1u << 11)) && is_r6(c)) c->ase_bits |= CPU_ASE_DSP3;
  // Any nonzero value in the two-bit field at 14 counts.
  if ((config3 >> 14) & 3) c->option_bits |= CPU_OPT_MICROMIPS;
  if (config3 & (1u << 24)) {
    c->option_bits |= CPU_OPT_HTW;
    c->htw_nesting = 0;
  }
  return config3 & M_BIT;
}

// A fixed-page-size TLB whose page-size field is `ps_bits` wide at bit 8.
void decode_ftlb(cpu_info *c, u32 config4, unsigned ps_bits) {
  if (mips_ftlb_disabled) return;
  // ps_bits of 5 masks bits 12..8 and 3 masks bits 10..8. A value of 1 is written there, and the
  // read-back shows whether the hardware keeps it.
  u32 field = ((1u << ps_bits) - 1) << 8;
  write_c0_config4((config4 & ~field) | (1u << 8));
  u32 back = static_cast<u32>(read_c0_config4());
  if ((back & field) != (1u << 8)) {
    pr_err("PAGE_SIZE 0x%lx is not supported by FTLB (config4=0x%x)\n", 4096UL, back);
    set_ftlb_enable(c, 0);
    mips_ftlb_disabled = 1;
    return;
  }
  // Example: a low nibble of 3 and a ways field of 2 give 8 sets of 4 ways, so 32 entries are
  // added to tlb_entries.
  c->ftlb_sets = 1 << (back & 0xf);
  c->ftlb_ways = static_cast<s32>(((back >> 4) & 0xf) + 2);
  c->tlb_entries += c->ftlb_sets * c->ftlb_ways;
  mips_has_ftlb_configured = 1;
}

bool decode_config4(cpu_info *c) {
  u32 config4 = static_cast<u32>(read_c0_config4());
  if (cpu_data[0].option_bits & CPU_OPT_TLB) {
    if (((config4 >> 29) & 3) == 2) c->option_bits |= CPU_OPT_TLBINV;
    // On release 6 the kind comes from the FTLB option that decode_config0 set (3 if present, else
    // 0). Earlier releases read the two-bit field at 14.
    unsigned kind = is_r6(c) ? ((c->option_bits & CPU_OPT_FTLB) ? 3 : 0) : (config4 >> 14) & 3;
    switch (kind) {
      case 1:
        // Case 1 grows the variable TLB by 64 per unit of the low byte, so 2 adds 128 entries.
        c->tlb_entries += static_cast<s32>((config4 & 0xff) * 64);
        c->vtlb_entries = c->tlb_entries;
        break;
      case 3:
        // Case 3 adds 64 per unit of bits 27..24 to the variable TLB, then probes the fixed TLB
        // with a 5-bit page field.
        c->vtlb_entries += static_cast<s32>(((config4 >> 24) & 0xf) * 64);
        c->tlb_entries = c->vtlb_entries;
        decode_ftlb(c, config4, 5);
        break;
      case 2:
        decode_ftlb(c, config4, 3);
        break;
      default:
        break;
    }
  }
  c->kscratch_bits = (config4 >> 16) & 0xff;
  // The kernel uses 8-bit address-space ids.
  WARN_ON(config4 & (1u << 28));
  return config4 & M_BIT;
}

void decode_config5(cpu_info *c) {
  u32 config5 = static_cast<u32>(read_c0_config5());
  // The bits are cleared both in the value written back and in the copy tested below.
  config5 &= ~((1u << 2) | (1u << 9));  // user FR and FRE control off
  write_c0_config5(config5);
  if (config5 & (1u << 28)) c->option_bits |= CPU_OPT_EVA;
  if (config5 & (1u << 3)) c->option_bits |= CPU_OPT_MAAR;
  if (config5 & (1u << 4)) c->option_bits |= CPU_OPT_RW_LLB;
  if (config5 & (1u << 5)) c->option_bits |= CPU_OPT_MVH;
  if ((config5 & (1u << 7)) && is_r6(c)) c->option_bits |= CPU_OPT_VP;
}

void probe_ebase_wg(cpu_info *c) {
  constexpr unsigned long WG = 1u << 11;
  unsigned long ebase = read_c0_ebase();
  // A WG bit that already reads 1 proves the bit exists. Otherwise it is written once with
  // Status.BEV set, so exceptions use the boot vectors while EBase is changed; then EBase and
  // Status are put back.
  if (ebase & WG) {
    c->option_bits |= CPU_OPT_EBASE_WG;
    return;
  }
  unsigned long status = read_c0_status();
  write_c0_status(status | ST0_BEV);
  ehb();
  write_c0_ebase(ebase | WG);
  ehb();
  if (read_c0_ebase() & WG) c->option_bits |= CPU_OPT_EBASE_WG;
  write_c0_ebase(ebase);
  write_c0_status(status);
  ehb();
}

void cpu_set_fpu_opts(cpu_info *c) {
  u32 fir = fpu_read(true);
  c->fpu_ident = fir;
  // Runs before the probe below replaces fcsr_fixed, so the saved value is the one cpu_probe set.
  mips_nofpu_msk31 = c->fcsr_fixed;
  if (is_release(c)) {
    if (fir & FIR_3D) c->ase_bits |= CPU_ASE_MIPS3D;
    if (fir & FIR_FREP) c->option_bits |= CPU_OPT_FRE;
  }

  // Which FCSR bits can be written at all.
  u32 f = c->fcsr_init;
  // Writes fcsr_init with bits 31..18 all clear, then all set. A bit that reads the same both
  // times cannot be written and stays in fcsr_fixed; bits 17..0 never count. The last write
  // restores fcsr_init.
  fpu_write_fcsr(f & 0x3ffff);
  u32 r0 = fpu_read(false);
  fpu_write_fcsr(f | 0xfffc0000);
  u32 r1 = fpu_read(false);
  fpu_write_fcsr(f);
  c->fcsr_fixed = ~(r0 ^ r1) & ~0x3ffffu;

  // Which NaN encodings the FPU can use.
  if (is_release(c) && (fir & FIR_HAS2008)) {
    f = fpu_read(false);
    fpu_write_fcsr(f & ~FCSR_2008_BITS);
    r0 = fpu_read(false);
    fpu_write_fcsr(f | FCSR_2008_BITS);
    r1 = fpu_read(false);
    fpu_write_fcsr(f);
    // If NAN2008 can read 0, legacy NaNs are available; if it can read 1, 2008 NaNs are.
    if (!(r0 & FCSR_NAN2008)) c->option_bits |= CPU_OPT_NAN_LEGACY;
    if (r1 & FCSR_NAN2008) c->option_bits |= CPU_OPT_NAN_2008;
    static const u32 bits[] = {FCSR_ABS2008, FCSR_NAN2008};
    // An ABS2008 or NAN2008 bit that toggled becomes writable. A bit that did not toggle keeps its
    // current hardware value in fcsr_init.
    for (u32 bit : bits) {
      if ((r0 ^ r1) & bit)
        c->fcsr_fixed &= ~bit;
      else
        c->fcsr_init = (c->fcsr_init & ~bit) | (f & bit);
    }
  } else {
    c->option_bits |= CPU_OPT_NAN_LEGACY;
  }
  // cpu_set_nan_2008 reads processor 0's options, so the global NaN flags follow the boot
  // processor.
  cpu_set_nan_2008();
}

struct zuzireru_type {
  u8 impl;
  u8 rev_lo, rev_hi;  // revisions this row covers
  u32 type;
  const char *name;
  const char *platform;
  u64 options;
};

// Tried in order; the first row that matches decides.
const zuzireru_type zuzireru_types[] = {
    {0x40, 0x00, 0xff, CPU_TYPE_BMIPS32, "Zuzireru BMIPS32", "bmips32", 0},
    {0x80, 0x00, 0xff, CPU_TYPE_BMIPS32, "Zuzireru BMIPS32", "bmips32", 0},
    {0x00, 0x00, 0xff, CPU_TYPE_BMIPS3300, "Zuzireru BMIPS3300", "bmips3300", 0},
    {0x90, 0x00, 0xff, CPU_TYPE_BMIPS3300, "Zuzireru BMIPS3300", "bmips3300", 0},
    {0x91, 0x00, 0xff, CPU_TYPE_BMIPS3300, "Zuzireru BMIPS3300", "bmips3300", 0},
    {0xa0, 0x40, 0x6f, CPU_TYPE_BMIPS4380, "Zuzireru BMIPS4380", "bmips4380", CPU_OPT_RIXI},
    {0xa0, 0x00, 0xff, CPU_TYPE_BMIPS4350, "Zuzireru BMIPS4350", "bmips4350", 0},
    {0x5a, 0x00, 0xff, CPU_TYPE_BMIPS5000, "Zuzireru BMIPS5000", "bmips5000", CPU_OPT_RIXI | CPU_OPT_ULRI},
    {0x5b, 0x00, 0xff, CPU_TYPE_BMIPS5000, "Zuzireru BMIPS5200", "bmips5000", CPU_OPT_RIXI | CPU_OPT_ULRI},
};

// decode_configs replaces option_bits wholesale, so it must run before the row's options are ORed
// in.
void cpu_probe_zuzireru(cpu_info *c, unsigned cpu) {
  decode_configs(c);
  u32 impl = (c->prid >> 8) & 0xff, rev = c->prid & 0xff;
  for (const zuzireru_type &t : zuzireru_types) {
    // Both 0xa0 rows share impl: revisions 0x40-0x6f stop at the first of them, and all other
    // revisions fall to the second. No match leaves the name null and the type unknown.
    if (t.impl != impl || rev < t.rev_lo || rev > t.rev_hi) continue;
    c->core_type = t.type;
    __cpu_name[cpu] = t.name;
    if (cpu == 0) __elf_platform = t.platform;
    c->option_bits |= t.options;
    return;
  }
}

}  // namespace

int set_ftlb_enable(cpu_info *c, unsigned flags) {
  // Only processor classes with a fixed-page-size TLB have its controls;
  // none of the Zuzireru types has one.
  (void)c;
  (void)flags;
  return 1;
}

void decode_configs(cpu_info *c) {
  // The baseline options overwrite anything a previous probe left.
  c->option_bits = CPU_OPT_4KEX | CPU_OPT_4K_CACHE | CPU_OPT_COUNTER | CPU_OPT_DIVEC | CPU_OPT_LLSC |
                   CPU_OPT_MCHECK;
  c->scache_desc.flags = CACHE_NOT_PRESENT;
  set_ftlb_enable(c, mips_ftlb_disabled ? 0 : 1);

  // Short-circuit evaluation reads each register only if the one before reported a successor.
  if (decode_config0(c) && decode_config1(c) && decode_config2(c) && decode_config3(c) && decode_config4(c))
    decode_config5(c);

  if (is_r6(c)) probe_ebase_wg(c);

  set_ftlb_enable(c, 2 | (mips_ftlb_disabled ? 0 : 1));
  mips_probe_watch_registers(c);

  if (is_r6(c)) {
    // The core number comes from the low 10 bits of EBase. With MT, the per-VPE bits are shifted
    // off: 2 VPEs shift by fls(2)-1=1, so 5 becomes core 2.
    c->core_id = static_cast<s32>(read_c0_ebase() & 0x3ff);
    if (c->ase_bits & CPU_ASE_MT) {
      u32 vpes = ((read_c0_mvpconf0() >> 10) & 0xf) + 1;
      c->core_id >>= fls(vpes) - 1;
    }
  }
}

void cpu_probe() {
  unsigned cpu = raw_smp_processor_id();
  cpu_info *c = &cpu_data[cpu];

  // Reset before the vendor probe, so the BUG_ON checks below see only what this probe found.
  c->fpu_ident = 0;
  c->core_type = CPU_TYPE_UNKNOWN;
  c->wc_attr = 0x400;  // uncached
  c->fcsr_init = 0;    // round to nearest
  c->fcsr_fixed = 0x7c0000;

  c->prid = static_cast<u32>(read_c0_prid());
  // The company field in bits 23..16 of PRId chooses the decoder.
  switch ((c->prid >> 16) & 0xff) {
    case 0x02:
      cpu_probe_zuzireru(c, cpu);
      break;
    default:
      // No other company's processor runs this system: refused below.
      break;
  }

  BUG_ON(!__cpu_name[cpu]);
  BUG_ON(c->core_type == CPU_TYPE_UNKNOWN);
  BUG_ON(c->core_type != CPU_TYPE_BMIPS4380);

  // The boot options are applied again, because these fields were just rebuilt from hardware.
  if (mips_fpu_disabled) c->option_bits &= ~CPU_OPT_FPU;
  if (mips_dsp_disabled) c->ase_bits &= ~(CPU_ASE_DSP | CPU_ASE_DSP2);
  if (mips_htw_disabled) {
    c->option_bits &= ~CPU_OPT_HTW;
    write_c0_pwctl(read_c0_pwctl() & ~(1UL << 31));
  }

  if (c->option_bits & CPU_OPT_FPU)
    cpu_set_fpu_opts(c);
  else
    cpu_set_nofpu_opts(c);

  if (is_r6(c)) {
    // The shadow-set count is the SRSCtl field at 29..26 plus one.
    c->shadow_sets = static_cast<s32>(((read_c0_srsctl() >> 26) & 0xf) + 1);
    c->option_bits |= CPU_OPT_PCI;
    elf_hwcap |= 1;
  } else {
    c->shadow_sets = 1;
  }
  // The virtualization extension's registers would be probed here; the
  // BMIPS4380 has none.
}

void cpu_report() {
  unsigned cpu = raw_smp_processor_id();
  const cpu_info &c = cpu_data[cpu];
  pr_info("CPU%d revision is: %08x (%s)\n", static_cast<int>(cpu), c.prid, __cpu_name[cpu]);
  if (c.option_bits & CPU_OPT_FPU) pr_info("FPU revision is: %08x\n", c.fpu_ident);
}

// Both NaN options and both 2008 bits are cleared first, then rebuilt from the policy. Strict on a
// release core allows both encodings and leaves the bits writable; the legacy and 2008 policies
// lock the bits.
void cpu_set_nofpu_2008(cpu_info *c) {
  c->option_bits &= ~(CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008);
  c->fcsr_init &= ~FCSR_2008_BITS;
  c->fcsr_fixed &= ~FCSR_2008_BITS;
  switch (ieee754) {
    case IEEE754_STRICT:
      if (is_release(c)) {
        c->option_bits |= CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008;
      } else {
        c->option_bits |= CPU_OPT_NAN_LEGACY;
        c->fcsr_fixed |= FCSR_2008_BITS;
      }
      break;
    case IEEE754_LEGACY:
      c->option_bits |= CPU_OPT_NAN_LEGACY;
      c->fcsr_fixed |= FCSR_2008_BITS;
      break;
    case IEEE754_2008:
      c->option_bits |= CPU_OPT_NAN_2008;
      c->fcsr_init |= FCSR_2008_BITS;
      c->fcsr_fixed |= FCSR_2008_BITS;
      break;
    case IEEE754_RELAXED:
      c->option_bits |= CPU_OPT_NAN_LEGACY | CPU_OPT_NAN_2008;
      break;
  }
}

// Strict uses what the probe found. Legacy falls back to 2008 only without legacy support, 2008
// does the reverse, and relaxed enables both.
void cpu_set_nan_2008() {
  bool l = cpu_data[0].option_bits & CPU_OPT_NAN_LEGACY;
  bool n = cpu_data[0].option_bits & CPU_OPT_NAN_2008;
  switch (ieee754) {
    case IEEE754_STRICT:
      mips_use_nan_legacy = l;
      mips_use_nan_2008 = n;
      break;
    case IEEE754_LEGACY:
      mips_use_nan_legacy = l;
      mips_use_nan_2008 = !l;
      break;
    case IEEE754_2008:
      mips_use_nan_legacy = !n;
      mips_use_nan_2008 = n;
      break;
    case IEEE754_RELAXED:
      mips_use_nan_legacy = mips_use_nan_2008 = true;
      break;
  }
}

void cpu_set_nofpu_opts(cpu_info *c) {
  c->option_bits &= ~CPU_OPT_FPU;
  c->fcsr_fixed = mips_nofpu_msk31;
  cpu_set_nofpu_2008(c);
  cpu_set_nan_2008();
  u32 ident = 0;
  // The identity is built bit by bit, so a core with neither level bit gets 0 here.
  if (is_release(c)) ident |= 0x30000;                      // D and S
  if (c->isa_bits & ISA_R2_OR_R6) ident |= 0x700000;        // F64, L and W
  if (c->option_bits & CPU_OPT_NAN_2008) ident |= FIR_HAS2008;
  c->fpu_ident = ident;
  static_assert(FIR_F64 == 0x400000);
}

void check_bugs32() {}

// Boot options nofpu, nodsp, nohtw, noftlb and the early ieee754.

int fpu_disable(char *) {
  // Processor 0 is changed at once; the flag makes every later cpu_probe do the same.
  cpu_set_nofpu_opts(&cpu_data[0]);
  mips_fpu_disabled = 1;
  return 1;
}

int dsp_disable(char *) {
  cpu_data[0].ase_bits &= ~(CPU_ASE_DSP | CPU_ASE_DSP2);
  mips_dsp_disabled = 1;
  return 1;
}

int htw_disable(char *) {
  mips_htw_disabled = 1;
  cpu_data[0].option_bits &= ~CPU_OPT_HTW;
  // This is the same PWCtl bit 31 that cpu_probe clears on later processors.
  write_c0_pwctl(read_c0_pwctl() & ~(1UL << 31));
  return 1;
}

int ftlb_disable(char *) {
  if (!mips_has_ftlb_configured) return 1;
  cpu_info *c = &cpu_data[0];
  // A nonzero return means the fixed TLB could not be turned off, so the counts are left
  // unchanged.
  if (set_ftlb_enable(c, 0)) {
    pr_warn("Can't turn FTLB off\n");
    return 1;
  }
  if (((read_c0_config4() >> 14) & 3) == 2) {
    pr_warn("FTLB could not be disabled!\n");
    return 1;
  }
  mips_ftlb_disabled = 1;
  mips_has_ftlb_configured = 0;
  pr_info("FTLB has been disabled\n");
  // Removes exactly the sets-times-ways entries that decode_ftlb added.
  c->tlb_entries -= c->ftlb_sets * c->ftlb_ways;
  c->ftlb_sets = c->ftlb_ways = 0;
  return 1;
}

int ieee754_setup(char *s) {
  static const char *const words[] = {"strict", "legacy", "2008", "relaxed"};
  if (!s) return -1;
  int policy = -1;
  // A word matches only when both strings end at the same character, so "leg" and "legacyx" both
  // fail. "2008" sets policy 2.
  for (int i = 0; i < 4; i++) {
    const char *a = s, *b = words[i];
    while (*a && *a == *b) a++, b++;
    if (!*a && !*b) policy = i;
  }
  // An unknown word returns -1 and keeps the previous policy.
  if (policy < 0) return -1;
  ieee754 = policy;
  // Without an FPU, the NaN options are derived from the policy alone, so they are rebuilt before
  // the global flags.
  if (!(cpu_data[0].option_bits & CPU_OPT_FPU)) cpu_set_nofpu_2008(&cpu_data[0]);
  cpu_set_nan_2008();
  return 0;
}

void vazudav_cpu_setup() {
  // The core register block's address is read from selector 6 of the core register, masked.
  char __iomem *core = static_cast<char __iomem *>(zzr_io(static_cast<u32>(read_c0_bmips22(6) & 0x7ffc0000)));
  u32 prid = static_cast<u32>(read_c0_prid());
  if (prid == 0x2a040 || prid == 0x2a042 || prid == 0x2a044 || prid == 0x2a060) {
    u32 v = ioread32(core + 0xc);
    iowrite32(v & ~(7u << 24), core + 0xc);
  }
  // Bit 21 of register 0 is cleared on every processor type; bit 23 there and bit 15 of register 2
  // are set only when RIXI was detected.
  write_c0_bmips22(0, read_c0_bmips22(0) & ~(1UL << 21));
  if (cpu_data[0].option_bits & CPU_OPT_RIXI) {
    write_c0_bmips22(0, read_c0_bmips22(0) | (1UL << 23));
    write_c0_bmips22(2, read_c0_bmips22(2) | (1UL << 15));
  }
}

// A late initcall.
int bmips_check_caps() {
  fixed_counter_freq = (read_c0_bmips22(0) >> 6) & 1;
  pr_info("PM: CP0 COUNT/COMPARE frequency %s on divisor\n", fixed_counter_freq ? "does not depend" : "depends");
  return 0;
}

// The four flags run when their words appear on the command line; ieee754 runs during early
// parameter parsing, and bmips_check_caps runs late in boot.
__setup("noftlb", ftlb_disable);
__setup("nohtw", htw_disable);
__setup("nodsp", dsp_disable);
__setup("nofpu", fpu_disable);
early_param("ieee754", ieee754_setup);
late_initcall(bmips_check_caps);

}  // namespace varnu
