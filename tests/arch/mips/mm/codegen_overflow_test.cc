// Placeholders that are too small for the code generated for them stop the
// system, naming the placeholder, before anything is written past them; code
// that fits exactly is accepted.  One program per placeholder size set
// (codegen_overflow_test.cmake), since each generator works once per
// program.
//
// The BMIPS4380 handlers are 7 (setup-pgd), 60 (load), 50 (store) and 49
// (modify) words; clear_page is 43 and copy_page 119.  The refill handler
// (at most 25 words of its 64) cannot overflow.
#ifndef SETUP_PGD_SPACE_WORDS
#define SETUP_PGD_SPACE_WORDS 7
#endif
#ifndef TLBL_SPACE_WORDS
#define TLBL_SPACE_WORDS 60
#endif
#ifndef TLBS_SPACE_WORDS
#define TLBS_SPACE_WORDS 50
#endif
#ifndef TLBM_SPACE_WORDS
#define TLBM_SPACE_WORDS 49
#endif
#ifndef CLEAR_SPACE_WORDS
#define CLEAR_SPACE_WORDS 43
#endif
#ifndef COPY_SPACE_WORDS
#define COPY_SPACE_WORDS 119
#endif
// What the TLB generator must stop with ("" when everything fits), and
// whether the page generators must stop.
#ifndef EXPECT_TLB_STOP
#define EXPECT_TLB_STOP ""
#endif
#ifndef EXPECT_CLEAR_STOP
#define EXPECT_CLEAR_STOP 0
#endif
#ifndef EXPECT_COPY_STOP
#define EXPECT_COPY_STOP 0
#endif

#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include <mips/cpu-info.h>
#include <mips/page-gen.h>
#include <mips/tlbex.h>

#include "arch/mips/mm/codegen_hooks.h"
#include "arch/mips/mm/codegen_scaffold.h"

namespace {

using namespace varnu;

void set_bmips4380() {
  cpu_info &c = cpu_data[0];
  memset(&c, 0, sizeof(c));
  c.core_type = CPU_TYPE_BMIPS4380;
  c.isa_bits = CPU_ISA_MIPS32R1_LEVELS;
  c.option_bits = CPU_OPT_TLB | CPU_OPT_4KEX | CPU_OPT_4K_CACHE | CPU_OPT_LLSC | CPU_OPT_RIXI | CPU_OPT_PREFETCH;
}

TEST(CodegenSpace, TlbHandlers) {
  set_bmips4380();
  const std::string want = EXPECT_TLB_STOP;
  EXPECT_EQ(codegen_test::stops([] { build_tlb_refill_handler(); }), !want.empty());
  EXPECT_EQ(codegen_test::stop_message, want);
  EXPECT_TRUE(codegen_test::guards_intact());
}

TEST(CodegenSpace, ClearPage) {
  set_bmips4380();
  EXPECT_EQ(codegen_test::stops([] { build_clear_page(); }), EXPECT_CLEAR_STOP != 0);
  EXPECT_EQ(codegen_test::stop_message.rfind("BUG at ", 0) == 0, EXPECT_CLEAR_STOP != 0)
      << codegen_test::stop_message;
  EXPECT_TRUE(codegen_test::guards_intact());
}

TEST(CodegenSpace, CopyPage) {
  set_bmips4380();
  EXPECT_EQ(codegen_test::stops([] { build_copy_page(); }), EXPECT_COPY_STOP != 0);
  EXPECT_EQ(codegen_test::stop_message.rfind("BUG at ", 0) == 0, EXPECT_COPY_STOP != 0)
      << codegen_test::stop_message;
  EXPECT_TRUE(codegen_test::guards_intact());
}

}  // namespace
