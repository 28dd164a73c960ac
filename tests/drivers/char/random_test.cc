// The random-number service: pool mixing and the entropy estimate against
// worked figures, the generator's seeding states, the backtrack protection
// of get_random_bytes, getrandom's flag handling, the device ioctls'
// checks, and the ChaCha20 block the generator runs against RFC 7539.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "fs/fs_fixture.h"

#include <varnu/chacha20.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/random.h>

namespace {

using namespace varnu;

// User address of the buffer SetUp maps, 0x4000 bytes long.
constexpr u32 UBUF = 0x10000;

// Each test starts and ends with the random state reset, and the printk log is cleared so logged
// sees only this test's messages.
class Random : public ::testing::Test {
 protected:
  host::user_space us;
  std::unique_ptr<host::user_thread_scope> scope;
  void SetUp() override {
    random_reset_for_test();
    us.map(UBUF, 0x4000);
    scope = std::make_unique<host::user_thread_scope>(us);
    host::printk_clear();
  }
  void TearDown() override {
    scope.reset();
    random_reset_for_test();
  }
  char __user *ubuf(u32 at = UBUF) { return reinterpret_cast<char __user *>(at); }
  // True when any printk record contains text as a substring.
  bool logged(const std::string &text) {
    for (const auto &r : host::printk_log())
      if (r.text.find(text) != std::string::npos) return true;
    return false;
  }
  // Fast seeding as four spills of 16 interrupt bytes would do it.
  void fast_seed() {
    char b[64];
    for (int i = 0; i < 64; i++) b[i] = static_cast<char>(i * 7 + 1);
    // A single 64-byte load is accepted, returning 1, and completes fast init.
    ASSERT_EQ(crng_fast_load(b, sizeof b), 1);
    ASSERT_EQ(crng_init, 1);
  }
};

TEST(ChaCha20, BlockMatchesRfc7539) {
  // RFC 7539 section 2.3.2: key 00..1f, counter 1, nonce 000000090000004a00000000.
  u32 state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                   0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  static const u8 expect[64] = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  u8 out[64];
  // chacha20_block writes 64 output bytes and advances the block counter in state word 12 from 1
  // to 2.
  chacha20_block(state, out);
  EXPECT_EQ(0, std::memcmp(out, expect, 64));
  EXPECT_EQ(state[12], 2u);
}

TEST_F(Random, MixingOneByteIntoAnEmptyPool) {
  u8 b = 0x80;
  // In an all-zero pool the single byte lands in the last word, 127: add_ptr steps down from 0 and
  // wraps, and input_rotate advances by 7, while all other words stay zero.
  mix_pool_bytes(&input_pool, &b, 1);
  EXPECT_EQ(input_pool.pool[127], 0x1FFFFFF0u);
  EXPECT_EQ(input_pool.add_ptr, 127);
  EXPECT_EQ(input_pool.input_rotate, 7);
  for (int i = 0; i < 127; i++) ASSERT_EQ(input_pool.pool[i], 0u) << i;
  // A zero-length mix leaves add_ptr where it was.
  mix_pool_bytes(&input_pool, &b, 0);
  EXPECT_EQ(input_pool.add_ptr, 127) << "an empty input changes nothing";
}

TEST_F(Random, CreditingApproachesThePoolSize) {
  // entropy_count is kept in eighths of a bit, so one bit credited as 6 is six eighths.
  credit_entropy_bits(&input_pool, 1);
  EXPECT_EQ(input_pool.entropy_count, 6) << "three quarters of a bit";
  random_reset_for_test();
  // With crng_init already 2, crediting does not reseed, and the count ends within 2 eighths under
  // 32768, i.e. 4096 bits, the size sysctl_poolsize reports.
  crng_init = 2;
  credit_entropy_bits(&input_pool, 100000);
  EXPECT_LE(input_pool.entropy_count, 32768);
  EXPECT_GE(input_pool.entropy_count, 32768 - 2);
  // Unseeded, the first 128 bits reseed the generator, which takes 32 bytes.
  random_reset_for_test();
  // Unseeded, crediting reseeds the generator: 32 bytes are 32 * 8 bits * 8 eighths = 2048 eighths
  // taken from the full pool.
  credit_entropy_bits(&input_pool, 100000);
  EXPECT_EQ(crng_init, 2);
  EXPECT_TRUE(logged("random: crng init done"));
  EXPECT_GE(input_pool.entropy_count, 32768 - 2 - 32 * 64);
  EXPECT_LE(input_pool.entropy_count, 32768 - 32 * 64);
  // Negative credits take eighths off directly and stop at 0.
  random_reset_for_test();
  input_pool.entropy_count = 80;
  // 80 eighths are 10 bits; taking 5 bits removes 5 * 8 = 40 eighths, leaving 40, while taking 100
  // more would go below zero, so the count stops at 0 and a message is logged.
  credit_entropy_bits(&input_pool, -5);
  EXPECT_EQ(input_pool.entropy_count, 40);
  credit_entropy_bits(&input_pool, -100);
  EXPECT_EQ(input_pool.entropy_count, 0);
  EXPECT_TRUE(logged("random: negative entropy/overflow: pool input count"));
  EXPECT_EQ(sysctl_poolsize, 4096);
}

TEST_F(Random, DebitingGrantsWhatTheEstimateCovers) {
  struct debit_case {
    int bits, nbytes, min, reserved;
    size_t granted;
    int bits_left;
  };
  const debit_case cases[] = {
      {100, 20, 0, 0, 12, 4},  // 12 bytes = 96 bits
      {100, 5, 0, 0, 5, 60},
      {100, 20, 13, 0, 0, 100},  // less than the minimum: nothing
      {100, 20, 0, 10, 2, 84},   // reserved bytes are kept back
      {0, 20, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    // Bits are stored as eighths, and the remainder is read back in whole bits by shifting right
    // 3.
    blocking_pool.entropy_count = c.bits << 3;
    // account returns the bytes granted and takes their bits from the estimate: 100 bits with 10
    // reserved bytes (80 bits) leave 20 bits, so 2 bytes, 16 bits, are granted and 84 bits remain.
    EXPECT_EQ(account(&blocking_pool, c.nbytes, c.min, c.reserved), c.granted);
    EXPECT_EQ(blocking_pool.entropy_count >> 3, c.bits_left);
  }
}

TEST_F(Random, InputEventsIgnoreRepeatedValues) {
  // add_ptr serves as a marker: it moves only when something is mixed.
  const auto mixed = [] { return input_pool.add_ptr; };
  add_input_randomness(1, 30, 0x01);
  const u16 after_first = mixed();
  EXPECT_NE(after_first, 0);
  add_input_randomness(1, 30, 0x01);
  EXPECT_EQ(mixed(), after_first) << "a repeat is not mixed";
  add_input_randomness(1, 30, 0x101);
  const u16 after_third = mixed();
  EXPECT_NE(after_third, after_first) << "0x101 differs from 0x01";
  add_input_randomness(1, 30, 0x01);
  EXPECT_EQ(mixed(), after_third) << "only the low byte was kept";
}

TEST_F(Random, FastSeedingCountsSixtyFourBytes) {
  char b[16] = {1, 2, 3};
  // Each accepted load adds its length to crng_init_cnt; four 16-byte loads reach 64 and set
  // crng_init to 1.
  EXPECT_EQ(crng_fast_load(b, sizeof b), 1);
  EXPECT_EQ(crng_init_cnt, 16);
  EXPECT_EQ(crng_init, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(crng_fast_load(b, sizeof b), 1);
  EXPECT_EQ(crng_init, 1);
  EXPECT_TRUE(logged("random: fast init done"));
  EXPECT_EQ(crng_fast_load(b, sizeof b), 0) << "seeded: bytes are refused";
  random_ready_callback rdy{};
  list_init(&rdy.list);
  // Once fast init is done, adding a ready callback returns -EALREADY.
  EXPECT_EQ(add_random_ready_callback(&rdy), -EALREADY);
}

TEST_F(Random, GetRandomBytesProtectsTheKey) {
  fast_seed();
  u32 key_before[8];
  // state[4..11] hold the key words.
  memcpy(key_before, &primary_crng.state[4], sizeof key_before);
  // A 10-byte request: one block, whose bytes 12..43 become the new key.
  u32 st[16];
  // The expected block is computed from a copy taken before the request, so it uses the same
  // counter get_random_bytes will.
  memcpy(st, primary_crng.state, sizeof st);
  alignas(4) u8 block[64];
  chacha20_block(st, block);
  u8 out[10];
  get_random_bytes(out, sizeof out);
  EXPECT_EQ(0, std::memcmp(out, block, sizeof out));
  for (int i = 0; i < 8; i++) {
    u32 w;
    memcpy(&w, block + 12 + 4 * i, 4);
    // Each key word becomes its old value XORed with the block word starting at byte 12 + 4 * i.
    EXPECT_EQ(primary_crng.state[4 + i], key_before[i] ^ w) << i;
  }
  // Outputs never repeat, across requests and sizes.
  std::set<std::string> seen;
  // Sizes sit around one 64-byte block; only outputs of 10 bytes or more are put in the set and
  // checked for repeats.
  for (int n : {1, 10, 63, 64, 65, 200}) {
    for (int k = 0; k < 4; k++) {
      std::string s(static_cast<size_t>(n), '\0');
      get_random_bytes(s.data(), n);
      if (n >= 10) EXPECT_TRUE(seen.insert(s).second) << n;
    }
  }
  // A 64-byte request draws one block for the caller and one for the key.
  const u32 counter = primary_crng.state[12];
  u8 big[64];
  get_random_bytes(big, 64);
  // The counter in state word 12 moves by one per block, here by 2.
  EXPECT_EQ(primary_crng.state[12], counter + 2);
}

TEST_F(Random, GetrandomFlags) {
  // An unknown flag bit is rejected before anything else is checked.
  EXPECT_EQ(sys_getrandom(ubuf(), 16, 0x4), -EINVAL);
  EXPECT_EQ(sys_getrandom(ubuf(), 16, GRND_NONBLOCK), -EAGAIN) << "not seeded yet";
  // A zero-length request returns 0 even with no entropy.
  EXPECT_EQ(sys_getrandom(ubuf(), 0, GRND_RANDOM | GRND_NONBLOCK), 0);
  EXPECT_EQ(sys_getrandom(ubuf(), 16, GRND_RANDOM | GRND_NONBLOCK), -EAGAIN) << "no entropy";
  fast_seed();
  EXPECT_EQ(sys_getrandom(ubuf(), 100, 0), 100);
  // An unmapped destination address gives -EFAULT.
  EXPECT_EQ(sys_getrandom(reinterpret_cast<char __user *>(0x80000000), 16, 0), -EFAULT);
  // The blocking pool: at most 512 bytes a call, and only what is estimated.
  credit_entropy_bits(&input_pool, 100000);
  ssize_t n = sys_getrandom(ubuf(), 1000, GRND_RANDOM | GRND_NONBLOCK);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 512);
}

TEST_F(Random, IoctlChecks) {
  test::fs_env env;
  const unsigned long arg = UBUF;
  int v = -1;
  // -1 is placed in user memory so that a permitted RNDADDTOENTCNT sees a negative count.
  us.poke(UBUF, &v, 4);
  // Permission first, whatever the value.
  for (unsigned cmd : {RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT, RNDCLEARPOOL})
    EXPECT_EQ(random_fops.unlocked_ioctl(nullptr, cmd, arg), -EPERM) << cmd;
  env.become(0, 0, {CAP_SYS_ADMIN});
  // With CAP_SYS_ADMIN the negative count is rejected with -EINVAL.
  EXPECT_EQ(random_fops.unlocked_ioctl(nullptr, RNDADDTOENTCNT, arg), -EINVAL);
  v = 100;
  us.poke(UBUF, &v, 4);
  EXPECT_EQ(random_fops.unlocked_ioctl(nullptr, RNDADDTOENTCNT, arg), 0);
  EXPECT_EQ(random_fops.unlocked_ioctl(nullptr, RNDGETENTCNT, arg), 0);
  int bits = 0;
  us.peek(UBUF, &bits, 4);
  // RNDGETENTCNT writes the estimate in bits, entropy_count shifted right by 3.
  EXPECT_EQ(bits, input_pool.entropy_count >> 3);
  EXPECT_GT(bits, 0);
  EXPECT_EQ(random_fops.unlocked_ioctl(nullptr, RNDZAPENTCNT, arg), 0);
  EXPECT_EQ(input_pool.entropy_count, 0);
  EXPECT_EQ(random_fops.unlocked_ioctl(nullptr, 0x1234, arg), -EINVAL);
  // An unmapped argument address gives -EFAULT.
  EXPECT_EQ(random_fops.unlocked_ioctl(nullptr, RNDGETENTCNT, 0x80000000), -EFAULT);
  // Writing mixes but credits nothing.
  u32 before = input_pool.add_ptr;
  EXPECT_EQ(random_fops.write(nullptr, ubuf(), 100, nullptr), 100);
  EXPECT_NE(input_pool.add_ptr, before);
  EXPECT_EQ(input_pool.entropy_count, 0);
}

TEST_F(Random, UnseededUrandomWarnsTenTimes) {
  test::fs_env env;  // a current task, whose name the warning shows
  for (int i = 0; i < 11; i++) {
    host::printk_clear();
    // crng_init_cnt is set to 5 before each read; a warned read leaves it at 0, an unwarned one
    // leaves 5.
    crng_init_cnt = 5;
    EXPECT_EQ(urandom_fops.read(nullptr, ubuf(), 8, nullptr), 8);
    // Only the first ten unseeded reads log the warning; the eleventh is silent.
    EXPECT_EQ(logged("uninitialized urandom read (8 bytes read)"), i < 10) << i;
    EXPECT_EQ(crng_init_cnt, i < 10 ? 0 : 5) << i;
  }
}

}  // namespace
