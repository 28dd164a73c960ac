// The jitter entropy source over a scripted cycle counter: the timer
// health test's verdicts (no timer, coarse, backwards, no variation, and
// a constant step that would make every measurement stuck), registration
// only on a usable timer, output lengths, and that a timer which stops
// varying after registration ends a read with an error instead of
// spinning.
#include <cstring>
#include <functional>
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/machine.h"
#include "host/test.h"

#include <varnu/crypto/rng.h>

namespace varnu {
int cryptomgr_init();
void cryptomgr_exit();
}  // namespace varnu

namespace {

using namespace varnu;

// A processor identification with the company field set: stamps come from
// the Count register.
constexpr u32 PRID_WITH_COMPANY = 0x00025a11;

class Jitter : public testing::Test {
 protected:
  u32 count = 100000;
  std::mt19937 rng{29};
  std::function<u32()> next;
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    host::cp0_on_read(15, 0, [](unsigned, u32) { return PRID_WITH_COMPANY; });
    host::cp0_on_read(9, 0, [this](unsigned, u32) { return next(); });
    use_jittery();
  }
  void TearDown() override { cryptomgr_exit(); }
  // Deltas of 20 to 83 cycles.
  void use_jittery() {
    next = [this] { return count += 20 + rng() % 64; };
  }
};

TEST_F(Jitter, HealthTestVerdicts) {
  EXPECT_EQ(jent_entropy_init(), 0);
  next = [] { return 0u; };
  EXPECT_EQ(jent_entropy_init(), 1);  // no timer (and no clock behind it)
  next = [] { return 12345u; };
  EXPECT_EQ(jent_entropy_init(), 2);  // never moves
  next = [this] { return count += 100 * (1 + rng() % 5); };
  EXPECT_EQ(jent_entropy_init(), 2);  // 100-cycle resolution
  int reads = 0;
  next = [this, &reads] {
    reads++;
    // Every 150th read jumps back.
    count += 20 + rng() % 64;
    return reads % 150 == 0 ? count - 50000 : count;
  };
  EXPECT_EQ(jent_entropy_init(), 3);
  next = [this] { return count += 7; };
  EXPECT_EQ(jent_entropy_init(), 8);  // a constant step: every measurement stuck
}

TEST_F(Jitter, RegistersOnlyWithAUsableTimer) {
  next = [] { return 12345u; };
  host::printk_clear();
  EXPECT_EQ(jent_mod_init(), -EFAULT);
  EXPECT_TRUE(host::printk_contains(
      "jitterentropy: Initialization failed with host not compliant with requirements: 2"));
  EXPECT_TRUE(IS_ERR(crypto_alloc_rng("jitterentropy_rng", 0, 0)));

  use_jittery();
  ASSERT_EQ(jent_mod_init(), 0);
  crypto_rng *r = crypto_alloc_rng("jitterentropy_rng", 0, 0);
  ASSERT_FALSE(IS_ERR(r));
  EXPECT_EQ(crypto_rng_tfm(r)->__crt_alg->cra_priority, 100);
  EXPECT_EQ(crypto_rng_reset(r, nullptr, 0), 0);
  u8 a[3] = {}, b[9] = {}, c[64] = {};
  EXPECT_EQ(crypto_rng_get_bytes(r, a, 3), 0);
  EXPECT_EQ(crypto_rng_get_bytes(r, b, 9), 0);
  EXPECT_EQ(crypto_rng_get_bytes(r, c, 64), 0);
  // Not all zero, and two reads differ.
  u8 zero[64] = {};
  EXPECT_NE(memcmp(c, zero, 64), 0);
  EXPECT_NE(memcmp(b, c, 9), 0);

  // The timer stops varying: the read ends with an error.
  next = [this] { return count += 7; };
  EXPECT_EQ(crypto_rng_get_bytes(r, a, 3), -1);
  crypto_free_rng(r);
  jent_mod_exit();
}

}  // namespace
