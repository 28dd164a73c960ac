// The compiler helper functions of the target, run on a MIPS processor
// emulated by qemu-mipsel and compared with the host's own 64-bit
// arithmetic on sampled operands of every bit length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/types.h>

namespace {

using varnu::s64;
using varnu::u32;
using varnu::u64;

struct record {
  u32 op;
  u32 pad;
  u64 a;
  u64 b;
};
struct result {
  u64 value;
  u64 extra;
};
// The records and results cross to qemu as raw bytes, so both programs must agree on these sizes.
static_assert(sizeof(record) == 24 && sizeof(result) == 16);

// The order must match the case numbers in the MIPS program's switch and the op_names order, since
// op is sent as a number.
enum op : u32 {
  UDIV, UMOD, UDIVMOD, SDIV, SMOD, SDIVMOD, SHL, LSHR, ASHR, CMP, UCMP, MUL, BSWAP32, BSWAP64, POP32, POP64, OPS
};
const char *const op_names[] = {"__udivdi3", "__umoddi3", "__udivmoddi4", "__divdi3", "__moddi3", "__divmoddi4",
                                "__ashldi3", "__lshrdi3", "__ashrdi3", "__cmpdi2", "__ucmpdi2", "__muldi3",
                                "__bswapsi2", "__bswapdi2", "__popcountsi2", "__popcountdi2"};

// What the host computes for the same operation.
result expected(const record &r) {
  s64 sa = static_cast<s64>(r.a), sb = static_cast<s64>(r.b);
  int sh = static_cast<int>(r.b);
  switch (r.op) {
    case UDIV: return {r.a / r.b, 0};
    case UMOD: return {r.a % r.b, 0};
    case UDIVMOD: return {r.a / r.b, r.a % r.b};
    case SDIV: return {static_cast<u64>(sa / sb), 0};
    case SMOD: return {static_cast<u64>(sa % sb), 0};
    case SDIVMOD: return {static_cast<u64>(sa / sb), static_cast<u64>(sa % sb)};
    case SHL: return {r.a << sh, 0};
    case LSHR: return {r.a >> sh, 0};
    case ASHR: return {static_cast<u64>(sa >> sh), 0};
    // Both compare helpers are expected to return 0 for less, 1 for equal and 2 for greater.
    case CMP: return {static_cast<u64>(sa < sb ? 0 : sa == sb ? 1 : 2), 0};
    case UCMP: return {static_cast<u64>(r.a < r.b ? 0 : r.a == r.b ? 1 : 2), 0};
    case MUL: return {r.a * r.b, 0};
    case BSWAP32: return {__builtin_bswap32(static_cast<u32>(r.a)), 0};
    case BSWAP64: return {__builtin_bswap64(r.a), 0};
    case POP32: return {static_cast<u64>(__builtin_popcount(static_cast<u32>(r.a))), 0};
    case POP64: return {static_cast<u64>(__builtin_popcountll(r.a)), 0};
  }
  return {~0ull, ~0ull};
}

class Operands {
 public:
  explicit Operands(unsigned seed) : rng_(seed) {}
  u64 any() {
    // 64 random bits cut to a random length of 0..64 bits. For example, bits=5 keeps only the low
    // 5 bits.
    u64 v = (static_cast<u64>(rng_()) << 32) | rng_();
    unsigned bits = rng_() % 65;
    if (bits < 64) v &= (1ull << bits) - 1;
    switch (rng_() % 10) {
      // bits=64 cannot be shifted by, so that length stands for all ones.
      case 0: return bits == 64 ? ~0ull : 1ull << bits;
      case 1: return bits == 64 ? ~0ull : (1ull << bits) - 1;
      case 2: return -v;  // negative values of every size
      default: return v;
    }
  }
  u32 raw() { return rng_(); }

 private:
  std::mt19937 rng_;
};

std::vector<record> make_records() {
  // A fixed seed makes a failing record show up again on every run.
  Operands gen(0xd1b);
  std::vector<record> recs;
  for (int i = 0; i < 40000; i++) {
    // op cycles through the 16 operations, so each gets 2500 random records.
    record r{static_cast<u32>(i % OPS), 0, gen.any(), gen.any()};
    switch (r.op) {
      case UDIV:
      case UMOD:
      case UDIVMOD:
      case SDIV:
      case SMOD:
      case SDIVMOD:
        // A zero divisor is replaced, because dividing by zero is undefined on the host side.
        if (r.b == 0) r.b = 1 + gen.raw();
        // The one quotient that does not fit: leave it out.
        if (r.op >= SDIV && static_cast<s64>(r.a) == INT64_MIN && static_cast<s64>(r.b) == -1) r.b = 3;
        break;
      case SHL:
      case LSHR:
      case ASHR:
        // Shift counts are kept to 0..63, because shifting by 64 is undefined in the host's own
        // arithmetic.
        r.b = gen.raw() % 64;
        break;
      case CMP:
      case UCMP:
        // Operands are sometimes made equal, or made to differ in a single bit, so the equal and
        // near results of a compare get tested.
        if (gen.raw() % 4 == 0) r.b = r.a;
        if (gen.raw() % 4 == 0) r.b = r.a ^ (1ull << (gen.raw() % 64));
        break;
      default:
        break;
    }
    recs.push_back(r);
  }
  // Edges of the division: every power of two and its neighbours as the
  // divisor of the largest dividends.
  for (int k = 0; k < 64; k++) {
    for (u64 d : {1ull << k, (1ull << k) - 1, (1ull << k) + 1}) {
      // k=0 makes (1 << 0) - 1 zero, which cannot be a divisor.
      if (!d) continue;
      for (u64 n : {~0ull, ~0ull - 1, 1ull << 63, d, d - 1, d * 3})
        for (u32 op : {UDIVMOD, SDIVMOD})
          if (!(op == SDIVMOD && static_cast<s64>(n) == INT64_MIN && static_cast<s64>(d) == -1))
            recs.push_back({op, 0, n, d});
    }
  }
  // The 40000 random records come first, then the divisor edges. Results come back in this same
  // order.
  return recs;
}

TEST(CompilerHelpers, AgainstHostArithmeticOnMips) {
#ifndef LIBGCC_PROG
  // Skipped unless the build found a cross compiler and qemu and defined the program path.
  GTEST_SKIP() << "mipsel cross compiler or qemu-mipsel not found";
#else
  std::vector<record> recs = make_records();
  char in_path[] = "/tmp/libgcc_in_XXXXXX";
  char out_path[] = "/tmp/libgcc_out_XXXXXX";
  int in_fd = mkstemp(in_path), out_fd = mkstemp(out_path);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  FILE *in = fdopen(in_fd, "wb");
  ASSERT_EQ(std::fwrite(recs.data(), sizeof(record), recs.size(), in), recs.size());
  std::fclose(in);
  close(out_fd);

  // The shell redirects the records into the program and its results into the second file. A
  // nonzero status fails before anything is compared.
  std::string cmd = std::string(QEMU_MIPSEL) + " " + LIBGCC_PROG + " < " + in_path + " > " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::vector<result> got(recs.size());
  FILE *out = std::fopen(out_path, "rb");
  ASSERT_NE(out, nullptr);
  size_t n = std::fread(got.data(), sizeof(result), got.size(), out);
  std::fclose(out);
  std::remove(in_path);
  std::remove(out_path);
  // Fewer results than records means the program stopped early, so the results could not be paired
  // with their records.
  ASSERT_EQ(n, recs.size());

  int failures = 0;
  // Reporting stops after 20 mismatches to keep the output readable.
  for (size_t i = 0; i < recs.size() && failures < 20; i++) {
    result want = expected(recs[i]);
    if (got[i].value != want.value || got[i].extra != want.extra) {
      ADD_FAILURE() << op_names[recs[i].op] << "(" << recs[i].a << ", " << recs[i].b << ") gave " << got[i].value
                    << " / " << got[i].extra << ", expected " << want.value << " / " << want.extra;
      failures++;
    }
  }
#endif
}

}  // namespace
