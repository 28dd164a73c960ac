// Instruction groups, each from a small program assembled at build time.
#include "harness.h"

namespace boardsim::test {
namespace {

TEST(Isa, Alu) {
  AsmResult r = runAsm("alu");
  EXPECT_ASM_PASSES(r);
}

TEST(Isa, MulDiv) {
  AsmResult r = runAsm("muldiv");
  EXPECT_ASM_PASSES(r);
}

TEST(Isa, Branches) {
  AsmResult r = runAsm("branch");
  EXPECT_ASM_PASSES(r);
}

TEST(Isa, LoadsAndStores) {
  AsmResult r = runAsm("memory");
  EXPECT_ASM_PASSES(r);
}

TEST(Isa, Exceptions) {
  AsmResult r = runAsm("exceptions");
  EXPECT_ASM_PASSES(r);
}

TEST(Mmu, TlbAndUserMode) {
  AsmResult r = runAsm("tlb");
  EXPECT_ASM_PASSES(r);
}

}  // namespace
}  // namespace boardsim::test
