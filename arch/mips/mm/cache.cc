// The primary-cache probe, the line and whole-cache primitives, the
// instruction-fetch coherence of a range, and the page-protection table.
// Every primitive acts on the calling processor's caches only.
#include <mips/cacheflush.h>
#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/pgtable-bits.h>
#include <mips/r4kcache.h>
#include <mips/smp.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

namespace varnu {

// Filled by probe_pcache, which always sets scache_size to 0.
unsigned long icache_size, dcache_size, scache_size;
// Mask for cache-colour comparisons: it stays 0xfff unless a data-cache way is larger than a page.
unsigned long shm_align_mask = 0xfff;
// Indexed by the sum of read 1, write 2, exec 4 and shared 8; filled by setup_protection_map.
pgprot_t protection_map[16];

namespace {

constexpr unsigned long LINE = 64;        // the only line size provided
constexpr unsigned long PAGE_BYTES = 4096;
// Base address for the index operations; the way offset and the line step are added to it.
constexpr unsigned long INDEX_BASE = 0x80000000UL;

cpu_info &me() { return cpu_data[raw_smp_processor_id()]; }

const char *way_text(unsigned ways) {
  static const char *const text[] = {"direct mapped", "2-way",  "3-way",  "4-way",  "5-way",  "6-way",
                                     "7-way",         "8-way",  "9-way",  "10-way", "11-way", "12-way",
                                     "13-way",        "14-way", "15-way", "16-way"};
  // Counts outside 1..16 yield an empty string.
  return ways >= 1 && ways <= 16 ? text[ways - 1] : "";
}

// Index of the lowest set bit: 8192 gives 13, while 0 and odd values give 0.
unsigned lowest_bit(unsigned long v) {
  unsigned n = 0;
  while (v && !(v & 1)) {
    v >>= 1;
    n++;
  }
  return n;
}

// Index operations over every line of every way, 32 lines per step.
template <unsigned Op>
void blast_index(const cache_geometry &g) {
  const unsigned long way_bytes = g.way_bytes;
  for (unsigned w = 0; w < g.way_count; w++) {
    // Ways lie way_shift bits apart: with way_shift 13, way 1 starts at base + 0x2000.
    const unsigned long base = INDEX_BASE + (static_cast<unsigned long>(w) << g.way_shift);
    // Each outer step covers 32 lines of 64 bytes, 2048 bytes.
    for (unsigned long a = base; a < base + way_bytes; a += 32 * LINE)
      for (unsigned i = 0; i < 32; i++) cache_op(Op, a + i * LINE);
  }
}

template <unsigned Op>
void blast_page(unsigned long addr) {
  // The address is rounded down to its page, and all 64 lines of those 4096 bytes are hit.
  addr &= ~(PAGE_BYTES - 1);
  for (unsigned long a = addr; a < addr + PAGE_BYTES; a += 32 * LINE)
    for (unsigned i = 0; i < 32; i++) cache_op(Op, a + i * LINE);
}

}  // namespace

void r4k_blast_dcache() { blast_index<Index_Writeback_Inv_D>(me().dcache_desc); }
void r4k_blast_icache() { blast_index<Index_Invalidate_I>(me().icache_desc); }
void r4k_blast_dcache_page(unsigned long addr) { blast_page<Hit_Writeback_Inv_D>(addr); }
void r4k_blast_icache_page(unsigned long addr) { blast_page<Hit_Invalidate_I>(addr); }

void r4k_flush_icache_range_local(unsigned long start, unsigned long end, bool user) {
  // first and last are the lines holding start and end - 1, and both loops include them, so end
  // must be above start.
  const unsigned long first = start & ~(LINE - 1), last = (end - 1) & ~(LINE - 1);
  // The data side goes first, so stored bytes reach memory before the instruction lines are
  // invalidated and refetched.
  if (end - start >= dcache_size) {
    r4k_blast_dcache();
  } else {
    for (unsigned long a = first;; a += LINE) {
      if (user)
        protected_cache_op(Hit_Writeback_Inv_D, a);
      else
        cache_op(Hit_Writeback_Inv_D, a);
      if (a == last) break;
    }
  }
  // The thresholds differ: the data side blasts at sizes of dcache_size or more, the instruction
  // side only above icache_size.
  if (end - start > icache_size) {
    r4k_blast_icache();
  } else {
    for (unsigned long a = first;; a += LINE) {
      if (user)
        protected_cache_op(Hit_Invalidate_I, a);
      else
        cache_op(Hit_Invalidate_I, a);
      if (a == last) break;
    }
  }
}

void probe_pcache() {
  cpu_info &c = me();
  const unsigned long config = read_c0_config();
  // Config1 can be read only when Config's top bit is set; without it the geometry is unknown and
  // the boot stops.
  if (!(config & 0x80000000UL)) panic("Don't know how to probe P-caches on this cpu.");
  const unsigned long config1 = read_c0_config1();

  unsigned lsize = (config1 >> 19) & 7;
  if (lsize == 7) panic("Invalid icache line size");
  // Line size is 2 << L: L = 4 gives 32 bytes, and L = 0 means no cache, recorded as 0.
  c.icache_desc.line_bytes = static_cast<u8>(lsize ? 2U << lsize : 0);
  // Sets per way are 32 << ((S + 1) & 7): S = 1 gives 128, and S = 7 wraps to 32.
  c.icache_desc.set_count = static_cast<u16>(32U << ((((config1 >> 22) & 7) + 1) & 7));
  // Associativity field A gives A + 1 ways.
  c.icache_desc.way_count = static_cast<u8>(1 + ((config1 >> 16) & 7));
  // For example, 128 sets × 4 ways × 32 bytes = 16384 bytes, and way_shift is then
  // lowest_bit(4096) = 12.
  icache_size = static_cast<unsigned long>(c.icache_desc.set_count) * c.icache_desc.way_count *
                c.icache_desc.line_bytes;
  c.icache_desc.way_shift = static_cast<u8>(lowest_bit(icache_size / c.icache_desc.way_count));
  // The bit tested here sets CACHE_VTAG, printed below as VIVT.
  c.icache_desc.flags = (config & 0x8) ? CACHE_VTAG : 0;

  lsize = (config1 >> 10) & 7;
  if (lsize == 7) panic("Invalid dcache line size");
  c.dcache_desc.line_bytes = static_cast<u8>(lsize ? 2U << lsize : 0);
  c.dcache_desc.set_count = static_cast<u16>(32U << ((((config1 >> 13) & 7) + 1) & 7));
  c.dcache_desc.way_count = static_cast<u8>(1 + ((config1 >> 7) & 7));
  dcache_size = static_cast<unsigned long>(c.dcache_desc.set_count) * c.dcache_desc.way_count *
                c.dcache_desc.line_bytes;
  c.dcache_desc.way_shift = static_cast<u8>(lowest_bit(dcache_size / c.dcache_desc.way_count));
  c.option_bits |= CPU_OPT_PREFETCH;

  // way_bytes is derived once both sizes are known; set_count is recomputed only when a line size
  // exists, so no division by zero occurs.
  auto finish = [](cache_geometry &g, unsigned long size) {
    g.way_bytes = static_cast<u32>(size / g.way_count);
    if (g.line_bytes) g.set_count = static_cast<u16>(size / (g.way_count * g.line_bytes));
  };
  finish(c.icache_desc, icache_size);
  finish(c.dcache_desc, dcache_size);
  // A way larger than a page lets one physical page occupy different lines depending on its
  // virtual address: 32 KiB in 2 ways gives 16 KiB ways and sets CACHE_ALIASES.
  c.dcache_desc.flags = c.dcache_desc.way_bytes > PAGE_BYTES ? CACHE_ALIASES : 0;

  printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n", static_cast<long>(icache_size >> 10),
         (c.icache_desc.flags & CACHE_VTAG) ? "VIVT" : "VIPT", way_text(c.icache_desc.way_count),
         static_cast<int>(c.icache_desc.line_bytes));
  printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n", static_cast<long>(dcache_size >> 10),
         way_text(c.dcache_desc.way_count), "VIPT",
         (c.dcache_desc.flags & CACHE_ALIASES) ? "cache aliases" : "no aliases",
         static_cast<int>(c.dcache_desc.line_bytes));

  // Panics when a secondary cache is reported on any of these ISA levels.
  if (!(c.scache_desc.flags & CACHE_NOT_PRESENT) && (c.isa_bits & (CPU_ISA_M32R1 | CPU_ISA_M32R2 | CPU_ISA_M64R1 |
                                                                  CPU_ISA_M64R2 | CPU_ISA_M32R6 | CPU_ISA_M64R6)))
    panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
  scache_size = 0;

  // 16 KiB ways give 0x3fff, so colour comparisons also check address bits 12–13.
  shm_align_mask = c.dcache_desc.way_bytes > PAGE_BYTES ? c.dcache_desc.way_bytes - 1 : 0xfff;
}

void setup_protection_map() {
  // Reads _page_cachable_default, so it must run after r4k_cache_init sets the attribute, as
  // cpu_cache_init orders it.
  const unsigned long C = _page_cachable_default | PTE_PRESENT;
  const unsigned long W = PTE_WRITE, NX = PTE_NO_EXEC, NR = PTE_NO_READ;
  const bool rixi = cpu_has_rixi();
  for (unsigned i = 0; i < 16; i++) {
    const bool read = i & 1, write = i & 2, exec = i & 4, shared = i & 8;
    unsigned long v = C;
    if (shared && write) v |= W;  // private writable: copy-on-write sets it
    // When cpu_has_rixi is true, non-exec entries get NX, and those that are also unreadable get
    // NR; otherwise only entries with no access at all get NR. Entry 1 (read only) is C | NX with
    // it and plain C without.
    if (rixi) {
      if (!exec) {
        v |= NX;
        if (!read) v |= NR;
      }
    } else if (!read && !write && !exec) {
      v |= NR;
    }
    protection_map[i] = pgprot_t{v};
  }
}

}  // namespace varnu
