// Netlink attributes: the walk, validation per policy type, parsing,
// lookup, the string and memory helpers and the writers, a round trip
// against libmnl's encoder and walker (kept as vectors), and a seeded
// malformed-stream fuzz run under AddressSanitizer with every stream in a
// heap block of exactly its length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/nlattr.h>

#include "lib/nlattr_mnl_vectors.h"

namespace {

using namespace varnu;

// A stream in a heap block of exactly its length, so that a read past the
// end is an AddressSanitizer report.
struct stream {
  std::unique_ptr<unsigned char[]> mem;
  int len;
  // The block holds exactly len bytes, so any read past the stream's end is an AddressSanitizer
  // report. An empty stream still gets one byte, so that head() has memory to point at.
  explicit stream(const std::vector<unsigned char> &bytes) : mem(new unsigned char[bytes.size() ? bytes.size() : 1]),
                                                             len(static_cast<int>(bytes.size())) {
    if (len) memcpy(mem.get(), bytes.data(), len);
  }
  // Copies n bytes from p into a block of its own, so reads past n are caught even when p points
  // into a larger buffer.
  stream(const unsigned char *p, int n) : stream(std::vector<unsigned char>(p, p + n)) {}
  const nlattr *head() const { return reinterpret_cast<const nlattr *>(mem.get()); }
};

// Writes a header with both fields stored low byte first, then the payload. The length field is
// given apart from the payload, so a test can write malformed lengths. Padding rounds the whole
// vector up to a multiple of 4. For example, add_attr(v, 5, 1, {0xaa}) on an empty v gives 8
// bytes: a 4-byte header, one payload byte and three zero bytes.
void add_attr(std::vector<unsigned char> &v, u16 len_field, u16 type, const std::vector<unsigned char> &payload,
              bool pad = true) {
  v.push_back(len_field & 0xff);
  v.push_back(len_field >> 8);
  v.push_back(type & 0xff);
  v.push_back(type >> 8);
  v.insert(v.end(), payload.begin(), payload.end());
  if (pad)
    while (v.size() % 4) v.push_back(0);
}

std::vector<unsigned char> attr(u16 type, const std::vector<unsigned char> &payload) {
  std::vector<unsigned char> v;
  // The length field counts the header and the unpadded payload. attr(1, {1}) therefore has length
  // 5 but takes 8 bytes.
  add_attr(v, static_cast<u16>(4 + payload.size()), type, payload);
  return v;
}

std::vector<unsigned char> bytes(const char *s, bool with_nul) {
  std::vector<unsigned char> v(s, s + strlen(s));
  if (with_nul) v.push_back(0);
  return v;
}

// Takes exactly n bytes, so embedded NULs survive, which strlen in bytes() would cut off.
std::vector<unsigned char> raw(const char *s, size_t n) { return std::vector<unsigned char>(s, s + n); }

// Offsets of the attributes the walk visits, and what remains after it.
std::vector<int> walk(const stream &s, int *left = nullptr) {
  std::vector<int> offs;
  const nlattr *nla;
  int rem;
  // Records each visited attribute as a byte offset from the start of the block.
  nla_for_each_attr(nla, s.head(), s.len, rem) {
    offs.push_back(static_cast<int>(reinterpret_cast<const unsigned char *>(nla) - s.mem.get()));
  }
  // rem is what the walk left when it stopped. A positive value means it gave up before the end of
  // the stream.
  if (left) *left = rem;
  return offs;
}

// --- The walk -------------------------------------------------------------------

struct walk_case {
  const char *what;
  std::vector<unsigned char> bytes;
  std::vector<int> offsets;
};

TEST(NlattrWalk, Table) {
  // The first attribute has length 5 and is padded to 8, so the second starts at offset 8.
  std::vector<unsigned char> two;
  add_attr(two, 5, 1, {0xaa});
  add_attr(two, 8, 2, {1, 2, 3, 4});
  // The second header claims 3 bytes, less than a header. The walk stops there, and the third
  // attribute at offset 16 is never visited.
  std::vector<unsigned char> short_hdr = attr(1, {1, 2, 3, 4});
  add_attr(short_hdr, 3, 2, {9, 9, 9, 9});
  add_attr(short_hdr, 8, 3, {1, 2, 3, 4});
  // The second attribute claims 40 bytes in a stream of 16, so only the first is visited.
  std::vector<unsigned char> beyond = attr(1, {1});
  add_attr(beyond, 40, 2, {1, 2, 3, 4});
  // The stream is 13 bytes. Its last attribute ends without padding and is still visited at offset
  // 8.
  std::vector<unsigned char> unpadded_last;
  add_attr(unpadded_last, 8, 1, {1, 2, 3, 4});
  add_attr(unpadded_last, 5, 2, {7}, false);  // the stream ends without padding
  // A stream shorter than a header visits nothing. A zero length field stops the walk at the first
  // attribute.
  const walk_case cases[] = {
      {"3 bytes", {8, 0, 1}, {}},
      {"a bare header", {4, 0, 1, 0}, {0}},
      {"two attributes", two, {0, 8}},
      {"length below the header ends the walk", short_hdr, {0}},
      {"length beyond the stream ends the walk", beyond, {0}},
      {"last attribute without padding", unpadded_last, {0, 8}},
      {"zero length", {0, 0, 1, 0, 8, 0, 1, 0}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stream s(c.bytes);
    EXPECT_EQ(walk(s), c.offsets);
  }
  // A 3-byte stream is empty for every reader.
  stream three(std::vector<unsigned char>{8, 0, 1});
  nlattr *tb[4];
  // nla_parse clears the table even when it finds nothing. With maxtype 3, all four entries must
  // be null.
  EXPECT_EQ(nla_parse(tb, 3, three.head(), three.len, nullptr), 0);
  for (auto *p : tb) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(nla_find(three.head(), three.len, 1), nullptr);
  const nla_policy strict[4] = {{}, {NLA_U64, 0}, {NLA_U64, 0}, {NLA_U64, 0}};
  // Even a policy that wants 8 bytes for every type passes, because no attribute is ever reached.
  EXPECT_EQ(nla_validate(three.head(), three.len, 3, strict), 0);
  // The calls above go through nla_parse, which logs a warning when bytes are left over. Clearing
  // the log here keeps those messages away from later tests that count them.
  host::printk_clear();
}

// --- Validation per policy type ---------------------------------------------

struct validate_case {
  u16 ptype;
  u16 plen;
  std::vector<unsigned char> payload;
  int want;
};

std::vector<unsigned char> zeros(size_t n) { return std::vector<unsigned char>(n, 0); }

// The structure and its padding are all 0x11, filling NLA_ALIGN(struct_len) bytes. The header that
// follows has type 1. compat(6, 8, 4), for example, is 8 + 4 + 4 = 16 bytes.
std::vector<unsigned char> compat(int struct_len, int inner_len_field, int extra) {
  // A leading structure, its padding, then an attribute header (length
  // field inner_len_field) and `extra` further bytes.
  std::vector<unsigned char> v(NLA_ALIGN(struct_len), 0x11);
  v.push_back(inner_len_field & 0xff);
  v.push_back(inner_len_field >> 8);
  v.push_back(1);
  v.push_back(0);
  v.insert(v.end(), extra, 0x22);
  return v;
}

TEST(NlattrValidate, PerPolicyType) {
  // Each row gives a policy type, the policy's len, the payload and the expected result. Take
  // {NLA_NESTED_COMPAT, 6, compat(6, 8, 3)}: 8 bytes of structure and padding are followed by a
  // header claiming 8 bytes, but only 7 remain, so the result is -ERANGE.
  const validate_case cases[] = {
      // Fixed-width kinds: the table minimum, or the row's len.
      {NLA_U8, 0, zeros(0), -ERANGE},
      {NLA_U8, 0, zeros(1), 0},
      {NLA_U8, 0, zeros(5), 0},
      {NLA_U16, 0, zeros(1), -ERANGE},
      {NLA_U16, 0, zeros(2), 0},
      {NLA_U32, 0, zeros(3), -ERANGE},
      {NLA_U32, 0, zeros(4), 0},
      {NLA_U64, 0, zeros(7), -ERANGE},
      {NLA_U64, 0, zeros(8), 0},
      {NLA_MSECS, 0, zeros(7), -ERANGE},
      {NLA_MSECS, 0, zeros(8), 0},
      {NLA_S8, 0, zeros(0), -ERANGE},
      {NLA_S8, 0, zeros(1), 0},
      {NLA_S16, 0, zeros(1), -ERANGE},
      {NLA_S32, 0, zeros(3), -ERANGE},
      {NLA_S64, 0, zeros(7), -ERANGE},
      {NLA_S64, 0, zeros(8), 0},
      {NLA_U32, 6, zeros(5), -ERANGE},  // the row's len replaces the minimum
      {NLA_U32, 6, zeros(6), 0},
      {NLA_U32, 2, zeros(2), 0},
      {NLA_UNSPEC, 0, zeros(0), 0},
      {NLA_UNSPEC, 3, zeros(2), -ERANGE},
      {NLA_UNSPEC, 3, zeros(3), 0},
      // Flags carry nothing.
      {NLA_FLAG, 0, zeros(0), 0},
      {NLA_FLAG, 0, zeros(1), -ERANGE},
      // Strings: at least one byte; a final NUL does not count against len.
      {NLA_STRING, 0, zeros(0), -ERANGE},
      {NLA_STRING, 0, bytes("abcdefgh", false), 0},
      {NLA_STRING, 3, bytes("abc", true), 0},
      {NLA_STRING, 3, bytes("abc", false), 0},
      {NLA_STRING, 2, bytes("abc", false), -ERANGE},
      {NLA_STRING, 2, bytes("abc", true), -ERANGE},
      {NLA_STRING, 3, bytes("abcd", false), -ERANGE},
      {NLA_STRING, 1, zeros(1), 0},
      // NUL-terminated strings: a NUL within the first len + 1 bytes.
      {NLA_NUL_STRING, 0, zeros(0), -EINVAL},
      {NLA_NUL_STRING, 0, bytes("abc", false), -EINVAL},
      {NLA_NUL_STRING, 0, bytes("abc", true), 0},
      {NLA_NUL_STRING, 3, bytes("abc", true), 0},
      {NLA_NUL_STRING, 2, bytes("abc", true), -EINVAL},
      {NLA_NUL_STRING, 4, raw("ab\0cdefg", 8), -ERANGE},  // NUL found, but too long
      {NLA_NUL_STRING, 5, raw("ab\0cde\0", 7), -ERANGE},
      {NLA_NUL_STRING, 6, raw("ab\0cde\0", 7), 0},
      // Binary: at most len.
      {NLA_BINARY, 0, zeros(0), 0},
      {NLA_BINARY, 0, zeros(300), 0},
      {NLA_BINARY, 4, zeros(4), 0},
      {NLA_BINARY, 4, zeros(5), -ERANGE},
      // Nested: empty accepted, else at least a header.
      {NLA_NESTED, 0, zeros(0), 0},
      {NLA_NESTED, 0, zeros(3), -ERANGE},
      {NLA_NESTED, 0, zeros(4), 0},
      {NLA_NESTED, 8, zeros(4), -ERANGE},
      // Nested with a leading structure of len bytes.
      {NLA_NESTED_COMPAT, 6, zeros(5), -ERANGE},
      {NLA_NESTED_COMPAT, 6, zeros(6), 0},     // the structure alone, unpadded
      {NLA_NESTED_COMPAT, 6, zeros(7), 0},
      {NLA_NESTED_COMPAT, 6, zeros(8), -ERANGE},   // padded, but no room for a header
      {NLA_NESTED_COMPAT, 6, zeros(11), -ERANGE},
      {NLA_NESTED_COMPAT, 6, compat(6, 4, 0), 0},  // an empty nested attribute
      {NLA_NESTED_COMPAT, 6, compat(6, 8, 4), 0},  // one that fits exactly
      {NLA_NESTED_COMPAT, 6, compat(6, 8, 3), -ERANGE},
      {NLA_NESTED_COMPAT, 6, compat(6, 12, 4), -ERANGE},
      {NLA_NESTED_COMPAT, 8, compat(8, 5, 4), 0},
  };
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << i++ << " policy type " << c.ptype << " len " << c.plen
                                    << " payload " << c.payload.size());
    // Only type 2 has a policy, and the single attribute in the stream is of type 2.
    nla_policy pol[3] = {{}, {}, {c.ptype, c.plen}};
    stream s(attr(2, c.payload));
    // Validation and parsing must give the same verdict. The parser stores the attribute only on
    // success.
    EXPECT_EQ(nla_validate(s.head(), s.len, 2, pol), c.want);
    nlattr *tb[3];
    EXPECT_EQ(nla_parse(tb, 2, s.head(), s.len, pol), c.want);
    EXPECT_EQ(tb[2] != nullptr, c.want == 0);
  }
}

TEST(NlattrValidate, TypesOutsideThePolicyAreNotChecked) {
  const nla_policy pol[3] = {{NLA_U64, 0}, {NLA_U64, 0}, {NLA_U64, 0}};
  // A one-byte payload would fail the u64 rule, but types 0 and 3 lie outside 1 to maxtype and are
  // skipped.
  std::vector<unsigned char> v = attr(0, {1});          // type 0
  auto more = attr(3, {1});                              // above the maximum
  v.insert(v.end(), more.begin(), more.end());
  // The two flag bits are masked off before the lookup. The 8-byte payload then satisfies type 2's
  // u64 rule.
  more = attr(2 | NLA_F_NESTED | NLA_F_NET_BYTEORDER, zeros(8));  // flags masked off: type 2
  v.insert(v.end(), more.begin(), more.end());
  // The stream copies v, so the attribute appended below reaches only the second stream.
  stream s(v);
  EXPECT_EQ(nla_validate(s.head(), s.len, 2, pol), 0);
  // The byte-order flag is masked off too, so this one-byte payload is checked as type 1 and
  // fails.
  more = attr(1 | NLA_F_NET_BYTEORDER, {1});  // type 1, too short for a u64
  v.insert(v.end(), more.begin(), more.end());
  stream bad(v);
  EXPECT_EQ(nla_validate(bad.head(), bad.len, 2, pol), -ERANGE);
}

TEST(NlattrValidate, FirstErrorWinsAndTheWalkStopsAtAMalformedAttribute) {
  const nla_policy pol[3] = {{}, {NLA_FLAG, 0}, {NLA_NUL_STRING, 0}};
  // A flag must be empty, so this one-byte payload gives -ERANGE. The second attribute has no NUL
  // and would give -EINVAL, but the first error is returned.
  std::vector<unsigned char> v = attr(1, {1});     // -ERANGE
  auto more = attr(2, bytes("ab", false));          // -EINVAL
  v.insert(v.end(), more.begin(), more.end());
  stream s(v);
  EXPECT_EQ(nla_validate(s.head(), s.len, 2, pol), -ERANGE);

  std::vector<unsigned char> w;
  // The header claims 2 bytes and is padded to 4. The walk stops here, so the invalid flag
  // attribute behind it is never checked.
  add_attr(w, 2, 1, {});  // malformed: the rest is never looked at
  more = attr(1, {1});
  w.insert(w.end(), more.begin(), more.end());
  stream t(w);
  EXPECT_EQ(nla_validate(t.head(), t.len, 2, pol), 0);
}

TEST(NlattrValidate, PolicyTypeAboveTheLastIsABug) {
  // Policy type 16 lies outside the known types. host::catch_bug returns a value only when the
  // call hits a bug.
  const nla_policy pol[2] = {{}, {16, 0}};
  stream s(attr(1, {1}));
  EXPECT_TRUE(host::catch_bug([&] { nla_validate(s.head(), s.len, 1, pol); }).has_value());
}

// --- Parsing and lookup ---------------------------------------------------------

TEST(NlattrParse, TableLaterAttributesReplaceEarlierOnes) {
  std::vector<unsigned char> v;
  // The stream holds types 1, 0, 2, 1 and 5, with payloads 1 to 5 in order.
  for (auto part : {attr(1, {1}), attr(0, {2}), attr(2, {3}), attr(1, {4}), attr(5, {5})})
    v.insert(v.end(), part.begin(), part.end());
  stream s(v);
  nlattr *tb[4];
  // Filling the table with a nonzero pattern shows that nla_parse writes every entry, including
  // the ones it leaves empty.
  memset(tb, 0x5a, sizeof tb);
  ASSERT_EQ(nla_parse(tb, 3, s.head(), s.len, nullptr), 0);
  // The type 0 attribute is never stored, and type 5 is above maxtype 3.
  EXPECT_EQ(tb[0], nullptr);
  ASSERT_NE(tb[1], nullptr);
  EXPECT_EQ(*static_cast<u8 *>(nla_data(tb[1])), 4);
  ASSERT_NE(tb[2], nullptr);
  EXPECT_EQ(*static_cast<u8 *>(nla_data(tb[2])), 3);
  EXPECT_EQ(tb[3], nullptr);
  // nla_find gives the first one of a type.
  EXPECT_EQ(*static_cast<u8 *>(nla_data(nla_find(s.head(), s.len, 1))), 1);
  // nla_find ignores maxtype, so it still finds type 5.
  EXPECT_EQ(*static_cast<u8 *>(nla_data(nla_find(s.head(), s.len, 5))), 5);
  EXPECT_EQ(nla_find(s.head(), s.len, 7), nullptr);
}

TEST(NlattrParse, AnErrorKeepsTheEntriesStoredSoFar) {
  const nla_policy pol[4] = {{}, {NLA_U8, 0}, {NLA_U32, 0}, {NLA_U8, 0}};
  std::vector<unsigned char> v;
  // Type 2 carries 2 bytes where the policy wants 4.
  for (auto part : {attr(1, {1}), attr(2, {1, 2}), attr(3, {3})}) v.insert(v.end(), part.begin(), part.end());
  stream s(v);
  nlattr *tb[4];
  // The parse stops at the failing attribute. Type 1 stays stored, and type 3, which comes after
  // the error, is never reached.
  EXPECT_EQ(nla_parse(tb, 3, s.head(), s.len, pol), -ERANGE);
  EXPECT_NE(tb[1], nullptr);
  EXPECT_EQ(tb[2], nullptr);
  EXPECT_EQ(tb[3], nullptr);
}

std::vector<host::printk_record> leftover_messages() {
  std::vector<host::printk_record> v;
  for (const auto &r : host::printk_log())
    if (r.text.find("bytes leftover") != std::string::npos) v.push_back(r);
  return v;
}

TEST(NlattrParse, LeftoverBytesWarnRateLimited) {
  // An 8-byte attribute followed by two stray bytes. The walk leaves 2 bytes over.
  std::vector<unsigned char> v = attr(1, {1});
  v.push_back(0xee);
  v.push_back(0xee);
  stream s(v);
  nlattr *tb[2];
  // Start a fresh rate-limit interval (the first check after a long pause
  // only starts the clock; the next one past the interval resets it).
  jiffies += 100000;
  nla_parse(tb, 1, s.head(), s.len, nullptr);
  // A jump of 5001 jiffies starts a new interval. The 5000-jiffy interval is inferred from these
  // steps.
  jiffies += 5001;
  host::printk_clear();
  EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len, nullptr), 0);
  EXPECT_NE(tb[1], nullptr);
  auto msgs = leftover_messages();
  ASSERT_EQ(msgs.size(), 1u);
  // Level 4 is the log level the warning must be recorded at.
  EXPECT_EQ(msgs[0].level, 4);
  // The process named is the current task's.
  EXPECT_EQ(msgs[0].text.rfind("netlink: 2 bytes leftover after parsing attributes in process `", 0), 0u)
      << msgs[0].text;
  // The message ends with the closing quote after the process name, a period and a newline.
  EXPECT_EQ(msgs[0].text.substr(msgs[0].text.size() - 3), "'.\n");
  // An unpadded last attribute leaves nothing over.
  host::printk_clear();
  std::vector<unsigned char> w;
  // A 5-byte attribute with no padding ends the stream exactly, so the walk leaves nothing over.
  add_attr(w, 5, 1, {7}, false);
  stream t(w);
  EXPECT_EQ(nla_parse(tb, 1, t.head(), t.len, nullptr), 0);
  EXPECT_TRUE(leftover_messages().empty());
  // Ten messages per interval.
  for (int i = 0; i < 15; i++) EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len, nullptr), 0);
  EXPECT_EQ(leftover_messages().size(), 9u);  // one was used above
  // Once the interval has passed, the budget is fresh again.
  jiffies += 5001;
  host::printk_clear();
  EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len, nullptr), 0);
  EXPECT_EQ(leftover_messages().size(), 1u);
  host::printk_clear();
}

TEST(NlattrParse, PolicyLen) {
  // Each entry contributes the padded total size of its minimum payload. NLA_STRING with len 5,
  // for example, needs 4 + 5 = 9 bytes, padded to 12.
  const nla_policy pol[] = {
      {NLA_UNSPEC, 0},  // nothing
      {NLA_U8, 0},      // 8
      {NLA_U64, 0},     // 12
      {NLA_STRING, 0},  // nothing
      {NLA_STRING, 5},  // 12
      {NLA_NESTED, 0},  // 8
      {NLA_FLAG, 0},    // nothing
      {NLA_BINARY, 1},  // 8
  };
  // Adding the entries gives 8 + 12 + 12 + 8 + 8 = 48. The first three alone give 0 + 8 + 12 = 20.
  EXPECT_EQ(nla_policy_len(pol, 8), 48);
  EXPECT_EQ(nla_policy_len(pol, 3), 20);
  EXPECT_EQ(nla_policy_len(pol, 0), 0);
}

// --- String and memory helpers ----------------------------------------------------

TEST(NlattrHelpers, Strlcpy) {
  struct {
    std::vector<unsigned char> payload;
    size_t size;
    const char *want;
    size_t ret;
  } cases[] = {
      {bytes("hello", false), 4, "hel", 5},
      {bytes("hello", true), 4, "hel", 5},
      {bytes("hello", true), 16, "hello", 5},
      {bytes("hello", false), 6, "hello", 5},
      {bytes("", true), 4, "", 0},
      {{}, 4, "", 0},
  };
  for (const auto &c : cases) {
    stream s(attr(1, c.payload));
    char buf[17];
    // Prefilling with 'Z' shows which bytes the copy wrote and that it stopped at size.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(nla_strlcpy(buf, s.head(), c.size), c.ret);
    EXPECT_STREQ(buf, c.want);
    for (size_t i = strlen(c.want); i < c.size; i++) EXPECT_EQ(buf[i], 0) << i;  // zero-filled
    // buf has 17 bytes, so index size is in bounds even for size 16.
    EXPECT_EQ(buf[c.size], 'Z');
  }
  stream s(attr(1, bytes("abc", false)));
  char untouched = 'Q';
  // With size 0 nothing is written, yet the full length 3 is still returned.
  EXPECT_EQ(nla_strlcpy(&untouched, s.head(), 0), 3u);
  EXPECT_EQ(untouched, 'Q');
}

TEST(NlattrHelpers, MemcpyMemcmpStrcmp) {
  stream s(attr(1, {1, 2, 3, 4, 5}));
  unsigned char out[8];
  memset(out, 0xff, sizeof out);
  // Only the 5 payload bytes are copied, and that count is returned. The want array shows the rest
  // of the 8 bytes zeroed.
  EXPECT_EQ(nla_memcpy(out, s.head(), 8), 5);
  const unsigned char want[8] = {1, 2, 3, 4, 5, 0, 0, 0};
  EXPECT_EQ(memcmp(out, want, 8), 0);
  memset(out, 0xff, sizeof out);
  // With a count of 3, byte 3 keeps its 0xff.
  EXPECT_EQ(nla_memcpy(out, s.head(), 3), 3);
  EXPECT_EQ(out[3], 0xff);

  const unsigned char same[5] = {1, 2, 3, 4, 5}, bigger[5] = {1, 2, 9, 4, 5};
  EXPECT_EQ(nla_memcmp(s.head(), same, 5), 0);
  // When the lengths differ, the result is payload length minus size: 5 − 3 = 2, and 5 − 7 = −2.
  // Otherwise the byte comparison decides.
  EXPECT_EQ(nla_memcmp(s.head(), same, 3), 2);
  EXPECT_EQ(nla_memcmp(s.head(), same, 7), -2);
  EXPECT_LT(nla_memcmp(s.head(), bigger, 5), 0);

  stream str(attr(1, bytes("abc", true))), raw(attr(1, bytes("abc", false))), empty(attr(1, {}));
  // A final NUL in the payload is dropped before comparing, so "abc" with or without NUL equals
  // "abc". Against "ab" the result is 3 − 2 = 1, and against "abcde" it is 3 − 5 = −2.
  EXPECT_EQ(nla_strcmp(str.head(), "abc"), 0);
  EXPECT_EQ(nla_strcmp(raw.head(), "abc"), 0);
  EXPECT_EQ(nla_strcmp(str.head(), "ab"), 1);
  EXPECT_EQ(nla_strcmp(str.head(), "abcde"), -2);
  EXPECT_GT(nla_strcmp(str.head(), "abb"), 0);
  EXPECT_EQ(nla_strcmp(empty.head(), ""), 0);
}

// --- Writing ---------------------------------------------------------------------

struct skb_fixture {
  // The 8-byte alignment lets start fix the tail's offset modulo 8 for the 64-bit tests.
  alignas(8) unsigned char mem[256];
  skbuff skb;
  explicit skb_fixture(int size = 256, int start = 0) {
    // Bytes still 0xff afterwards were never written by the buffer calls.
    memset(mem, 0xff, sizeof mem);
    // Head, data and tail all begin at mem + start, with size bytes of tail room up to end.
    skb.head = skb.data = skb.tail = mem + start;
    skb.end = mem + start + size;
    skb.len = skb.data_len = 0;
  }
  int used() const { return static_cast<int>(skb.tail - skb.data); }
};

TEST(NlattrPut, PaddingAndLengths) {
  skb_fixture f;
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  // A 5-byte payload gets a header length of 9, and 12 bytes in total, with 3 zero padding bytes.
  ASSERT_EQ(nla_put(&f.skb, 7, 5, five), 0);
  EXPECT_EQ(f.used(), 12);
  EXPECT_EQ(f.skb.len, 12u);
  const unsigned char want[12] = {9, 0, 7, 0, 1, 2, 3, 4, 5, 0, 0, 0};
  EXPECT_EQ(memcmp(f.mem, want, 12), 0);
  // Reserve zeroes the padding only; the payload is the caller's.
  nlattr *r = nla_reserve(&f.skb, 3, 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(f.used(), 20);
  const unsigned char want2[8] = {6, 0, 3, 0, 0xff, 0xff, 0, 0};
  EXPECT_EQ(memcmp(f.mem + 12, want2, 8), 0);
}

TEST(NlattrPut, RoomChecks) {
  const unsigned char data[16] = {};
  struct {
    int room, payload, want;
  } cases[] = {
      {8, 4, 0}, {8, 1, 0}, {7, 1, -EMSGSIZE}, {12, 5, 0}, {11, 5, -EMSGSIZE}, {4, 0, 0}, {3, 0, -EMSGSIZE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room << " payload " << c.payload);
    skb_fixture f(c.room);
    EXPECT_EQ(nla_put(&f.skb, 1, c.payload, data), c.want);
    // A failed put writes nothing, so the tail does not move.
    EXPECT_EQ(f.used(), c.want ? 0 : nla_total_size(c.payload));
    skb_fixture g(c.room);
    EXPECT_EQ(nla_reserve(&g.skb, 1, c.payload) != nullptr, c.want == 0);
  }
  // A buffer with paged data has no tail room.
  skb_fixture f;
  // A nonzero data_len makes every checked writer refuse, however much room there is.
  f.skb.data_len = 10;
  EXPECT_EQ(nla_put(&f.skb, 1, 1, data), -EMSGSIZE);
  EXPECT_EQ(nla_reserve(&f.skb, 1, 1), nullptr);
  EXPECT_EQ(nla_put_nohdr(&f.skb, 1, data), -EMSGSIZE);
  EXPECT_EQ(nla_append(&f.skb, 1, data), -EMSGSIZE);
  // The unchecked form runs out of room as a bug.
  skb_fixture tiny(4);
  // 4-byte room against the 8 bytes a 4-byte payload needs.
  EXPECT_TRUE(host::catch_bug([&] { __nla_put(&tiny.skb, 1, 4, data); }).has_value());
}

TEST(NlattrPut, SixtyFourBitPadding) {
  const u64 v = 0x1122334455667788ull;
  struct {
    int start;  // offset of the tail in an 8-aligned block
    int room;
    int want;
    int used;
  } cases[] = {
      {0, 16, 0, 16},   // tail 8-aligned: a pad attribute first
      {4, 12, 0, 12},   // header at 4 mod 8: the payload is aligned already
      {0, 15, -EMSGSIZE, 0},
      {4, 11, -EMSGSIZE, 0},
      {8, 16, 0, 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " room " << c.room);
    skb_fixture f(c.room, c.start);
    // Type 99 is the pad attribute's type. When the payload would start at a misaligned address, a
    // 4-byte pad attribute goes first. At start 0 the payload would sit at offset 4, so the pad is
    // added and 16 bytes are used. At start 4 the payload already falls at 8, so only 12 are used.
    EXPECT_EQ(nla_put_64bit(&f.skb, 5, 8, &v, 99), c.want);
    EXPECT_EQ(f.used(), c.used);
    if (c.want == 0) {
      const unsigned char *p = f.mem + c.start;
      if (c.used == 16) {
        const unsigned char pad[4] = {4, 0, 99, 0};
        EXPECT_EQ(memcmp(p, pad, 4), 0);
        p += 4;
      }
      // Header length 12 is 4 for the header plus 8 for the payload, and type 5 is kept.
      EXPECT_EQ(p[0], 12);
      EXPECT_EQ(p[2], 5);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p + 4) % 8, 0u);
      EXPECT_EQ(memcmp(p + 4, &v, 8), 0);
    }
    skb_fixture g(c.room, c.start);
    nlattr *r = nla_reserve_64bit(&g.skb, 5, 8, 99);
    EXPECT_EQ(r != nullptr, c.want == 0);
    // The reserve form follows the same room and alignment rule as the put.
    if (r) EXPECT_EQ(reinterpret_cast<uintptr_t>(nla_data(r)) % 8, 0u);
  }
}

TEST(NlattrPut, HeaderlessAndAppend) {
  const unsigned char data[6] = {1, 2, 3, 4, 5, 6};
  skb_fixture f(16);
  // Without a header, the 5 bytes are padded to 8, and the padding is zeroed over the 0xff fill.
  ASSERT_EQ(nla_put_nohdr(&f.skb, 5, data), 0);
  EXPECT_EQ(f.used(), 8);
  const unsigned char want[8] = {1, 2, 3, 4, 5, 0, 0, 0};
  EXPECT_EQ(memcmp(f.mem, want, 8), 0);
  void *z = nla_reserve_nohdr(&f.skb, 3);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(f.used(), 12);
  EXPECT_EQ(memcmp(f.mem + 8, "\0\0\0\0", 4), 0);  // all zeroed
  // 12 of the 16 bytes are used.
  EXPECT_EQ(nla_reserve_nohdr(&f.skb, 5), nullptr);  // needs 8, has 4
  EXPECT_EQ(nla_put_nohdr(&f.skb, 5, data), -EMSGSIZE);
  // Append: room for the padded size, but exactly the length is added.
  EXPECT_EQ(nla_append(&f.skb, 5, data), -EMSGSIZE);
  // 3 bytes need 4 of room, and that is what remains, but only 3 bytes are added, so byte 15 keeps
  // its fill.
  EXPECT_EQ(nla_append(&f.skb, 3, data), 0);
  EXPECT_EQ(f.used(), 15);
  EXPECT_EQ(f.mem[15], 0xff);
}

// --- Round trip against libmnl --------------------------------------------------

struct nest {
  skbuff *skb;
  nlattr *start;
  // The nest's start is the current tail. That header stays inside the skb's memory, and end()
  // patches it in place.
  nest(skbuff *s, int type) : skb(s), start(reinterpret_cast<nlattr *>(skb_tail_pointer(s))) {
    // Opens the nest with an empty header carrying the nested flag. Its length is fixed later by
    // end().
    EXPECT_EQ(nla_put(s, type | NLA_F_NESTED, 0, nullptr), 0);
  }
  // Sets the length to everything written since start. Inner nests must therefore be ended before
  // the nests that enclose them.
  void end() { start->nla_len = static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(start)); }
};

TEST(NlattrLibmnl, SameBytesAsTheIndependentEncoder) {
  alignas(8) unsigned char mem[512];
  memset(mem, 0xcd, sizeof mem);
  skbuff skb{mem, mem, mem, mem + sizeof mem, 0, 0};
  const u8 u8v = 0xab;
  const u16 u16v = 0xbeef;
  const u32 u32v = 0xdeadbeef;
  const u64 u64v = 0x0123456789abcdefull;
  ASSERT_EQ(nla_put(&skb, 1, 1, &u8v), 0);
  ASSERT_EQ(nla_put(&skb, 2, 2, &u16v), 0);
  ASSERT_EQ(nla_put(&skb, 3, 4, &u32v), 0);
  ASSERT_EQ(nla_put(&skb, 4, 8, &u64v), 0);
  // "varnu" goes in with its NUL, as 6 bytes. "abc" on the next line goes in without one.
  ASSERT_EQ(nla_put(&skb, 5, 6, "varnu"), 0);
  ASSERT_EQ(nla_put(&skb, 6, 3, "abc"), 0);
  ASSERT_EQ(nla_put(&skb, 7, 0, nullptr), 0);
  nest outer(&skb, 8);
  const u32 seven = 7;
  ASSERT_EQ(nla_put(&skb, 1, 4, &seven), 0);
  ASSERT_EQ(nla_put(&skb, 2, 2, "x"), 0);
  nest inner(&skb, 3);
  const u16 v1234 = 0x1234;
  ASSERT_EQ(nla_put(&skb, 1, 2, &v1234), 0);
  inner.end();
  outer.end();
  nest empty(&skb, 9);
  empty.end();
  // Payload lengths 0 to 8 on types 10 to 18 cover every padding remainder. Each byte's value
  // depends on both its index and the length.
  for (int len = 0; len <= 8; len++) {
    unsigned char data[8];
    for (int i = 0; i < len; i++) data[i] = static_cast<unsigned char>(17 * (i + 1) + len);
    ASSERT_EQ(nla_put(&skb, 10 + len, len, data), 0);
  }
  const u32 be = 0x01020304;
  ASSERT_EQ(nla_put(&skb, 19 | NLA_F_NET_BYTEORDER, 4, &be), 0);
  const u8 one = 1;
  // Type 40 is above the maxtype of 19 used when the encoding is parsed, so only nla_find reaches
  // it.
  ASSERT_EQ(nla_put(&skb, 40, 1, &one), 0);

  // The whole stream must have the same length and bytes as the vector from the independent
  // encoder.
  ASSERT_EQ(skb.len, sizeof mnl_encoded);
  EXPECT_EQ(memcmp(mem, mnl_encoded, sizeof mnl_encoded), 0);
}

TEST(NlattrLibmnl, ParseTheIndependentEncoding) {
  stream s(mnl_encoded, sizeof mnl_encoded);
  nla_policy pol[20] = {};
  pol[1] = {NLA_U8, 0};
  pol[2] = {NLA_U16, 0};
  pol[3] = {NLA_U32, 0};
  pol[4] = {NLA_U64, 0};
  // A NUL-terminated string of at most 5 characters fits "varnu" and its NUL exactly.
  pol[5] = {NLA_NUL_STRING, 5};
  pol[6] = {NLA_STRING, 3};
  pol[7] = {NLA_FLAG, 0};
  pol[8] = {NLA_NESTED, 0};
  pol[9] = {NLA_NESTED, 0};
  // Each binary limit equals that attribute's payload length, so every one sits right at the
  // limit.
  for (int t = 10; t <= 18; t++) pol[t] = {NLA_BINARY, static_cast<u16>(t - 10)};
  pol[19] = {NLA_U32, 0};
  nlattr *tb[20];
  ASSERT_EQ(nla_validate(s.head(), s.len, 19, pol), 0);
  ASSERT_EQ(nla_parse(tb, 19, s.head(), s.len, pol), 0);
  for (int t = 1; t <= 19; t++) ASSERT_NE(tb[t], nullptr) << t;
  EXPECT_EQ(*static_cast<u8 *>(nla_data(tb[1])), 0xab);
  u16 v16;
  memcpy(&v16, nla_data(tb[2]), 2);
  EXPECT_EQ(v16, 0xbeef);
  u32 v32;
  memcpy(&v32, nla_data(tb[3]), 4);
  EXPECT_EQ(v32, 0xdeadbeefu);
  u64 v64;
  memcpy(&v64, nla_data(tb[4]), 8);
  EXPECT_EQ(v64, 0x0123456789abcdefull);
  char name[16];
  EXPECT_EQ(nla_strlcpy(name, tb[5], sizeof name), 5u);
  EXPECT_STREQ(name, "varnu");
  EXPECT_EQ(nla_strcmp(tb[6], "abc"), 0);
  EXPECT_EQ(nla_len(tb[7]), 0);
  // The nested flag stays in the raw type field, while nla_type masks it off.
  EXPECT_EQ(tb[8]->nla_type & NLA_F_NESTED, NLA_F_NESTED);
  EXPECT_EQ(nla_type(tb[8]), 8);
  EXPECT_EQ(nla_len(tb[9]), 0);
  for (int t = 10; t <= 18; t++) {
    ASSERT_EQ(nla_len(tb[t]), t - 10);
    for (int i = 0; i < t - 10; i++)
      EXPECT_EQ(static_cast<u8 *>(nla_data(tb[t]))[i], static_cast<u8>(17 * (i + 1) + t - 10));
  }
  EXPECT_EQ(tb[19]->nla_type & NLA_F_NET_BYTEORDER, NLA_F_NET_BYTEORDER);
  EXPECT_EQ(nla_find(s.head(), s.len, 40) != nullptr, true);

  // The nest, parsed on its own.
  const nla_policy npol[4] = {{}, {NLA_U32, 0}, {NLA_NUL_STRING, 0}, {NLA_NESTED, 0}};
  nlattr *nt[4];
  // A nest's payload is itself an attribute stream, parsed with its own policy.
  ASSERT_EQ(nla_parse(nt, 3, static_cast<nlattr *>(nla_data(tb[8])), nla_len(tb[8]), npol), 0);
  memcpy(&v32, nla_data(nt[1]), 4);
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(nla_strcmp(nt[2], "x"), 0);
  const nla_policy ipol[2] = {{}, {NLA_U16, 0}};
  nlattr *it[2];
  ASSERT_EQ(nla_parse(it, 1, static_cast<nlattr *>(nla_data(nt[3])), nla_len(nt[3]), ipol), 0);
  memcpy(&v16, nla_data(it[1]), 2);
  EXPECT_EQ(v16, 0x1234);
  // A stricter policy rejects what libmnl wrote: a 3-byte string for len 2.
  pol[6] = {NLA_STRING, 2};
  // "abc" without a NUL is 3 bytes, one more than the limit of 2.
  EXPECT_EQ(nla_validate(s.head(), s.len, 19, pol), -ERANGE);
}

TEST(NlattrLibmnl, WalksVisitTheSameAttributes) {
  int broken = 0;
  for (size_t w = 0; w < ARRAY_SIZE(mnl_walks); w++) {
    SCOPED_TRACE(testing::Message() << "walk " << w);
    const mnl_walk &m = mnl_walks[w];
    stream s(m.bytes, m.len);
    std::vector<int> want;
    // Each offset list ends at the first negative entry.
    for (const int *o = m.offsets; *o >= 0; o++) want.push_back(*o);
    int left;
    EXPECT_EQ(walk(s, &left), want);
    // Every reader stops where the walk stops.
    nla_policy pol[8] = {};
    nlattr *tb[8];
    host::printk_clear();
    // Parsing succeeds even when the walk stops early, because the unreached rest only counts as
    // leftover.
    EXPECT_EQ(nla_parse(tb, 7, s.head(), s.len, pol), 0);
    for (int t = 1; t < 8; t++) {
      // The first attribute of each type found by the lookup must be one the walk visits, and the
      // parser must have stored an attribute for that type too.
      nlattr *first = nla_find(s.head(), s.len, t);
      if (!first) {
        EXPECT_EQ(tb[t], nullptr);
        continue;
      }
      int off = static_cast<int>(reinterpret_cast<unsigned char *>(first) - s.mem.get());
      EXPECT_NE(std::find(want.begin(), want.end(), off), want.end());
      ASSERT_NE(tb[t], nullptr);
    }
    // A positive remainder marks a stream the walk could not finish.
    if (left > 0) broken++;
  }
  host::printk_clear();
  EXPECT_GT(broken, 5) << "the vectors should include streams the walk cannot finish";
}

// --- Malformed streams ----------------------------------------------------------

void check_stream(const stream &s, const nla_policy *pol, int maxtype, int depth) {
  // Results are ignored except where asserted below. Only reads that stay inside the buffer matter
  // here.
  nla_validate(s.head(), s.len, maxtype, pol);
  std::vector<nlattr *> tb(maxtype + 1);
  int err = nla_parse(tb.data(), maxtype, s.head(), s.len, pol);
  for (int t = 0; t <= maxtype; t++) nla_find(s.head(), s.len, t);
  // After a failed parse, the table may be partly filled, so the deeper checks are skipped.
  if (err) return;
  for (int t = 1; t <= maxtype; t++) {
    nlattr *a = tb[t];
    if (!a) continue;
    // Everything a parser hands out lies inside the stream.
    auto *p = reinterpret_cast<unsigned char *>(a);
    ASSERT_GE(p, s.mem.get());
    // The attribute's whole claimed length must end inside the stream, not just its header.
    ASSERT_LE(p + a->nla_len, s.mem.get() + s.len);
    // The small buffers exercise the copy and compare helpers against any payload length.
    char buf[8];
    nla_strlcpy(buf, a, sizeof buf);
    nla_strcmp(a, "abc");
    unsigned char m[8];
    nla_memcpy(m, a, sizeof m);
    // Nested payloads are checked again, down to three levels. A compat nest skips its aligned
    // leading structure first.
    if (depth < 3 && (pol[t].type == NLA_NESTED || pol[t].type == NLA_NESTED_COMPAT)) {
      int off = pol[t].type == NLA_NESTED_COMPAT ? NLA_ALIGN(pol[t].len) : 0;
      // A payload shorter than the structure would give a negative inner length, so it is skipped.
      if (nla_len(a) >= off) {
        // The inner stream is copied into its own exact-size block, so a read past the end of the
        // nest is also reported.
        stream inner(static_cast<unsigned char *>(nla_data(a)) + off, nla_len(a) - off);
        check_stream(inner, pol, maxtype, depth + 1);
      }
    }
  }
}

TEST(NlattrFuzz, MalformedStreamsStayInsideTheirBuffer) {
  nla_policy pol[18];
  // Entry t uses policy type t, covering types 0 to 15. Entries 5 and 11 get a len of their own,
  // and types 16 and 17 are compat-nested and NUL-string.
  for (int t = 0; t <= 15; t++) pol[t] = {static_cast<u16>(t), 0};
  pol[16] = {NLA_NESTED_COMPAT, 6};
  pol[17] = {NLA_NUL_STRING, 3};
  pol[5].len = 4;
  pol[11].len = 5;
  // A fixed seed makes every run draw the same streams.
  std::mt19937 rng(0x6e6c61);
  // Each call applies one of four mutations: flip one bit, truncate to a shorter length (possibly
  // zero), overwrite a length field at a 4-byte boundary with a value below 24, or append a random
  // byte.
  auto flip = [&](std::vector<unsigned char> v) {
    if (v.empty()) return v;
    switch (rng() % 4) {
      case 0:
        v[rng() % v.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
        break;
      case 1:
        v.resize(rng() % v.size());
        break;
      case 2: {
        // Rounds a random offset down to a multiple of 4, where a header would start.
        size_t at = rng() % v.size() & ~size_t(3);
        u16 len = static_cast<u16>(rng() % 24);
        // The length is copied in host byte order, which matches the low-byte-first fields only on
        // little-endian hosts.
        if (at + 2 <= v.size()) memcpy(&v[at], &len, 2);
        break;
      }
      default:
        v.push_back(static_cast<unsigned char>(rng()));
    }
    return v;
  };
  constexpr int iterations = 4000;
  for (int i = 0; i < iterations; i++) {
    std::vector<unsigned char> v;
    if (i % 2) {
      // Random bytes with plausible headers.
      size_t n = rng() % 64;
      for (size_t k = 0; k < n; k++) v.push_back(static_cast<unsigned char>(rng()));
      // Headers go at steps of 4, 8 or 12 bytes, with lengths below 20 and types below 18. The top
      // two bits are random, so they exercise the flag masking.
      for (size_t at = 0; at + 4 <= n; at += 4 + (rng() % 3) * 4) {
        u16 len = static_cast<u16>(rng() % 20);
        u16 type = static_cast<u16>(rng() % 18) | static_cast<u16>((rng() % 4) << 14);
        memcpy(&v[at], &len, 2);
        memcpy(&v[at + 2], &type, 2);
      }
    } else {
      v.assign(mnl_encoded, mnl_encoded + sizeof mnl_encoded);
      // Even iterations start from the valid encoding and apply one to three mutations.
      for (int k = 0, n = 1 + rng() % 3; k < n; k++) v = flip(v);
    }
    stream s(v);
    // ASSERT_NO_FATAL_FAILURE stops the test at the first failed assertion inside check_stream,
    // tagged with the iteration number.
    ASSERT_NO_FATAL_FAILURE(check_stream(s, pol, 17, 0)) << "iteration " << i;
  }
  host::printk_clear();
}

}  // namespace
