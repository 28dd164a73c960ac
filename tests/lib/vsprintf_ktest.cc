// The formatted-output cases in the test image: every case at every buffer
// size from 0 to one past its length.
#include "host/ktest.h"

#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "lib/vsprintf_cases.h"

namespace {

using namespace varnu;
using vsprintf_cases::arg;
using vsprintf_cases::printf_case;

// Passes the star arguments first, then the case value cast to the C type its kind names, so
// snprintf reads them in format order; kind none passes only the stars.
template <typename... Star>
int call_case(const printf_case &c, char *buf, size_t size, Star... star) {
  switch (c.kind) {
    case arg::none: return snprintf(buf, size, c.fmt, star...);
    case arg::i: return snprintf(buf, size, c.fmt, star..., static_cast<int>(c.value));
    case arg::u: return snprintf(buf, size, c.fmt, star..., static_cast<unsigned>(c.value));
    case arg::l: return snprintf(buf, size, c.fmt, star..., static_cast<long>(c.value));
    case arg::ul: return snprintf(buf, size, c.fmt, star..., static_cast<unsigned long>(c.value));
    case arg::ll: return snprintf(buf, size, c.fmt, star..., c.value);
    case arg::ull: return snprintf(buf, size, c.fmt, star..., static_cast<unsigned long long>(c.value));
    case arg::z: return snprintf(buf, size, c.fmt, star..., static_cast<size_t>(c.value));
    case arg::t: return snprintf(buf, size, c.fmt, star..., static_cast<ptrdiff_t>(c.value));
    case arg::c: return snprintf(buf, size, c.fmt, star..., static_cast<int>(c.value));
    case arg::s: return snprintf(buf, size, c.fmt, star..., c.str);
    case arg::p:
      return snprintf(buf, size, c.fmt, star..., reinterpret_cast<void *>(static_cast<uintptr_t>(c.value)));
  }
  // Reached only when kind holds a value outside the enum; -1 never equals an expected length, so
  // such a case fails.
  return -1;
}

// A count of 0, or any count other than 1 or 2, passes no star arguments.
int run_case(const printf_case &c, char *buf, size_t size) {
  switch (c.nstar) {
    case 1: return call_case(c, buf, size, c.star[0]);
    case 2: return call_case(c, buf, size, c.star[0], c.star[1]);
    default: return call_case(c, buf, size);
  }
}

// The memset below covers size + 8 bytes with size up to len + 1, so each expected text must stay
// at or under 503 characters.
char buf[512];

KTEST_TABLE(LibVsprintf, CaseTableAtEverySize, vsprintf_cases::cases, c) {
  size_t len = strlen(c.expect);
  for (size_t size = 0; size <= len + 1; size++) {
    // Fills the given size plus 8 guard bytes with 0x5a, so a write past size shows in the final
    // loop.
    varnu::memset(buf, 0x5a, size + 8);
    KTEST_EXPECT_EQ(run_case(c, buf, size), static_cast<int>(len));
    if (size) {
      // Only size - 1 text bytes fit before the NUL: for "ab|" (len 3) at size 2, stored is 1,
      // giving "a" and then NUL.
      size_t stored = len < size - 1 ? len : size - 1;
      KTEST_EXPECT_EQ(memcmp(buf, c.expect, stored), 0);
      KTEST_EXPECT_EQ(buf[stored], 0);
    }
    for (size_t i = size; i < size + 8; i++) KTEST_EXPECT_EQ(buf[i], 0x5a);
  }
}

}  // namespace
