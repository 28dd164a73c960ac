// Both hardware threads: release from reset, LL/SC across threads, real
// interleaving, software-interrupt routing, and determinism of a run.
#include "harness.h"

namespace boardsim::test {
namespace {

uint32_t word(Machine& m, const char* sym) {
  const Symbol* s = m.syms.find(sym);
  uint32_t v = 0;
  if (s) m.readVirt(m.cpu[0], s->addr, &v, 4);
  return v;
}

TEST(Smp, LlScAtomicAcrossThreadsForSeveralSeedsAndQuanta) {
  for (unsigned quantum : {1u, 3u, 64u}) {
    for (uint64_t seed : {1ull, 2ull, 99ull}) {
      Config cfg = testConfig();
      cfg.quantum = quantum;
      cfg.seed = seed;
      AsmResult r = runAsm("smp", cfg, {}, 50000000);
      EXPECT_ASM_PASSES(r) ;
    }
  }
}

TEST(Smp, SmallQuantaReallyInterleave) {
  // Plain read-modify-write increments lose updates when the threads
  // interleave finely: proof that racing code really races.
  Config cfg = testConfig();
  cfg.quantum = 1;
  Machine m(cfg);
  CaptureIo io;
  m.setHostIo(&io);
  std::string err;
  ASSERT_TRUE(m.loadKernel(asmPath("smp"), err)) << err;
  m.runFor(50000000);
  ASSERT_EQ(m.exitReason(), ExitReason::Stopped);
  EXPECT_LT(word(m, "racy_result"), 4000u);
  EXPECT_GT(m.cpu[1].icount, 10000);
}

TEST(Smp, SameSeedSameRunBitForBit) {
  auto run = [](uint64_t seed) {
    Config cfg = testConfig();
    cfg.quantum = 5;
    cfg.seed = seed;
    Machine m(cfg);
    CaptureIo io;
    m.setHostIo(&io);
    std::string err;
    EXPECT_TRUE(m.loadKernel(asmPath("smp"), err)) << err;
    m.runFor(50000000);
    return std::make_tuple(m.cpu[0].icount, m.cpu[1].icount, word(m, "racy_result"), m.now());
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

}  // namespace
}  // namespace boardsim::test
