// make bench on the target: guest instructions per CRC byte.  Count runs at
// half the undivided clock and every instruction takes one clock times the
// divider, so 2 x Count / divider is the instructions retired while the
// loop ran (the run is single-threaded at this point of the boot).
#include "host/ktest.h"
#include "ktest/console.h"

#include <mips/mipsregs.h>
#include <mips/vazudav.h>
#include <varnu/crc32.h>
#include <varnu/sprintf.h>

namespace {

using namespace varnu;

constexpr unsigned kBytes = 64 * 1024;
alignas(8) u8 buf[kBytes + 8];

unsigned divider() {
  unsigned f = (read_c0_bmips22(5) >> 28) & 7;
  return (f & 1) ? 1u << (f >> 1) : 1u;
}

void line(const char *name, unsigned bytes, unsigned long insns) {
  char text[160];
  unsigned milli = insns ? static_cast<unsigned>(static_cast<u64>(bytes) * 1000 / insns) : 0;
  snprintf(text, sizeof(text), "bench: %s %u bytes: %lu guest instructions, %u.%03u bytes per instruction\n", name,
           bytes, insns, milli / 1000, milli % 1000);
  ktest_console::write(text);
}

template <typename F>
unsigned long measure(F f) {
  unsigned long t0 = read_c0_count();
  f();
  unsigned long t1 = read_c0_count();
  return (t1 - t0) * 2 / divider();
}

KTEST_F(BenchCrc, GuestInstructionsPerByte, KTEST_EXPLICIT) {
  for (unsigned i = 0; i < sizeof(buf); i++) buf[i] = static_cast<u8>(i * 131 + 7);
  volatile u32 sink = 0;
  for (unsigned off = 0; off < 2; off++) {
    const u8 *p = buf + off;
    unsigned long le = measure([&] { sink = sink + crc32_le(~0u, p, kBytes); });
    unsigned long c = measure([&] { sink = sink + __crc32c_le(~0u, p, kBytes); });
    unsigned long be = measure([&] { sink = sink + crc32_be(~0u, p, kBytes); });
    line(off ? "crc32_le (unaligned)" : "crc32_le", kBytes, le);
    line(off ? "crc32c (unaligned)" : "crc32c", kBytes, c);
    line(off ? "crc32_be (unaligned)" : "crc32_be", kBytes, be);
    KTEST_EXPECT_GT(le, 0ul);
    KTEST_EXPECT_GT(c, 0ul);
  }
}

}  // namespace
