// make bench on the target: guest instructions per byte of memcpy (aligned
// and unaligned) and csum_partial at packet and page sizes.  Count runs at
// half the undivided clock and every instruction takes one clock times the
// divider, so 2 x Count / divider is the instructions retired while the
// loop ran (the run is single-threaded at this point of the boot).  Each
// figure is the mean over enough repetitions to move 256 KiB, so the
// call overhead is in it.
#include "host/ktest.h"
#include "ktest/console.h"

#include <mips/checksum.h>
#include <mips/mipsregs.h>
#include <mips/vazudav.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

constexpr unsigned kMax = 4096;
constexpr unsigned kTotal = 256 * 1024;
alignas(16) u8 src[kMax + 16];
alignas(16) u8 dst[kMax + 16];

unsigned divider() {
  unsigned f = (read_c0_bmips22(5) >> 28) & 7;
  return (f & 1) ? 1u << (f >> 1) : 1u;
}

void line(const char *name, unsigned bytes, unsigned long insns, unsigned reps) {
  char text[160];
  const u64 total = static_cast<u64>(bytes) * reps;
  const unsigned milli = static_cast<unsigned>(static_cast<u64>(insns) * 1000 / total);
  snprintf(text, sizeof(text), "bench: %s %u bytes: %lu guest instructions per call, %u.%03u instructions per byte\n",
           name, bytes, insns / reps, milli / 1000, milli % 1000);
  ktest_console::write(text);
}

template <typename F>
unsigned long measure(unsigned reps, F f) {
  unsigned long t0 = read_c0_count();
  for (unsigned i = 0; i < reps; i++) f();
  unsigned long t1 = read_c0_count();
  return (t1 - t0) * 2 / divider();
}

KTEST_F(BenchPrims, GuestInstructionsPerByte, KTEST_EXPLICIT) {
  for (unsigned i = 0; i < sizeof(src); i++) src[i] = static_cast<u8>(i * 131 + 7);
  static const unsigned sizes[] = {64, 1500, 4096};
  volatile u32 sink = 0;
  for (unsigned n : sizes) {
    const unsigned reps = kTotal / n;
    unsigned long aligned = measure(reps, [&] { varnu::memcpy(dst, src, n); });
    unsigned long unaligned = measure(reps, [&] { varnu::memcpy(dst, src + 1, n); });
    unsigned long csum = measure(reps, [&] { sink = sink + csum_partial(src, static_cast<int>(n), 0); });
    unsigned long csum_odd = measure(reps, [&] { sink = sink + csum_partial(src + 1, static_cast<int>(n), 0); });
    line("memcpy (aligned)", n, aligned, reps);
    line("memcpy (unaligned source)", n, unaligned, reps);
    line("csum_partial", n, csum, reps);
    line("csum_partial (odd start)", n, csum_odd, reps);
    KTEST_EXPECT_GT(aligned, 0ul);
    KTEST_EXPECT_GT(csum, 0ul);
  }
}

}  // namespace
