// Wildcard matching, against the host C library's fnmatch(3) (flags 0) on
// the pattern forms both languages share.
#include <fnmatch.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/glob.h>

namespace {

using varnu::glob_match;

TEST(Glob, Cases) {
  struct {
    const char *pat, *str;
    bool match;
  } const cases[] = {
      {"a*c", "abc", true},       {"a*c", "ac", true},          {"a*c", "abxc", true},
      {"a*c", "abcd", false},     {"*.txt", "dir/file.txt", true}, {"a?c", "ac", false},
      {"a?c", "abc", true},       {"?", "", false},             {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},   {"[]]x", "]x", true},         {"[a-]x", "-x", true},
      {"[a-]x", "ax", true},      {"[a-]x", "bx", false},       {"[abc", "[abc", true},
      {"[abc", "a", false},       {"a\\*b", "a*b", true},       {"a\\*b", "axb", false},
      {"*ab*cd", "xxabyycd", true}, {"*ab*cd", "xxabyycdcd", true}, {"*ab*cd", "xxabyyc", false},
      {"", "", true},             {"", "a", false},             {"*", "", true},
      {"*", "anything/at/all", true}, {"**", "x", true},        {"a*", "a", true},
      {"[z-a]", "m", false},      {"[a-a]", "a", true},         {"[!]]", "a", true},
      {"[!]]", "]", false},       {"[]-a]", "^", true},         {"[\\]", "\\", true},
      {"\\", "", true},           {"x\\", "x", true},
      // The end of the string is no character: no class matches it.
      {"[!a]", "", false},        {"a[!b]", "a", false},
  };
  for (const auto &c : cases) EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
}

// Patterns over a small alphabet with stars, question marks, escapes
// outside classes and classes of single characters and ordered ranges,
// sometimes left unclosed.  Left out, because the two languages differ
// there: "^" and "[:class:]" in classes, backslashes inside classes,
// reversed ranges and a backslash at the end of the pattern.
std::string random_pattern(std::mt19937 &rng) {
  static const char alphabet[] = "abc-]![/";
  std::string p;
  int n = rng() % 7;
  for (int i = 0; i < n; ++i) {
    switch (rng() % 8) {
      case 0: p += '*'; break;
      case 1: p += '?'; break;
      case 2: p += '\\'; p += "abc*?[]\\"[rng() % 8]; break;
      case 3: {
        p += '[';
        if (rng() % 3 == 0) p += '!';
        int spans = 1 + rng() % 3;
        for (int s = 0; s < spans; ++s) {
          char a = alphabet[rng() % 8];
          if (rng() % 3 == 0) {
            char b = alphabet[rng() % 8];
            if (b < a) std::swap(a, b);
            if (b == ']') b = 'c';
            if (b < a) continue;
            p += a;
            p += '-';
            p += b;
          } else {
            p += a;
          }
        }
        if (rng() % 6 == 0) return p;  // unclosed: only at the end (what follows would be inside)
        p += ']';
        break;
      }
      default: p += "abc-]!/"[rng() % 7]; break;  // a bare "[" would open a class
    }
  }
  return p;
}

TEST(Glob, AgainstFnmatch) {
  std::mt19937 rng(106);
  int matches = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string p = random_pattern(rng);
    std::string s;
    int n = rng() % 7;
    for (int k = 0; k < n; ++k) s += "abc-]![/*?\\"[rng() % 11];
    bool expect = fnmatch(p.c_str(), s.c_str(), 0) == 0;
    ASSERT_EQ(glob_match(p.c_str(), s.c_str()), expect) << "pattern \"" << p << "\" string \"" << s << "\"";
    matches += expect;
  }
  EXPECT_GT(matches, 5000);
}

}  // namespace
