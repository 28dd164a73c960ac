// Formatted input: the edge-case table (including the width of every
// store), and a randomized comparison with the C library's sscanf on the
// conversions where both define the same result.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/sscanf.h>

#include "lib/sscanf_cases.h"

namespace {

using namespace sscanf_cases;

constexpr unsigned char FILL = 0x5a;

struct Slot {
  unsigned char bytes[80];
  Slot() { std::memset(bytes, FILL, sizeof(bytes)); }
};

template <typename T>
void expect_value(const Slot &slot, long long want, const char *what) {
  T v;
  std::memcpy(&v, slot.bytes, sizeof(T));
  EXPECT_EQ(v, static_cast<T>(want)) << what;
  EXPECT_EQ(slot.bytes[sizeof(T)], FILL) << what << ": stored more than " << sizeof(T) << " bytes";
}

void expect_out(const Slot &slot, const out &o, const char *what) {
  switch (o.kind) {
    case 'i': return expect_value<int>(slot, o.value, what);
    case 'u': return expect_value<unsigned>(slot, o.value, what);
    case 'b': return expect_value<unsigned char>(slot, o.value, what);
    case 'h': return expect_value<short>(slot, o.value, what);
    case 'l': return expect_value<long>(slot, o.value, what);
    case 'L': return expect_value<long long>(slot, o.value, what);
    case 'Q': return expect_value<unsigned long long>(slot, o.value, what);
    case 'z': return expect_value<size_t>(slot, o.value, what);
    case 's':
      EXPECT_STREQ(reinterpret_cast<const char *>(slot.bytes), o.text) << what;
      EXPECT_EQ(slot.bytes[std::strlen(o.text) + 1], FILL) << what;
      return;
    case 'c':
      EXPECT_EQ(0, std::memcmp(slot.bytes, o.text, std::strlen(o.text))) << what;
      EXPECT_EQ(slot.bytes[std::strlen(o.text)], FILL) << what << ": a terminator was added";
      return;
    default:
      for (unsigned char b : slot.bytes) ASSERT_EQ(b, FILL) << what << ": written";
  }
}

TEST(Sscanf, Table) {
  for (const auto &c : table) {
    Slot slots[3];
    // Exactly sized input so no read goes past its terminator.
    std::vector<char> input(c.input, c.input + std::strlen(c.input) + 1);
    std::string what = std::string("\"") + c.input + "\" with \"" + c.fmt + "\"";
    int r = varnu::sscanf(input.data(), c.fmt, slots[0].bytes, slots[1].bytes, slots[2].bytes);
    EXPECT_EQ(r, c.ret) << what;
    for (int i = 0; i < 3; i++)
      if (c.outs[i].kind) expect_out(slots[i], c.outs[i], what.c_str());
  }
}

// ---- Differential: the C library's sscanf ---------------------------------------

// Builds a format and a matching input from random conversions whose
// meaning both implementations share: no "+" signs, no negative unsigned
// numbers, no values beyond the stored type, widths that cut only digits,
// sets without ranges.
class Scenario {
 public:
  explicit Scenario(unsigned seed) : rng_(seed) {}

  void make() {
    fmt.clear();
    input.clear();
    int n = 1 + rng_() % 4;  // at most 8 stores: 8 arguments are passed
    for (int i = 0; i < n; i++) {
      // Adjacent numbers would merge: something always separates them.
      if (i && rng_() % 2) {
        fmt += " ";
        input += std::string(1 + rng_() % 3, " \t\n"[rng_() % 3]);
      } else if (i) {
        char lit = ",:=/"[rng_() % 4];
        fmt += lit;
        input += lit;
      }
      conversion();
    }
    // Sometimes damage the input: a mismatch or an early end.  Not where
    // it leaves a "0x" without a hex digit: the C library then consumes the
    // "x" as well, here only the 0 is a number.
    if (!input.empty() && rng_() % 4 == 0) {
      std::string damaged = input;
      size_t at = rng_() % input.size();
      if (rng_() % 2)
        damaged.resize(at);
      else
        damaged[at] = '#';
      bool bare_prefix = false;
      for (size_t i = 0; i + 1 < damaged.size(); i++)
        if (damaged[i] == '0' && (damaged[i + 1] == 'x' || damaged[i + 1] == 'X') &&
            (i + 2 >= damaged.size() || !std::isxdigit(static_cast<unsigned char>(damaged[i + 2]))))
          bare_prefix = true;
      if (!bare_prefix) input = damaged;
    }
  }

  std::string fmt, input;

 private:
  unsigned pick(unsigned n) { return rng_() % n; }

  std::string digits(const char *set, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; i++) s += set[pick(std::strlen(set))];
    return s;
  }

  void conversion() {
    switch (pick(9)) {
      case 0: {  // %d, optional width cutting trailing digits
        long v = static_cast<long>(rng_()) % 1000000000L;
        std::string t = std::to_string(v);
        if (pick(3) == 0) {
          // A width that may cut the number: the digits left over are read
          // by a second conversion right after it.
          size_t sign = t[0] == '-';
          size_t w = sign + 1 + pick(static_cast<unsigned>(t.size() - sign));
          fmt += "%" + std::to_string(w) + "d";
          if (w < t.size()) fmt += "%d";
        } else {
          fmt += "%d";
        }
        input += t;
        break;
      }
      case 1:  // %u
        fmt += "%u";
        input += std::to_string(rng_());
        break;
      case 2: {  // %x with or without a prefix
        fmt += pick(2) ? "%x" : "%X";
        input += (pick(2) ? "0x" : "") + digits("0123456789abcdefABCDEF", 1 + pick(8));
        break;
      }
      case 3:  // %o
        fmt += "%o";
        input += digits("01234567", 1 + pick(10));
        break;
      case 4: {  // %i in any radix
        fmt += "%i";
        switch (pick(3)) {
          case 0: input += std::to_string(rng_() % 100000000); break;
          case 1: input += "0x" + digits("0123456789abcdef", 1 + pick(7)); break;
          case 2: input += "0" + digits("01234567", pick(10)); break;
        }
        break;
      }
      // Texts never outlast their width: a rest left in the input could
      // start with a sign, which the C library takes for %x and %u.
      case 5: {  // %s with or without a width
        std::string w = digits("abcXYZ_.", 1 + pick(8));
        if (pick(2))
          fmt += "%" + std::to_string(w.size() + pick(3)) + "s";
        else
          fmt += "%s";
        input += w;
        break;
      }
      case 6: {  // %c with a width
        unsigned w = 1 + pick(4);
        fmt += w == 1 && pick(2) ? "%c" : "%" + std::to_string(w) + "c";
        // Not starting with a blank, which a blank in the format before it
        // would skip.
        input += digits("abcd", 1) + digits("abc d", w - 1);
        break;
      }
      case 7: {  // %[set] and %[^set]
        bool neg = pick(2);
        std::string w = neg ? digits("xyzab", 1 + pick(6)) : digits("abc-", 1 + pick(6));
        fmt += "%" + std::to_string(w.size() + pick(3)) + (neg ? "[^,: \t\n]" : "[abc-]");
        input += w;
        break;
      }
      case 8:  // qualified stores, %n
        // (A suppressed field skips a whole input word here, a number in
        // the C library: the table covers it.)
        switch (pick(5)) {
          case 0: fmt += "%hhu"; input += std::to_string(pick(100000)); break;
          case 1: fmt += "%hd"; input += std::to_string(static_cast<int>(pick(60000)) - 30000); break;
          case 2: fmt += "%lld"; input += std::to_string((static_cast<long long>(rng_()) << 30) - (1LL << 61)); break;
          case 3: fmt += "%llx"; input += digits("0123456789abcdef", 1 + pick(16)); break;
          case 4: fmt += "%n"; break;
        }
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(SscanfDifferential, AgainstTheCLibrary) {
  Scenario sc(2718);
  for (int iter = 0; iter < 20000; iter++) {
    sc.make();
    Slot ours[8], theirs[8];
    std::vector<char> input(sc.input.begin(), sc.input.end());
    input.push_back('\0');
    int a = varnu::sscanf(input.data(), sc.fmt.c_str(), ours[0].bytes, ours[1].bytes, ours[2].bytes,
                          ours[3].bytes, ours[4].bytes, ours[5].bytes, ours[6].bytes, ours[7].bytes);
    int b = ::sscanf(input.data(), sc.fmt.c_str(), theirs[0].bytes, theirs[1].bytes, theirs[2].bytes,
                     theirs[3].bytes, theirs[4].bytes, theirs[5].bytes, theirs[6].bytes, theirs[7].bytes);
    // The C library reports an input failure before the first conversion
    // as EOF; here it is simply 0 conversions.
    if (b == EOF) b = 0;
    ASSERT_EQ(a, b) << "input \"" << sc.input << "\" format \"" << sc.fmt << '"';
    for (int i = 0; i < 8; i++)
      ASSERT_EQ(0, std::memcmp(ours[i].bytes, theirs[i].bytes, sizeof(ours[i].bytes)))
          << "argument " << i << " of input \"" << sc.input << "\" format \"" << sc.fmt << '"';
  }
}

}  // namespace
