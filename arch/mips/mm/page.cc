// Generated page clear and copy.  See mips/page-gen.h.
//
// Registers of the generated routines: a0 destination page, a1 source page
// (copy), a2 loop end, t0-t3 data (copy); they return with jr ra and touch
// nothing else.  The loops are unrolled to half-loop sizes with the loop
// branch's delay slot doing the last store; the first loop prefetches ahead
// and stops early enough (biased end address) that no prefetch leaves the
// page, the last loops finish the page without prefetching.
#include <mips/cmpxchg.h>
#include <mips/cpu-features.h>
#include <mips/page-gen.h>
#include <mips/page.h>
#include <mips/uasm.h>
#include <varnu/bug.h>
#include <varnu/kernel.h>
#include <varnu/string.h>

namespace varnu {

extern "C" u32 __clear_page_start[], __clear_page_end[];
extern "C" u32 __copy_page_start[], __copy_page_end[];

namespace {

constexpr unsigned int ZERO = 0, A0 = 4, A1 = 5, A2 = 6, T0 = 8, T1 = 9, T2 = 10, T3 = 11, RA = 31;

// Prefetch hints and cache operations.
constexpr int PREF_LOAD_STREAMED = 4;
constexpr int PREF_STORE_STREAMED = 5;
constexpr int PREF_PREPARE_FOR_STORE = 30;
constexpr int CREATE_DIRTY_EXCL_D = 0x0d;
constexpr int CREATE_DIRTY_EXCL_SD = 0x13;

enum label_id : int {
  label_clear_pref = 1,
  label_clear_nopref,
  label_copy_pref_both,
  label_copy_pref_store,
  label_copy_nopref,
};

prefetch_params params;

int clear_page_once;
int copy_page_once;
// Every variant the rules can produce fits these (the longest, the copy
// routine with prefetching, is 119 words).
u32 clear_scratch[128];
u32 copy_scratch[256];

bool at_line(int off) {
  return params.cache_line_size && (off & (params.cache_line_size - 1)) == 0;
}

// Without a bias, a full cache line per loop lets the stores claim their
// line without reading it first.
void build_create_dirty(u32 **buf, int off, int half) {
  if (params.cache_line_size != 2 * half) return;
  if (cpu_has_cache_cdex_s())
    uasm_i_cache(buf, CREATE_DIRTY_EXCL_SD, off, A0);
  else if (cpu_has_cache_cdex_p())
    uasm_i_cache(buf, CREATE_DIRTY_EXCL_D, off, A0);
}

void build_clear_pref(u32 **buf, int off) {
  if (!at_line(off)) return;
  if (params.pref_bias_clear_store)
    uasm_i_pref(buf, params.pref_dst_mode, params.pref_bias_clear_store + off, A0);
  else
    build_create_dirty(buf, off, params.half_clear_loop_size);
}

void build_clear_store(u32 **buf, int off) {
  if (params.clear_word_size == 8)
    uasm_i_sd(buf, ZERO, off, A0);
  else
    uasm_i_sw(buf, ZERO, off, A0);
}

void build_copy_load_pref(u32 **buf, int off) {
  if (!at_line(off) || !params.pref_bias_copy_load) return;
  uasm_i_pref(buf, params.pref_src_mode, params.pref_bias_copy_load + off, A1);
}

void build_copy_store_pref(u32 **buf, int off) {
  if (!at_line(off)) return;
  if (params.pref_bias_copy_store)
    uasm_i_pref(buf, params.pref_dst_mode, params.pref_bias_copy_store + off, A0);
  else
    build_create_dirty(buf, off, params.half_copy_loop_size);
}

// a2 = a0 + (4096 - bias); the page is aligned, so OR adds when it fits.
void build_end_register(u32 **buf, int bias) {
  const int off = static_cast<int>(PAGE_SIZE) - bias;
  if (bias && off <= 0xffff)
    uasm_i_ori(buf, A2, A0, static_cast<unsigned int>(off));
  else
    uasm_i_addiu(buf, A2, A0, off);
}

void check_bias(int bias, int word) {
  BUG_ON(bias % (2 * word) != 0 || bias > static_cast<int>(PAGE_SIZE));
}

void build_clear_loop(u32 **buf, uasm_label **l, uasm_reloc **r, int lab, bool pref) {
  const int w = params.clear_word_size;
  const int half = params.half_clear_loop_size;
  uasm_build_label(l, *buf, lab);
  int off = 0;
  do {
    if (pref) build_clear_pref(buf, off);
    build_clear_store(buf, off);
    off += w;
  } while (off < half);
  uasm_i_addiu(buf, A0, A0, 2 * half);
  off = -half;
  do {
    if (pref) build_clear_pref(buf, off);
    if (off == -w) uasm_il_bne(buf, r, A0, A2, lab);
    build_clear_store(buf, off);
    off += w;
  } while (off < 0);
}

void build_copy_loop(u32 **buf, uasm_label **l, uasm_reloc **r, int lab, bool load_pref, bool store_pref) {
  static constexpr unsigned int data[4] = {T0, T1, T2, T3};
  const int w = params.copy_word_size;
  const int half = params.half_copy_loop_size;
  uasm_build_label(l, *buf, lab);
  int off = 0;
  do {
    for (int i = 0; i < 4; i++) {
      if (load_pref) build_copy_load_pref(buf, off + i * w);
      uasm_i_lw(buf, data[i], off + i * w, A1);
    }
    for (int i = 0; i < 4; i++) {
      if (store_pref) build_copy_store_pref(buf, off + i * w);
      uasm_i_sw(buf, data[i], off + i * w, A0);
    }
    off += 4 * w;
  } while (off < half);
  uasm_i_addiu(buf, A1, A1, 2 * half);
  uasm_i_addiu(buf, A0, A0, 2 * half);
  off = -half;
  do {
    for (int i = 0; i < 4; i++) {
      if (load_pref) build_copy_load_pref(buf, off + i * w);
      uasm_i_lw(buf, data[i], off + i * w, A1);
    }
    for (int i = 0; i < 4; i++) {
      if (store_pref) build_copy_store_pref(buf, off + i * w);
      if (off + i * w == -w) uasm_il_bne(buf, r, A2, A0, lab);
      uasm_i_sw(buf, data[i], off + i * w, A0);
    }
    off += 4 * w;
  } while (off < 0);
}

}  // namespace

const prefetch_params &set_prefetch_parameters() {
  prefetch_params &p = params;
  p.clear_word_size = cpu_has_64bit_isa() ? 8 : 4;
  p.copy_word_size = 4;
  p.cache_line_size = (cpu_has_prefetch() || cpu_has_cache_cdex_p()) ? 64 : 0;
  if (cpu_has_prefetch()) {
    p.pref_bias_clear_store = 128;
    p.pref_bias_copy_load = 256;
    p.pref_bias_copy_store = 128;
    p.pref_src_mode = PREF_LOAD_STREAMED;
    p.pref_dst_mode = cpu_has_mips_r6() ? PREF_STORE_STREAMED : PREF_PREPARE_FOR_STORE;
  } else {
    p.pref_bias_clear_store = 0;
    p.pref_bias_copy_load = 0;
    p.pref_bias_copy_store = 0;
    p.pref_src_mode = 0;
    p.pref_dst_mode = 0;
  }
  p.half_clear_loop_size =
      min(16 * p.clear_word_size, max(p.cache_line_size / 2, 4 * p.clear_word_size));
  p.half_copy_loop_size = min(16 * p.copy_word_size, max(p.cache_line_size / 2, 4 * p.copy_word_size));
  return p;
}

u32 *gen_clear_page(u32 *buf) {
  uasm_label labels[5] = {};
  uasm_reloc relocs[5] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  const int bias = params.pref_bias_clear_store;
  const int line = params.cache_line_size;

  check_bias(bias, params.clear_word_size);
  build_end_register(&buf, bias);
  if (line)
    for (int off = min(8, bias / line) * line; off; off -= line) build_clear_pref(&buf, -off);
  build_clear_loop(&buf, &l, &r, label_clear_pref, true);
  if (bias) {
    // The last bias bytes, without prefetching beyond the page.
    uasm_i_addiu(&buf, A2, A0, bias);
    build_clear_loop(&buf, &l, &r, label_clear_nopref, false);
  }
  uasm_i_jr(&buf, RA);
  uasm_i_nop(&buf);
  uasm_resolve_relocs(relocs, labels);
  return buf;
}

u32 *gen_copy_page(u32 *buf) {
  uasm_label labels[5] = {};
  uasm_reloc relocs[5] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  const int load = params.pref_bias_copy_load;
  const int store = params.pref_bias_copy_store;
  const int line = params.cache_line_size;

  check_bias(load, params.copy_word_size);
  check_bias(store, params.copy_word_size);
  build_end_register(&buf, load);
  if (line) {
    for (int off = min(8, load / line) * line; off; off -= line) build_copy_load_pref(&buf, -off);
    for (int off = min(8, store / line) * line; off; off -= line) build_copy_store_pref(&buf, -off);
  }
  build_copy_loop(&buf, &l, &r, label_copy_pref_both, true, true);
  if (load != store) {
    uasm_i_addiu(&buf, A2, A0, load - store);
    build_copy_loop(&buf, &l, &r, label_copy_pref_store, false, true);
  }
  if (store) {
    uasm_i_addiu(&buf, A2, A0, store);
    build_copy_loop(&buf, &l, &r, label_copy_nopref, false, false);
  }
  uasm_i_jr(&buf, RA);
  uasm_i_nop(&buf);
  uasm_resolve_relocs(relocs, labels);
  return buf;
}

namespace {

// Moves generated code from its scratch buffer into its placeholder, which
// it must fit: oversized code stops the system before anything is written
// beyond the placeholder.
void install(u32 *start, u32 *end, const u32 *code, const u32 *code_end, const u32 *scratch_end) {
  BUG_ON(code_end > scratch_end);
  BUG_ON(code_end - code > end - start);
  memcpy(start, code, static_cast<size_t>(code_end - code) * sizeof(u32));
}

}  // namespace

void build_clear_page() {
  if (xchg(&clear_page_once, 1)) return;
  set_prefetch_parameters();
  u32 *end = gen_clear_page(clear_scratch);
  install(__clear_page_start, __clear_page_end, clear_scratch, end, clear_scratch + ARRAY_SIZE(clear_scratch));
}

void build_copy_page() {
  if (xchg(&copy_page_once, 1)) return;
  set_prefetch_parameters();
  u32 *end = gen_copy_page(copy_scratch);
  install(__copy_page_start, __copy_page_end, copy_scratch, end, copy_scratch + ARRAY_SIZE(copy_scratch));
}

}  // namespace varnu
