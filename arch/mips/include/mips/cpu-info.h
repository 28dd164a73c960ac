// The per-processor information record `cpu_data`: identity, ISA level,
// options and extensions, TLB and cache geometry.  The processor probe fills
// it at start-up; the cache, TLB and watch-register code fill their own
// fields; nearly every processor-specific routine reads it.
#pragma once

#include <varnu/compiler.h>
#include <varnu/cpumask.h>  // NR_CPUS: the two hardware threads of the BMIPS4380
#include <varnu/types.h>

namespace varnu {

// Geometry of one cache.
struct cache_geometry {
  u32 way_bytes;  // bytes per way
  u16 set_count;
  u8 way_count;
  u8 line_bytes;
  u8 way_shift;   // the address bit that selects the way in index operations
  u8 flags;       // CACHE_ flags below
};

enum : u8 {
  CACHE_NOT_PRESENT = 0x01,
  CACHE_VTAG = 0x02,     // virtually tagged
  CACHE_ALIASES = 0x04,  // a way is larger than a page: virtual aliases possible
};

// Virtualization fields: filled only on processors with the virtualization
// extension, so they stay zero on this system.
struct cpu_guest_info {
  u32 ase_bits;       // the guest's extensions, fixed
  u32 ase_bits_dyn;   // and changeable
  u64 option_bits __aligned(8);      // the guest's options, fixed
  u64 option_bits_dyn __aligned(8);  // and changeable
  u8 config_present;  // which guest Config registers exist
  u8 kscratch_bits;   // the guest's KScratch mask
};

struct cpu_info {
  u32 asid_last;  // 8-bit ASID in the low bits, generation count above
  u32 ase_bits;   // CPU_ASE_ bits
  u64 option_bits __aligned(8);  // CPU_OPT_ bits
  u32 delay_loops;  // calibrated delay-loop count per tick
  u32 prid;         // CP0 PRId: company 23-16, implementation 15-8, revision 7-0
  u32 fpu_ident;    // FIR, or a synthesised value without an FPU
  u32 fcsr_init;
  u32 fcsr_fixed;   // FCSR bits a user write cannot change
  u32 msa_ident;
  u32 core_type;    // CPU_TYPE_ value
  s32 isa_bits;     // CPU_ISA_ bits
  s32 tlb_entries;  // VTLB plus FTLB
  s32 vtlb_entries;
  s32 ftlb_sets;
  s32 ftlb_ways;
  cache_geometry icache_desc;
  cache_geometry dcache_desc;
  cache_geometry vcache_desc;
  cache_geometry scache_desc;
  cache_geometry tcache_desc;
  s32 shadow_sets;
  s32 package_id;
  s32 core_id;
  void *platform_ptr;
  u32 watch_count;
  u32 watch_usable;
  u16 watch_masks[4];
  u32 kscratch_bits;  // KScratch registers usable by the kernel (Config4 23-16)
  u32 wc_attr;        // write-combining cache attribute, in page-table position
  u32 htw_nesting;
  cpu_guest_info guest_info;
  u32 guest_timer_offset_mask;
  u32 guest_id_mask;
  u32 guest_id_last;
} __aligned(64);  // one data-cache line each

extern cpu_info cpu_data[NR_CPUS];

// option_bits
enum : u64 {
  CPU_OPT_TLB = 1ULL << 0,
  CPU_OPT_4KEX = 1ULL << 1,
  CPU_OPT_3K_CACHE = 1ULL << 2,
  CPU_OPT_4K_CACHE = 1ULL << 3,
  CPU_OPT_TX39_CACHE = 1ULL << 4,
  CPU_OPT_FPU = 1ULL << 5,
  CPU_OPT_32FPR = 1ULL << 6,
  CPU_OPT_COUNTER = 1ULL << 7,
  CPU_OPT_WATCH = 1ULL << 8,
  CPU_OPT_DIVEC = 1ULL << 9,
  CPU_OPT_VCE = 1ULL << 10,
  // Set by the cache probe, read by the page clear and copy generators:
  // usable prefetch, and the create-dirty-exclusive cache operations of
  // the primary data and the secondary cache.
  CPU_OPT_PREFETCH = 1ULL << 11,
  CPU_OPT_CACHE_CDEX_P = 1ULL << 12,
  CPU_OPT_MCHECK = 1ULL << 13,
  CPU_OPT_EJTAG = 1ULL << 14,
  CPU_OPT_NOFPUEX = 1ULL << 15,
  CPU_OPT_LLSC = 1ULL << 16,
  CPU_OPT_CACHE_CDEX_S = 1ULL << 17,
  CPU_OPT_VINT = 1ULL << 19,
  CPU_OPT_VEIC = 1ULL << 20,
  CPU_OPT_ULRI = 1ULL << 21,
  CPU_OPT_PCI = 1ULL << 22,
  CPU_OPT_RIXI = 1ULL << 23,
  CPU_OPT_MICROMIPS = 1ULL << 24,
  CPU_OPT_TLBINV = 1ULL << 25,
  CPU_OPT_SEGMENTS = 1ULL << 26,
  CPU_OPT_EVA = 1ULL << 27,
  CPU_OPT_HTW = 1ULL << 28,
  CPU_OPT_RIXIEX = 1ULL << 29,
  CPU_OPT_MAAR = 1ULL << 30,
  CPU_OPT_FRE = 1ULL << 31,
  CPU_OPT_RW_LLB = 1ULL << 32,
  CPU_OPT_XPA = 1ULL << 33,
  CPU_OPT_CDMM = 1ULL << 34,
  CPU_OPT_BP_GHIST = 1ULL << 35,
  CPU_OPT_SP = 1ULL << 36,
  CPU_OPT_FTLB = 1ULL << 37,
  CPU_OPT_NAN_LEGACY = 1ULL << 38,
  CPU_OPT_NAN_2008 = 1ULL << 39,
  CPU_OPT_VP = 1ULL << 40,
  CPU_OPT_LDPTE = 1ULL << 41,
  CPU_OPT_MVH = 1ULL << 42,
  CPU_OPT_EBASE_WG = 1ULL << 43,
  CPU_OPT_BADINSTR = 1ULL << 44,
  CPU_OPT_BADINSTRP = 1ULL << 45,
  CPU_OPT_CTXTC = 1ULL << 46,
  CPU_OPT_PERF = 1ULL << 47,
  CPU_OPT_GUESTCTL0EXT = 1ULL << 48,
  CPU_OPT_GUESTCTL1 = 1ULL << 49,
  CPU_OPT_GUESTCTL2 = 1ULL << 50,
  CPU_OPT_GUESTID = 1ULL << 51,
  CPU_OPT_DRG = 1ULL << 52,
};

// ase_bits
enum : u32 {
  CPU_ASE_MIPS16 = 0x1,
  CPU_ASE_MDMX = 0x2,
  CPU_ASE_MIPS3D = 0x4,
  CPU_ASE_SMARTMIPS = 0x8,
  CPU_ASE_DSP = 0x10,
  CPU_ASE_MT = 0x20,
  CPU_ASE_DSP2 = 0x40,
  CPU_ASE_VZ = 0x80,
  CPU_ASE_MSA = 0x100,
  CPU_ASE_DSP3 = 0x200,
};

// isa_bits.  Declaring a level declares every level it contains.
enum : s32 {
  CPU_ISA_II = 0x1,
  CPU_ISA_III = 0x2,
  CPU_ISA_IV = 0x4,
  CPU_ISA_V = 0x8,
  CPU_ISA_M32R1 = 0x10,
  CPU_ISA_M32R2 = 0x20,
  CPU_ISA_M64R1 = 0x40,
  CPU_ISA_M64R2 = 0x80,
  CPU_ISA_M32R6 = 0x100,
  CPU_ISA_M64R6 = 0x200,
  CPU_ISA_MIPS32R1_LEVELS = 0x11,
  CPU_ISA_MIPS32R2_LEVELS = 0x31,
  CPU_ISA_MIPS32R6_LEVELS = 0x100,
  CPU_ISA_MIPS64R1_LEVELS = 0x5f,
  CPU_ISA_MIPS64R2_LEVELS = 0xff,
  CPU_ISA_MIPS64R6_LEVELS = 0x300,
};

// core_type: the Zuzireru types.
enum : u32 {
  CPU_TYPE_UNKNOWN = 0,
  CPU_TYPE_BMIPS32 = 56,
  CPU_TYPE_BMIPS3300 = 57,
  CPU_TYPE_BMIPS4350 = 58,
  CPU_TYPE_BMIPS4380 = 59,
  CPU_TYPE_BMIPS5000 = 60,
};

}  // namespace varnu
