// The page clear and copy routines, written at start-up with the
// micro-assembler into the placeholders `clear_page` and `copy_page`, with
// store width, unrolling and prefetching chosen for the processor in
// `cpu_data`.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Each generates its routine on its first call only.
void build_clear_page();
void build_copy_page();

// The generators' parameters, from `cpu_data` (sizes and biases in bytes,
// prefetch hints as the pref instruction takes them).
struct prefetch_params {
  int clear_word_size;
  int copy_word_size;
  int cache_line_size;
  int pref_bias_clear_store;
  int pref_bias_copy_load;
  int pref_bias_copy_store;
  int pref_src_mode;
  int pref_dst_mode;
  int half_clear_loop_size;
  int half_copy_loop_size;
};

// Computes the parameters (each generator does so first) and returns them.
const prefetch_params &set_prefetch_parameters();

// Write the routines for the current parameters at buf, branches resolved
// (they are position independent); return the end.
u32 *gen_clear_page(u32 *buf);
u32 *gen_copy_page(u32 *buf);

// Placeholder sizes in words.
constexpr unsigned int CLEAR_PAGE_WORDS = 74;
constexpr unsigned int COPY_PAGE_WORDS = 338;

}  // namespace varnu
