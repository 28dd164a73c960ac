// Pattern tables, extractors and wildcard matching (against fnmatch(3) for
// patterns of literals, "?" and "*").
#include <fnmatch.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/errno.h>
#include <varnu/parser.h>
#include <varnu/slab.h>

#include "lib/cmdline_cases.h"

namespace {

// Tokens start at 1, and OPT_ERR comes last so that it can pair with the null pattern that ends
// the table.
enum { OPT_SIZE = 1, OPT_NAME, OPT_MODE, OPT_ID, OPT_N, OPT_SHORT, OPT_PCT, OPT_FOUR, OPT_RO, OPT_PAIR, OPT_ERR };

// The nullptr entry ends the table, and its token is what match_token returns when no pattern
// fits, as every OPT_ERR case below expects.
const varnu::pattern_entry table[] = {
    {OPT_SIZE, "size=%u"},
    {OPT_NAME, "name=%s"},
    {OPT_MODE, "mode=%o"},
    {OPT_ID, "id=%x"},
    {OPT_N, "n=%d"},
    {OPT_SHORT, "x=%3s"},
    {OPT_PCT, "pct=%%%d"},
    {OPT_FOUR, "a=%d,b=%d,c=%d,d=%d"},
    {OPT_RO, "ro"},
    {OPT_PAIR, "%u:%2s"},
    {OPT_ERR, nullptr},
};

struct token_case {
  const char *word;
  int token;
  const char *args[3];
};
// "size=0x1F" shows that %u accepts a radix prefix, "mode=9" shows that %o rejects a non-octal
// digit, and "%%" in "pct=%%%d" matches a literal percent sign.
const token_case token_table[] = {
    {"size=10", OPT_SIZE, {"10"}},
    {"size=", OPT_ERR, {}},
    {"size=x", OPT_ERR, {}},
    {"size=0x1F", OPT_SIZE, {"0x1F"}},
    {"name=root", OPT_NAME, {"root"}},
    {"name=", OPT_ERR, {}},
    {"mode=0755", OPT_MODE, {"0755"}},
    {"mode=9", OPT_ERR, {}},
    {"id=1f", OPT_ID, {"1f"}},
    {"n=-5", OPT_N, {"-5"}},
    {"n=-", OPT_ERR, {}},
    {"x=abcdef", OPT_ERR, {}},  // %3s captures abc, then characters remain
    {"x=abc", OPT_SHORT, {"abc"}},
    {"x=ab", OPT_SHORT, {"ab"}},
    {"pct=%5", OPT_PCT, {"5"}},
    {"pct=5", OPT_ERR, {}},
    {"a=1,b=2,c=3,d=4", OPT_ERR, {}},  // a fourth placeholder never matches
    {"ro", OPT_RO, {}},
    {"rox", OPT_ERR, {}},
    {"12:ab", OPT_PAIR, {"12", "ab"}},
    {"12:abc", OPT_ERR, {}},
};

// Copies the half-open range [from, to) that the substring marks.
std::string part(const varnu::substring &s) { return std::string(s.from, s.to); }

TEST(Parser, MatchTokenTable) {
  for (const auto &c : token_table) {
    // The literal is copied into a writable string before matching.
    std::string word = c.word;
    varnu::substring args[varnu::MAX_OPT_ARGS] = {};
    EXPECT_EQ(varnu::match_token(word.data(), table, args), c.token) << c.word;
    if (c.token == OPT_ERR) continue;
    // Captures are compared only on a match, and the comparison stops at the first null expected
    // argument.
    for (int i = 0; i < 3 && c.args[i]; i++) EXPECT_EQ(part(args[i]), c.args[i]) << c.word << " argument " << i;
  }
}

// Builds a substring that covers the whole string.
varnu::substring sub(std::string &s) { return {s.data(), s.data() + s.size()}; }

TEST(Parser, Extractors) {
  // The substring is part of a longer text: the converters must see only it.
  std::string text = "12345";
  // s covers only "12" of "12345", so getting 12 shows the converter stops at to.
  varnu::substring s{text.data(), text.data() + 2};
  int v = -1;
  EXPECT_EQ(varnu::match_int(&s, &v), 0);
  EXPECT_EQ(v, 12);

  std::string t1 = "0755";
  auto s1 = sub(t1);
  EXPECT_EQ(varnu::match_octal(&s1, &v), 0);
  EXPECT_EQ(v, 0755);
  // "0755" starts with 0, so match_int reads it as octal, giving the same value as match_octal.
  EXPECT_EQ(varnu::match_int(&s1, &v), 0);  // radix from the prefix
  EXPECT_EQ(v, 0755);
  std::string t2 = "1fz";
  auto s2 = sub(t2);
  EXPECT_EQ(varnu::match_hex(&s2, &v), 0);  // trailing characters ignored
  EXPECT_EQ(v, 0x1f);
  std::string t3 = "x1";
  auto s3 = sub(t3);
  // v is set to 77 before the failing calls so the checks can show that a failed conversion leaves
  // the output unchanged.
  v = 77;
  EXPECT_EQ(varnu::match_int(&s3, &v), -varnu::EINVAL);
  EXPECT_EQ(v, 77);
  std::string t4 = "-";
  auto s4 = sub(t4);
  EXPECT_EQ(varnu::match_int(&s4, &v), -varnu::EINVAL);
  EXPECT_EQ(v, 77);

  varnu::u64 u = 5;
  std::string t5 = "18446744073709551615";
  auto s5 = sub(t5);
  EXPECT_EQ(varnu::match_u64(&s5, &u), 0);
  EXPECT_EQ(u, ~0ull);
  std::string t6 = "12abc";
  auto s6 = sub(t6);
  // Unlike match_hex, match_u64 rejects trailing characters and leaves u at its previous value.
  EXPECT_EQ(varnu::match_u64(&s6, &u), -varnu::EINVAL);
  EXPECT_EQ(u, ~0ull);
  std::string t7 = "18446744073709551616";
  auto s7 = sub(t7);
  EXPECT_EQ(varnu::match_u64(&s7, &u), -varnu::ERANGE);

  std::string t8 = "abcdef";
  auto s8 = sub(t8);
  char dest[8];
  std::memset(dest, 0x55, sizeof(dest));
  // match_strlcpy returns the full source length, 6, whatever the size; size 0 writes nothing, and
  // size 3 writes "ab" plus the NUL and leaves dest[3] untouched.
  EXPECT_EQ(varnu::match_strlcpy(dest, &s8, 0), 6u);
  EXPECT_EQ(dest[0], 0x55);
  EXPECT_EQ(varnu::match_strlcpy(dest, &s8, 3), 6u);
  EXPECT_STREQ(dest, "ab");
  EXPECT_EQ(dest[3], 0x55);
  EXPECT_EQ(varnu::match_strlcpy(dest, &s8, 8), 6u);
  EXPECT_STREQ(dest, "abcdef");

  char *dup = varnu::match_strdup(&s8);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "abcdef");
  varnu::kfree(dup);
  // After the kfree, no allocated object may remain outstanding.
  EXPECT_EQ(static_cast<long>(varnu::host::alloc_outstanding().objects), 0);
}

TEST(Parser, ExtractorsWithoutMemory) {
  std::string t = "42";
  auto s = sub(t);
  int v = 7;
  varnu::u64 u = 7;
  // Allocation failure is re-armed before each extractor; all three failing shows that each one
  // allocates, and v and u keep 7.
  varnu::host::fail_allocations(0, 1);
  EXPECT_EQ(varnu::match_int(&s, &v), -varnu::ENOMEM);
  varnu::host::fail_allocations(0, 1);
  EXPECT_EQ(varnu::match_u64(&s, &u), -varnu::ENOMEM);
  varnu::host::fail_allocations(0, 1);
  EXPECT_EQ(varnu::match_strdup(&s), nullptr);
  varnu::host::stop_failing_allocations();
  EXPECT_EQ(v, 7);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(static_cast<long>(varnu::host::alloc_outstanding().objects), 0);
}

TEST(Parser, WildcardTable) {
  for (const auto &c : cmdline_cases::wildcard_table)
    EXPECT_EQ(varnu::match_wildcard(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(Parser, WildcardAgreesWithFnmatch) {
  std::mt19937 rng(42);
  auto word = [&](const char *alphabet, size_t max) {
    std::string s;
    // Lengths run from 0 to max, so empty patterns and texts are included.
    size_t len = rng() % (max + 1);
    for (size_t i = 0; i < len; i++) s += alphabet[rng() % std::strlen(alphabet)];
    return s;
  };
  for (int iter = 0; iter < 50000; iter++) {
    std::string pattern = word("ab?*", 6), text = word("ab", 7);
    bool want = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
    // Patterns use only a, b, ? and *, and fnmatch gets flags 0; ASSERT stops at the first
    // disagreement and reports both strings.
    ASSERT_EQ(varnu::match_wildcard(pattern.c_str(), text.c_str()), want) << pattern << " vs " << text;
  }
}

}  // namespace
