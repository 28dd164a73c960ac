// TLB exception handler synthesis.  See mips/tlbex.h.
//
// The handlers are pure functions of the configuration (tlbex_config): the
// writers below produce the words, build_tlb_refill_handler decides the
// configuration from `cpu_data`, installs the words and keeps the state.
#include <mips/cpu-features.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/tlbex.h>
#include <mips/uasm.h>
#include <varnu/init.h>
#include <varnu/bug.h>
#include <varnu/kernel.h>
#include <varnu/panic.h>
#include <varnu/string.h>

namespace varnu {

// The placeholders in the kernel text (defined in assembly), seen here as
// the word arrays they are.
extern u32 setup_pgd_space[] __asm__("tlbmiss_handler_setup_pgd");
extern u32 setup_pgd_space_end[] __asm__("tlbmiss_handler_setup_pgd_end");
extern u32 tlbl_space[] __asm__("handle_tlbl");
extern u32 tlbl_space_end[] __asm__("handle_tlbl_end");
extern u32 tlbs_space[] __asm__("handle_tlbs");
extern u32 tlbs_space_end[] __asm__("handle_tlbs_end");
extern u32 tlbm_space[] __asm__("handle_tlbm");
extern u32 tlbm_space_end[] __asm__("handle_tlbm_end");

u32 handler_reg_save[NR_CPUS * 16] __aligned(64);

namespace {

// Registers.
constexpr unsigned int AT = 1, V0 = 2, A0 = 4, A1 = 5, A2 = 6, K0 = 26, K1 = 27, RA = 31;
// CP0 registers.
constexpr unsigned int C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3, C0_CONTEXT = 4, C0_BADVADDR = 8,
                       C0_KSCRATCH = 31;

enum label_id : int {
  label_retry = 1,   // the ll of the PTE: start again after a failed sc
  label_slow,        // restore the work registers and go to the slow path
  label_make_valid,  // load fast path: mark the PTE accessed and valid
};

long addr_of(const void *p) { return reinterpret_cast<long>(p); }

// Jump targets are passed with the top four bits cleared: j reaches within
// its own 256 MiB region.
unsigned long jump_target(void (*f)()) { return reinterpret_cast<unsigned long>(f) & 0x0fffffffUL; }

// PTE -> EntryLo in place.
void build_convert_pte(u32 **p, unsigned int reg, const tlbex_config &c) {
  if (!c.rixi) {
    uasm_i_srl(p, reg, reg, PTE_HW_SHIFT);
  } else if (c.fill_includes_sw_bits) {
    // The software bits land in the fill bits, which the hardware ignores.
    uasm_i_rotr(p, reg, reg, PTE_HW_SHIFT);
  } else {
    // No-exec and no-read (bits 4, 5) go round to EntryLo bits 30, 31.
    uasm_i_srl(p, reg, reg, PTE_SW_BITS);
    uasm_i_rotr(p, reg, reg, PTE_HW_SHIFT - PTE_SW_BITS);
  }
}

void build_tlb_write(u32 **p, bool random, const tlbex_config &c) {
  if (c.r6) uasm_i_ehb(p);
  if (random)
    uasm_i_tlbwr(p);
  else
    uasm_i_tlbwi(p);
}

// ptr = address of the directory entry for BadVAddr; tmp is clobbered.
void build_pgd_lookup(u32 **p, unsigned int ptr, unsigned int tmp, const tlbex_config &c) {
  const long pgdc = addr_of(pgd_current);
  if (c.pgd_reg != -1) {
    uasm_i_mfc0(p, ptr, C0_KSCRATCH, static_cast<unsigned int>(c.pgd_reg));
  } else {
    // pgd_current[Context >> 25]: Context >> 23 is the byte offset.
    uasm_i_mfc0(p, ptr, C0_CONTEXT, 0);
    uasm_i_lui(p, tmp, uasm_rel_hi(pgdc));
    uasm_i_srl(p, ptr, ptr, 23);
    uasm_i_addu(p, ptr, tmp, ptr);
  }
  uasm_i_mfc0(p, tmp, C0_BADVADDR, 0);
  if (c.pgd_reg == -1) uasm_i_lw(p, ptr, uasm_rel_lo(pgdc), ptr);
  uasm_i_srl(p, tmp, tmp, PGDIR_SHIFT);
  uasm_i_sll(p, tmp, tmp, 2);
  uasm_i_addu(p, ptr, ptr, tmp);
}

struct work_regs {
  unsigned int pte, ptr, scratch;
};

// Frees the fast paths' work registers: $1 into a KScratch register, or $1
// and $2 into this processor's handler_reg_save slot (address kept in k0).
work_regs build_save(u32 **p, const tlbex_config &c) {
  if (c.scratch_reg != -1) {
    uasm_i_mtc0(p, AT, C0_KSCRATCH, static_cast<unsigned int>(c.scratch_reg));
    return {K0, K1, AT};
  }
  const long save = addr_of(handler_reg_save);
  uasm_i_mfc0(p, K0, C0_CONTEXT, 0);
  uasm_i_srl(p, K0, K0, 25);
  uasm_i_sll(p, K0, K0, 6);
  uasm_i_lui(p, K1, uasm_rel_hi(save));
  uasm_i_addiu(p, K1, K1, uasm_rel_lo(save));
  uasm_i_addu(p, K0, K0, K1);
  uasm_i_sw(p, AT, 0, K0);
  uasm_i_sw(p, V0, 4, K0);
  return {K1, AT, V0};
}

void build_restore(u32 **p, const tlbex_config &c) {
  if (c.scratch_reg != -1) {
    uasm_i_mfc0(p, AT, C0_KSCRATCH, static_cast<unsigned int>(c.scratch_reg));
  } else {
    uasm_i_lw(p, AT, 0, K0);
    uasm_i_lw(p, V0, 4, K0);
  }
}

// Common head: work registers, pointer to the faulting PTE, then (retry
// point) the PTE load-linked and the probe for the entry that faulted.
work_regs build_fastpath_head(u32 **p, uasm_label **l, const tlbex_config &c) {
  const work_regs w = build_save(p, c);
  build_pgd_lookup(p, w.ptr, w.pte, c);
  uasm_i_mfc0(p, w.pte, C0_BADVADDR, 0);
  uasm_i_lw(p, w.ptr, 0, w.ptr);
  uasm_i_srl(p, w.pte, w.pte, PAGE_SHIFT - 2);
  uasm_i_andi(p, w.pte, w.pte, (PTRS_PER_PTE - 1) << 2);
  uasm_i_addu(p, w.ptr, w.ptr, w.pte);
  uasm_build_label(l, *p, label_retry);
  uasm_i_ll(p, w.pte, 0, w.ptr);
  uasm_i_tlbp(p);
  return w;
}

// Store the updated PTE; if another processor changed it meanwhile, start
// again from the ll.
void build_update_pte(u32 **p, uasm_reloc **r, const work_regs &w) {
  uasm_i_sc(p, w.pte, 0, w.ptr);
  uasm_il_beqz(p, r, w.pte, label_retry);
  uasm_i_nop(p);
}

// Reload both PTEs of the pair into the probed entry and return.
void build_fastpath_tail(u32 **p, const work_regs &w, const tlbex_config &c) {
  uasm_i_ori(p, w.ptr, w.ptr, 4);
  uasm_i_xori(p, w.ptr, w.ptr, 4);  // the even PTE of the pair
  uasm_i_lw(p, w.pte, 0, w.ptr);
  uasm_i_lw(p, w.ptr, 4, w.ptr);
  build_convert_pte(p, w.pte, c);
  uasm_i_mtc0(p, w.pte, C0_ENTRYLO0, 0);
  build_convert_pte(p, w.ptr, c);
  uasm_i_mtc0(p, w.ptr, C0_ENTRYLO1, 0);
  build_tlb_write(p, false, c);
  build_restore(p, c);
  uasm_i_eret(p);
}

void build_slow_exit(u32 **p, uasm_label **l, void (*target)(), const tlbex_config &c) {
  uasm_build_label(l, *p, label_slow);
  build_restore(p, c);
  uasm_i_j(p, jump_target(target));
  uasm_i_nop(p);
}

}  // namespace

u32 *tlbex_write_setup_pgd(u32 *p, uasm_label *, uasm_reloc *, const tlbex_config &c) {
  const long pgdc = addr_of(pgd_current);
  uasm_i_mfc0(&p, A1, C0_CONTEXT, 0);
  uasm_i_srl(&p, A1, A1, 23);
  uasm_i_lui(&p, A2, uasm_rel_hi(pgdc));
  uasm_i_addu(&p, A2, A2, A1);
  uasm_i_sw(&p, A0, uasm_rel_lo(pgdc), A2);
  uasm_i_jr(&p, RA);
  if (c.pgd_reg != -1)
    uasm_i_mtc0(&p, A0, C0_KSCRATCH, static_cast<unsigned int>(c.pgd_reg));
  else
    uasm_i_nop(&p);
  return p;
}

// Uses k0 and k1 only.
u32 *tlbex_write_refill(u32 *p, uasm_label *, uasm_reloc *, const tlbex_config &c) {
  build_pgd_lookup(&p, K1, K0, c);
  uasm_i_mfc0(&p, K0, C0_CONTEXT, 0);
  uasm_i_lw(&p, K1, 0, K1);  // the page-table page
  uasm_i_srl(&p, K0, K0, 1);
  uasm_i_andi(&p, K0, K0, 0xff8);  // offset of the even PTE of the pair
  uasm_i_addu(&p, K1, K1, K0);
  uasm_i_lw(&p, K0, 0, K1);
  uasm_i_lw(&p, K1, 4, K1);
  build_convert_pte(&p, K0, c);
  uasm_i_mtc0(&p, K0, C0_ENTRYLO0, 0);
  build_convert_pte(&p, K1, c);
  uasm_i_mtc0(&p, K1, C0_ENTRYLO1, 0);
  build_tlb_write(&p, true, c);
  uasm_i_eret(&p);
  return p;
}

u32 *tlbex_write_load(u32 *p, uasm_label *l, uasm_reloc *r, const tlbex_config &c) {
  const work_regs w = build_fastpath_head(&p, &l, c);
  const unsigned int s = w.scratch;
  if (c.rixi) {
    uasm_i_andi(&p, s, w.pte, PTE_PRESENT);
    uasm_il_beqz(&p, &r, s, label_slow);
    uasm_i_andi(&p, s, w.pte, PTE_VALID);
    // A PTE that is not valid cannot have raised a read/execute-inhibit
    // exception.
    uasm_il_beqz(&p, &r, s, label_make_valid);
    uasm_i_nop(&p);
    // Read back the probed entry and look at this PTE's half of it.
    uasm_i_tlbr(&p);
    uasm_i_ehb(&p);
    uasm_i_andi(&p, s, w.ptr, 4);
    uasm_i_beqz(&p, s, 8);
    uasm_i_mfc0(&p, s, C0_ENTRYLO0, 0);
    uasm_i_mfc0(&p, s, C0_ENTRYLO1, 0);
    // Valid in the TLB: read or execute inhibit raised it.
    uasm_i_andi(&p, s, s, 2);
    uasm_il_bnez(&p, &r, s, label_slow);
    uasm_i_nop(&p);
    uasm_build_label(&l, p, label_make_valid);
    uasm_i_ori(&p, w.pte, w.pte, PTE_ACCESSED | PTE_VALID);
  } else {
    // Present and not read-inhibited.
    uasm_i_andi(&p, s, w.pte, PTE_PRESENT | PTE_NO_READ);
    uasm_i_xori(&p, s, s, PTE_PRESENT);
    uasm_il_bnez(&p, &r, s, label_slow);
    uasm_i_ori(&p, w.pte, w.pte, PTE_ACCESSED | PTE_VALID);
  }
  build_update_pte(&p, &r, w);
  build_fastpath_tail(&p, w, c);
  build_slow_exit(&p, &l, tlb_do_page_fault_0, c);
  return p;
}

u32 *tlbex_write_store(u32 *p, uasm_label *l, uasm_reloc *r, const tlbex_config &c) {
  const work_regs w = build_fastpath_head(&p, &l, c);
  const unsigned int s = w.scratch;
  // Present and writable.
  uasm_i_andi(&p, s, w.pte, PTE_PRESENT | PTE_WRITE);
  uasm_i_xori(&p, s, s, PTE_PRESENT | PTE_WRITE);
  uasm_il_bnez(&p, &r, s, label_slow);
  uasm_i_nop(&p);
  uasm_i_ori(&p, w.pte, w.pte, PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY);
  build_update_pte(&p, &r, w);
  build_fastpath_tail(&p, w, c);
  build_slow_exit(&p, &l, tlb_do_page_fault_1, c);
  return p;
}

u32 *tlbex_write_modify(u32 *p, uasm_label *l, uasm_reloc *r, const tlbex_config &c) {
  const work_regs w = build_fastpath_head(&p, &l, c);
  const unsigned int s = w.scratch;
  // Writable.
  uasm_i_srl(&p, s, w.pte, 1);
  uasm_i_andi(&p, s, s, 1);
  uasm_il_beqz(&p, &r, s, label_slow);
  uasm_i_ori(&p, w.pte, w.pte, PTE_ACCESSED | PTE_MODIFIED | PTE_VALID | PTE_DIRTY);
  build_update_pte(&p, &r, w);
  build_fastpath_tail(&p, w, c);
  build_slow_exit(&p, &l, tlb_do_page_fault_1, c);
  return p;
}

namespace {

// Generator state.
int run_once;                  // 0 until the shared handlers exist
u32 kscratch_used_mask;        // KScratch registers taken
int scratch_reg = -1;          // KScratch saving $1 in the fast paths
int pgd_reg = -1;              // KScratch holding the page directory
bool fill_includes_sw_bits;
u32 tlb_handler[128];          // scratch: every handler is written here first
u32 final_handler[TLB_REFILL_WORDS];
uasm_label labels[128];
uasm_reloc relocs[128];

// How many physical-address bits EntryLo implements decides whether its
// fill bits can carry the software bits.
void check_pabits() {
  if (!cpu_has_rixi()) return;
  const u32 pfn = tlbex_probe_entrylo0() & 0x3fffffc0;
  if (!pfn) {
    fill_includes_sw_bits = true;
    return;
  }
  const int pabits = (31 - __builtin_clz(pfn)) + 1 + 6;
  int fillbits = max(32 - pabits, 0);
  fillbits -= min(fillbits, 2);  // RI and XI take the top two
  if (fillbits >= 4) fill_includes_sw_bits = true;
}

tlbex_config current_config() {
  return tlbex_config{scratch_reg, pgd_reg, cpu_has_rixi(), fill_includes_sw_bits, cpu_has_mips_r6()};
}

void clear_scratch() {
  memset(tlb_handler, 0, sizeof(tlb_handler));
  memset(labels, 0, sizeof(labels));
  memset(relocs, 0, sizeof(relocs));
}

using writer = u32 *(*)(u32 *, uasm_label *, uasm_reloc *, const tlbex_config &);

// Writes a handler into the scratch buffer and moves it into its place,
// which it must fit: an oversized handler stops the system before anything
// is written beyond the place.
void install(u32 *space, u32 *space_end, writer write, const char *overflow) {
  memset(space, 0, static_cast<size_t>(space_end - space) * sizeof(u32));
  clear_scratch();
  u32 *end = write(tlb_handler, labels, relocs, current_config());
  BUG_ON(end > tlb_handler + ARRAY_SIZE(tlb_handler));
  if (end - tlb_handler > space_end - space) panic("%s", overflow);
  uasm_copy_handler(relocs, labels, tlb_handler, end, space);
  uasm_resolve_relocs(relocs, labels);
}

void flush(const u32 *start, const u32 *end) {
  local_flush_icache_range(reinterpret_cast<unsigned long>(start), reinterpret_cast<unsigned long>(end));
}

void build_refill() {
  clear_scratch();
  memset(final_handler, 0, sizeof(final_handler));
  u32 *end = tlbex_write_refill(tlb_handler, labels, relocs, current_config());
  BUG_ON(end > tlb_handler + ARRAY_SIZE(tlb_handler));
  if (end - tlb_handler > static_cast<long>(TLB_REFILL_WORDS)) panic("TLB refill handler space exceeded");
  uasm_copy_handler(relocs, labels, tlb_handler, end, final_handler);
  uasm_resolve_relocs(relocs, labels);
  memcpy(reinterpret_cast<void *>(ebase), final_handler, sizeof(final_handler));
  local_flush_icache_range(ebase, ebase + sizeof(final_handler));
}

}  // namespace

int allocate_kscratch() {
  const u32 avail = boot_cpu_data().kscratch_bits & ~kscratch_used_mask & 0xff;
  if (!avail) return -1;
  const int r = __builtin_ctz(avail);
  kscratch_used_mask |= 1u << r;
  return r;
}

void build_tlb_refill_handler() {
  check_pabits();
  if (!run_once) {
    scratch_reg = allocate_kscratch();
    pgd_reg = allocate_kscratch();
    install(setup_pgd_space, setup_pgd_space_end, tlbex_write_setup_pgd,
            "tlbmiss_handler_setup_pgd space exceeded");
    install(tlbl_space, tlbl_space_end, tlbex_write_load, "TLB load handler fastpath space exceeded");
    install(tlbs_space, tlbs_space_end, tlbex_write_store, "TLB store handler fastpath space exceeded");
    install(tlbm_space, tlbm_space_end, tlbex_write_modify, "TLB modify handler fastpath space exceeded");
    flush(tlbl_space, tlbl_space_end);
    flush(tlbs_space, tlbs_space_end);
    flush(tlbm_space, tlbm_space_end);
    flush(setup_pgd_space, setup_pgd_space_end);
    run_once++;
  }
  build_refill();
}

// Boot option "noxpa": accepted, no effect.
int xpa_disable(char *) { return 1; }
__setup("noxpa", xpa_disable);

}  // namespace varnu
