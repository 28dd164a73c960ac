// The library's case tables compiled for the target processor: a static
// MIPS user program, built with the kernel's compiler flags and linked with
// the library sources, that checks every table entry and prints one line
// per failure and then "tables: N passed, N failed".  Run under
// qemu-mipsel by tables_mips_test until the in-image test runner exists.
#include <varnu/cmdline.h>
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/math.h>
#include <varnu/math64.h>
#include <varnu/parser.h>
#include <varnu/sscanf.h>
#include <varnu/string.h>

#include "lib/cmdline_cases.h"
#include "lib/kstrtox_cases.h"
#include "lib/math_cases.h"
#include "lib/sscanf_cases.h"
#include "lib/string_cases.h"

// Defined at the end of the file; it never returns because it exits through a system call and then
// spins.
extern "C" [[noreturn]] void prog_start();

namespace {

using namespace varnu;

// ---- Output through the o32 system calls -------------------------------------

constexpr long SYS_exit = 4001, SYS_write = 4004;

// Uses the o32 convention: the call number goes in $2, arguments in $4 through $6, and the kernel
// sets $7 nonzero on error; the clobber list names the registers the call may change.
long syscall3(long nr, long a, long b, long c) {
  register long v0 asm("$2") = nr;
  register long a0 asm("$4") = a;
  register long a1 asm("$5") = b;
  register long a2 asm("$6") = c;
  register long a3 asm("$7");
  asm volatile("syscall"
               : "+r"(v0), "=r"(a3)
               : "r"(a0), "r"(a1), "r"(a2)
               : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo",
                 "memory");
  // An error comes back as the negated code from $2, so failures are negative.
  return a3 ? -v0 : v0;
}

// Writes to descriptor 1 with the length taken from strlen; the result is ignored.
void put(const char *s) { syscall3(SYS_write, 1, reinterpret_cast<long>(s), static_cast<long>(strlen(s))); }

void put_num(long long v) {
  char buf[24];
  // Digits are built backwards from the end; 24 bytes hold at most 20 digits, a sign and the
  // terminator.
  char *p = buf + sizeof(buf) - 1;
  *p = '\0';
  // Negating in unsigned arithmetic keeps the most negative value exact: -2^63 becomes 2^63.
  unsigned long long u = v < 0 ? -static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    *--p = static_cast<char>('0' + do_div(u, 10));
  } while (u);
  if (v < 0) *--p = '-';
  put(p);
}

// Counters updated by check and printed once by prog_start.
int passed, failed;

// Counts a pass silently; a failure prints the CHECK line, the routine name and the input, with a
// null detail shown as empty quotes.
void check(bool ok, const char *what, const char *detail, int line) {
  if (ok) {
    passed++;
    return;
  }
  failed++;
  put("FAIL line ");
  put_num(line);
  put(": ");
  put(what);
  put(" \"");
  put(detail ? detail : "");
  put("\"\n");
}

// __LINE__ comes from each CHECK site, so a failure points at the table loop that produced it.
#define CHECK(cond, what, detail) check((cond), (what), (detail), __LINE__)

bool same(const char *a, const char *b) { return strcmp(a, b) == 0; }

// ---- String routines -----------------------------------------------------------

void string_tables() {
  using namespace string_cases;
  // Source and destination share one offset here, giving 4 combinations for each case.
  for (const auto &c : strscpy_table) {
    for (int off = 0; off < 4; off++) {
      alignas(8) char src[32] = {};
      alignas(8) char dst[32];
      varnu::memset(dst, 0x55, sizeof(dst));
      strcpy(src + off, c.src);
      ssize_t r = strscpy(dst + off, src + off, c.size);
      bool ok = r == c.ret && (c.dst ? same(dst + off, c.dst) : dst[off] == 0x55);
      // No byte from off + size onward may have been written.
      for (size_t i = off + c.size; i < sizeof(dst); i++) ok = ok && dst[i] == 0x55;
      CHECK(ok, "strscpy", c.src);
    }
  }
  for (const auto &c : strlcpy_table) {
    char dst[16];
    varnu::memset(dst, 0x55, sizeof(dst));
    size_t r = strlcpy(dst, c.src, c.size);
    CHECK(r == c.ret && (c.dst ? same(dst, c.dst) : dst[0] == 0x55), "strlcpy", c.src);
  }
  for (const auto &c : strlcat_table) {
    char dst[16];
    // Only dst0 and its terminator are defined in dst; bytes after them are not checked.
    strcpy(dst, c.dst0);
    CHECK(strlcat(dst, c.src, c.size) == c.ret && same(dst, c.dst), "strlcat", c.src);
  }
  for (const auto &c : strncat_table) {
    char dst[16];
    strcpy(dst, c.dst0);
    CHECK(strncat(dst, c.src, c.count) == dst && same(dst, c.dst), "strncat", c.src);
  }
  for (const auto &c : sysfs_streq_table) CHECK(sysfs_streq(c.a, c.b) == c.equal, "sysfs_streq", c.a);
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto &c : strcasecmp_table) {
    CHECK(sign(strcasecmp(c.a, c.b)) == c.sign, "strcasecmp", c.a);
    CHECK(sign(strncasecmp(c.a, c.b, c.n)) == c.sign, "strncasecmp", c.a);
  }
  for (const auto &c : strncasecmp_table) CHECK(strncasecmp(c.a, c.b, c.n) == c.ret, "strncasecmp", c.a);
  for (const auto &c : strim_table) {
    char buf[16];
    // A 16-byte copy of the input gives strim a writable buffer.
    strcpy(buf, c.in);
    char *r = strim(buf);
    CHECK(static_cast<size_t>(r - buf) == c.offset && same(r, c.out), "strim", c.in);
  }
  for (const auto &c : strnstr_table) {
    char *r = strnstr(c.s1, c.s2, c.len);
    CHECK((r ? r - c.s1 : -1) == c.offset, "strnstr", c.s1);
  }
  for (const auto &c : strnchr_table) {
    char *r = strnchr(c.s, c.count, c.c);
    CHECK((r ? r - c.s : -1) == c.offset, "strnchr", c.s);
  }
  // A null entry at index 2 lets the table test how entries after it are reached under different
  // counts.
  const char *const array[] = {"a", "b", nullptr, "c"};
  for (const auto &c : match_string_table) CHECK(match_string(array, c.n, c.s) == c.ret, "match_string", c.s);

  alignas(8) unsigned char area[40];
  varnu::memset(area, 0x3c, sizeof(area));
  // Starting at area + 1, 17 bytes end at index 17, where the one differing byte sits; 16 bytes
  // see only equal bytes.
  area[17] = 0x3d;
  CHECK(memchr_inv(area + 1, 0x3c, 17) == area + 17, "memchr_inv", "17 bytes at an odd address");
  CHECK(memchr_inv(area + 1, 0x3c, 16) == nullptr, "memchr_inv", "equal bytes");
}

// ---- Text to integer -----------------------------------------------------------

void kstrtox_tables() {
  using namespace kstrtox_cases;
  // Each result starts as 7: a failing call must leave it at 7, and on success want is c.value
  // narrowed to the target width and widened again.
  for (const auto &c : strict_table) {
    int r = 1;
    unsigned long long got = 0, want = c.value;
    switch (c.k) {
      case ULL: { unsigned long long v = 7; r = kstrtoull(c.text, c.base, &v); got = v; if (r) want = 7; break; }
      case LL: { long long v = 7; r = kstrtoll(c.text, c.base, &v); got = v; if (r) want = 7; break; }
      case UL: { unsigned long v = 7; r = kstrtoul(c.text, c.base, &v); got = v; want = r ? 7 : static_cast<unsigned long>(c.value); break; }
      case L: { long v = 7; r = kstrtol(c.text, c.base, &v); got = v; want = r ? 7 : static_cast<long long>(static_cast<long>(c.value)); break; }
      case UINT: { unsigned v = 7; r = kstrtouint(c.text, c.base, &v); got = v; want = r ? 7 : static_cast<unsigned>(c.value); break; }
      // For a value of 4294967295, int gives -1, and both got and want widen -1 to all ones, so
      // they compare equal.
      case INT: { int v = 7; r = kstrtoint(c.text, c.base, &v); got = v; want = r ? 7 : static_cast<long long>(static_cast<int>(c.value)); break; }
      case U16: { u16 v = 7; r = kstrtou16(c.text, c.base, &v); got = v; want = r ? 7 : static_cast<u16>(c.value); break; }
      case S16: { s16 v = 7; r = kstrtos16(c.text, c.base, &v); got = v; want = r ? 7 : static_cast<long long>(static_cast<s16>(c.value)); break; }
      case U8: { u8 v = 7; r = kstrtou8(c.text, c.base, &v); got = v; want = r ? 7 : static_cast<u8>(c.value); break; }
      case S8: { s8 v = 7; r = kstrtos8(c.text, c.base, &v); got = v; want = r ? 7 : static_cast<long long>(static_cast<s8>(c.value)); break; }
    }
    CHECK(r == c.ret && got == want, "kstrto*", c.text);
  }
  for (const auto &c : bool_table) {
    // v starts as the opposite of the expected value, so a failure must leave it unchanged and
    // success must store c.value.
    bool v = !c.value;
    int r = kstrtobool(c.text, &v);
    CHECK(r == c.ret && v == (c.ret ? !c.value : c.value), "kstrtobool", c.text);
  }
  for (const auto &c : lenient_table) {
    char *end = nullptr;
    unsigned long long v = 0;
    switch (c.k) {
      case SULL: v = simple_strtoull(c.text, &end, c.base); break;
      case SUL: v = simple_strtoul(c.text, &end, c.base); break;
      case SLL: v = static_cast<unsigned long long>(simple_strtoll(c.text, &end, c.base)); break;
      case SL: v = static_cast<unsigned long long>(static_cast<long long>(simple_strtol(c.text, &end, c.base))); break;
    }
    // Both the value and the number of bytes consumed, end - text, must match.
    CHECK(v == c.value && end - c.text == static_cast<long>(c.consumed), "simple_strto*", c.text);
  }
}

// ---- Arithmetic -----------------------------------------------------------------

void math_tables() {
  using namespace math_cases;
  for (const auto &c : div64_32_table) {
    u64 n = c.n;
    // The quotient replaces n and the remainder is returned.
    u32 r = __div64_32(&n, c.base);
    CHECK(r == c.remainder && n == c.quotient, "__div64_32", nullptr);
  }
  for (const auto &c : div_s64_rem_table) {
    s32 rem;
    s64 q = div_s64_rem(c.dividend, c.divisor, &rem);
    CHECK(q == c.quotient && rem == c.remainder, "div_s64_rem", nullptr);
  }
  for (const auto &c : div64_u64_table) {
    u64 rem;
    u64 q = div64_u64_rem(c.dividend, c.divisor, &rem);
    CHECK(q == c.quotient && rem == c.remainder && div64_u64(c.dividend, c.divisor) == c.quotient, "div64_u64", nullptr);
  }
  for (const auto &c : div64_s64_table) CHECK(div64_s64(c.dividend, c.divisor) == c.quotient, "div64_s64", nullptr);
  for (const auto &c : int_sqrt_table) CHECK(int_sqrt(c.x) == c.root, "int_sqrt", nullptr);
  for (const auto &c : gcd_table) {
    CHECK(gcd(c.a, c.b) == c.gcd && lcm(c.a, c.b) == c.lcm && lcm_not_zero(c.a, c.b) == c.lcm_not_zero, "gcd/lcm",
          nullptr);
  }
  for (const auto &c : reciprocal_table) {
    reciprocal_value_t r = reciprocal_value(c.d);
    bool ok = r.m == c.m && r.sh1 == c.sh1 && r.sh2 == c.sh2;
    // Quotients at both sides of every 4097th step of the divisor.
    for (u64 k = 1; ok && k * c.d <= 0xffffffffull; k += 4097)
      ok = reciprocal_divide(static_cast<u32>(k * c.d), r) == k && reciprocal_divide(static_cast<u32>(k * c.d - 1), r) == k - 1;
    CHECK(ok, "reciprocal_value", nullptr);
  }
  for (const auto &c : rational_table) {
    unsigned long n, d;
    rational_best_approximation(c.n, c.d, c.max_n, c.max_d, &n, &d);
    CHECK(n == c.best_n && d == c.best_d, "rational_best_approximation", nullptr);
  }
  // BCD 0x59 and decimal 59 must convert into each other.
  CHECK(_bcd2bin(0x59) == 59 && _bin2bcd(59) == 0x59, "bcd", nullptr);
  // 0xf0f0f0f1 has four bits in each of its four 0xf nibbles plus one: 17; 0x81 has 2.
  CHECK(__sw_hweight64(~0ull) == 64 && __sw_hweight32(0xf0f0f0f1u) == 17 && __sw_hweight16(0xffff) == 16 &&
            __sw_hweight8(0x81) == 2,
        "hweight", nullptr);
}

// ---- Formatted input -------------------------------------------------------------

struct slot {
  // Each output gets 80 bytes prefilled with 0x5a, so a byte written beyond the stored value shows
  // up.
  unsigned char bytes[80];
};

// Reads a value of the kind's type from the slot start with memcpy and also requires the byte
// after it to still be 0x5a; 's' compares a string, 'c' exact bytes with no terminator, '-'
// requires an untouched slot, and any other kind passes.
bool out_ok(const slot &s, const sscanf_cases::out &o) {
  auto value = [&](auto type_tag, long long want) {
    decltype(type_tag) v;
    varnu::memcpy(&v, s.bytes, sizeof(v));
    return v == static_cast<decltype(type_tag)>(want) && s.bytes[sizeof(v)] == 0x5a;
  };
  switch (o.kind) {
    case 'i': return value(int{}, o.value);
    case 'u': return value(0u, o.value);
    case 'b': return value(static_cast<unsigned char>(0), o.value);
    case 'h': return value(static_cast<short>(0), o.value);
    case 'l': return value(0L, o.value);
    case 'L': return value(0LL, o.value);
    case 'Q': return value(0ULL, o.value);
    case 'z': return value(size_t{}, o.value);
    case 's': return same(reinterpret_cast<const char *>(s.bytes), o.text);
    case 'c': return !memcmp(s.bytes, o.text, strlen(o.text)) && s.bytes[strlen(o.text)] == 0x5a;
    case '-': return !memchr_inv(s.bytes, 0x5a, sizeof(s.bytes));
    default: return true;
  }
}

void sscanf_table() {
  for (const auto &c : sscanf_cases::table) {
    slot slots[3];
    for (auto &s : slots) varnu::memset(s.bytes, 0x5a, sizeof(s.bytes));
    // Three slots are passed whatever the format; slots the format does not use must satisfy their
    // own expected kind.
    int r = sscanf(c.input, c.fmt, slots[0].bytes, slots[1].bytes, slots[2].bytes);
    bool ok = r == c.ret;
    for (int i = 0; i < 3; i++) ok = ok && out_ok(slots[i], c.outs[i]);
    CHECK(ok, c.fmt, c.input);
  }
}

// ---- Option parsing ---------------------------------------------------------------

void cmdline_tables() {
  using namespace cmdline_cases;
  for (const auto &c : get_option_table) {
    // Copied into a writable buffer; moved is how far get_option advanced p from its start.
    char buf[32];
    strcpy(buf, c.text);
    char *p = buf;
    int v = 0;
    int r = get_option(&p, &v);
    // The stored value is checked only when r is nonzero.
    CHECK(r == c.ret && (!r || v == c.value) && p - buf == c.moved, "get_option", c.text);
  }
  for (const auto &c : get_options_table) {
    int ints[10];
    const char *stop = get_options(c.text, c.nints, ints);
    // ints[0] must hold the count of values read and the values follow from ints[1]; stop is the
    // offset where parsing ended.
    bool ok = ints[0] == c.count && stop - c.text == c.stop;
    for (int i = 0; ok && i < c.count; i++) ok = ints[1 + i] == c.values[i];
    CHECK(ok, "get_options", c.text);
  }
  for (const auto &c : memparse_table) {
    char *end;
    CHECK(memparse(c.text, &end) == c.value && end - c.text == c.end, "memparse", c.text);
  }
  for (const auto &c : option_str_table) CHECK(parse_option_str(c.list, c.word) == c.found, "parse_option_str", c.list);
  for (const auto &c : wildcard_table) CHECK(match_wildcard(c.pattern, c.text) == c.match, "match_wildcard", c.pattern);

  // The table ends with a null pattern; args record the extents of matched arguments, so "size=10"
  // gives an argument of 2 bytes.
  const pattern_entry table[] = {{1, "size=%u"}, {2, "x=%3s"}, {3, "ro"}, {0, nullptr}};
  substring args[MAX_OPT_ARGS];
  char w1[] = "size=10", w2[] = "size=", w3[] = "x=abcdef", w4[] = "x=abc", w5[] = "ro";
  CHECK(match_token(w1, table, args) == 1 && args[0].to - args[0].from == 2, "match_token", w1);
  // "size=" with no number and "x=abcdef", longer than the %3s width, are expected to match no
  // token, while "x=abc" matches token 2.
  CHECK(match_token(w2, table, args) == 0, "match_token", w2);
  CHECK(match_token(w3, table, args) == 0, "match_token", w3);
  CHECK(match_token(w4, table, args) == 2, "match_token", w4);
  CHECK(match_token(w5, table, args) == 3, "match_token", w5);
}

}  // namespace

// Runs each group in order, then prints the totals and exits with status 1 when any check failed,
// 0 otherwise.
void prog_start() {
  string_tables();
  kstrtox_tables();
  math_tables();
  sscanf_table();
  cmdline_tables();
  put("tables: ");
  put_num(passed);
  put(" passed, ");
  put_num(failed);
  put(" failed\n");
  syscall3(SYS_exit, failed ? 1 : 0, 0, 0);
  // Reached only if the exit call returns, keeping the function from returning as its declaration
  // requires.
  for (;;) {
  }
}
