// The %p extensions: network addresses against the host's inet_ntop, MAC
// forms, hex strings, bitmaps, resources, escaped text, flag words, nested
// formats and restricted pointers under each kptr_restrict value.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/ioport.h>
#include <varnu/lib_placeholders.h>
#include <varnu/sprintf.h>

namespace {

template <typename... Args>
std::string fmt(const char *f, Args... args) {
  char buf[512];
  int n = varnu::snprintf(buf, sizeof(buf), f, args...);
  EXPECT_EQ(n, static_cast<int>(strlen(buf))) << f;
  return buf;
}

class PointerExt : public ::testing::Test {
 protected:
  void SetUp() override {
    varnu::lib_placeholders = {};
    varnu::kptr_restrict = 0;
  }
  void TearDown() override { varnu::kptr_restrict = 0; }
};

TEST_F(PointerExt, NullAndPlainPointers) {
  EXPECT_EQ(fmt("%p", reinterpret_cast<void *>(0x1234abcd)), "1234abcd");
  EXPECT_EQ(fmt("%pI4|", nullptr), "  (null)|");  // NULL under any extension but K
  EXPECT_EQ(fmt("%pM|", nullptr), "  (null)|");
  EXPECT_EQ(fmt("%3pM|", nullptr), "(null)|");
  EXPECT_EQ(fmt("%-10pU|", nullptr), "(null)    |");
  EXPECT_EQ(fmt("%pK|", nullptr), "00000000|");
  EXPECT_EQ(fmt("%px|", reinterpret_cast<void *>(0xff)), "000000ff|");  // unknown letter
  EXPECT_EQ(fmt("%pI5|", reinterpret_cast<void *>(0xff)), "000000ff|");  // I without 4, 6 or S
  EXPECT_EQ(fmt("%pi|", reinterpret_cast<void *>(0xff)), "000000ff|");
}

// ---------------------------------------------------------------------------
// IPv4 and IPv6.

TEST_F(PointerExt, Ipv4Forms) {
  const uint8_t a[4] = {192, 168, 1, 2};
  EXPECT_EQ(fmt("%pI4", a), "192.168.1.2");
  EXPECT_EQ(fmt("%pI4h", a), "2.1.168.192");
  EXPECT_EQ(fmt("%pI4l", a), "2.1.168.192");
  EXPECT_EQ(fmt("%pI4n", a), "192.168.1.2");
  EXPECT_EQ(fmt("%pI4b", a), "192.168.1.2");
  EXPECT_EQ(fmt("%pi4", a), "192.168.001.002");
  EXPECT_EQ(fmt("%pi4h", a), "002.001.168.192");
  EXPECT_EQ(fmt("%20pI4|", a), "         192.168.1.2|");
  EXPECT_EQ(fmt("%-13pI4|", a), "192.168.1.2  |");
  EXPECT_EQ(fmt("%.7pI4|", a), "192.168|");
  const uint8_t z[4] = {0, 0, 0, 0};
  EXPECT_EQ(fmt("%pi4", z), "000.000.000.000");
}

TEST_F(PointerExt, Ipv4AgainstInetNtop) {
  std::mt19937 rng(4);
  for (int i = 0; i < 2000; ++i) {
    uint8_t a[4];
    for (auto &b : a) b = rng() % 4 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(rng() % 10);
    char host[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, a, host, sizeof(host)), nullptr);
    ASSERT_EQ(fmt("%pI4", a), host);
    uint8_t r[4] = {a[3], a[2], a[1], a[0]};
    ASSERT_EQ(fmt("%pI4h", r), host);
  }
}

TEST_F(PointerExt, Ipv6Forms) {
  const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(fmt("%pI6", a), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(fmt("%pi6", a), "20010db8000000000000000000000001");
  EXPECT_EQ(fmt("%pI6c", a), "2001:db8::1");
  EXPECT_EQ(fmt("%pi6c", a), "20010db8000000000000000000000001");  // c only with I

  struct {
    uint8_t addr[16];
    const char *text;
  } const cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1}, "::ffff:192.168.1.1"},
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "1:0:0:1::1"},
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, "1:0:1:0:1:0:1:0"},  // single zeros stay
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}, "1::1:0:0:1:1"},     // first run on a tie
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0x0d, 0xef, 0x01, 0x23, 0x45, 0x67},
       "fe80::abc:def:123:4567"},
      // Forms printed differently from the C library: IPv4-compatible
      // addresses keep hex groups, ISATAP addresses end in a dotted quad.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 1}, "::c0a8:101"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 1, 2, 3}, "fe80::5efe:10.1.2.3"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 0, 2, 0, 0x5e, 0xfe, 10, 1, 2, 3}, "2001::200:5efe:10.1.2.3"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 10, 1, 2, 3}, "::5efe:10.1.2.3"},
  };
  for (const auto &c : cases) EXPECT_EQ(fmt("%pI6c", c.addr), c.text);
}

// Random addresses rich in zero groups, against inet_ntop; the forms the
// compressed printer writes differently (IPv4-compatible and ISATAP) are
// checked in the table above instead.
TEST_F(PointerExt, Ipv6CompressedAgainstInetNtop) {
  std::mt19937 rng(6);
  int compared = 0;
  for (int i = 0; i < 5000; ++i) {
    uint8_t a[16];
    for (int g = 0; g < 8; ++g) {
      uint16_t v = 0;
      switch (rng() % 4) {
        case 0: case 1: v = 0; break;
        case 2: v = static_cast<uint16_t>(rng() % 0x100); break;
        default: v = static_cast<uint16_t>(rng()); break;
      }
      a[2 * g] = v >> 8;
      a[2 * g + 1] = v & 0xff;
    }
    if (rng() % 8 == 0) {  // IPv4-mapped
      memset(a, 0, 10);
      a[10] = a[11] = 0xff;
    }
    bool compat = true;
    for (int k = 0; k < 12; ++k) compat &= a[k] == 0;
    compat &= (a[12] | a[13]) != 0;
    bool isatap = (a[8] == 0 || a[8] == 2) && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
    if (compat || isatap) continue;
    char host[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a, host, sizeof(host)), nullptr);
    ASSERT_EQ(fmt("%pI6c", a), host);
    ++compared;
  }
  EXPECT_GT(compared, 4000);
}

struct sin4 {
  uint16_t family;
  uint16_t port;  // network order
  uint8_t addr[4];
  uint8_t zero[8];
};
struct sin6 {
  uint16_t family;
  uint16_t port;
  uint32_t flowinfo;
  uint8_t addr[16];
  uint32_t scope_id;
};

TEST_F(PointerExt, SocketAddresses) {
  sin6 s6 = {10, htons(80), htonl(0xf0012345), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3};
  EXPECT_EQ(fmt("%pISpc", &s6), "[2001:db8::1]:80");
  EXPECT_EQ(fmt("%pISc", &s6), "2001:db8::1");
  EXPECT_EQ(fmt("%pIS", &s6), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(fmt("%piSp", &s6), "[20010db8000000000000000000000001]:80");
  // Flow information without its top four bits, in host order; scope id.
  EXPECT_EQ(fmt("%pISpfsc", &s6), "[2001:db8::1]:80/74565%3");
  EXPECT_EQ(fmt("%pISsc", &s6), "[2001:db8::1]%3");
  EXPECT_EQ(fmt("%pISfzc", &s6), "[2001:db8::1]/74565");  // unknown option letters ignored

  sin4 s4 = {2, htons(8080), {10, 0, 0, 1}, {}};
  EXPECT_EQ(fmt("%pIS", &s4), "10.0.0.1");
  EXPECT_EQ(fmt("%pISp", &s4), "10.0.0.1:8080");
  EXPECT_EQ(fmt("%piSp", &s4), "010.000.000.001:8080");
  EXPECT_EQ(fmt("%pISph", &s4), "1.0.0.10:8080");
  // The conversion's own settings apply to the port and to the whole text.
  EXPECT_EQ(fmt("%8pISp|", &s4), "10.0.0.1:    8080|");
  EXPECT_EQ(fmt("%-8pISp|", &s4), "10.0.0.1:8080    |");

  sin4 bad = {1, 0, {}, {}};
  EXPECT_EQ(fmt("%pISpc", &bad), "(invalid address)");

  // A width that would overflow the work area cuts the text there; nothing
  // is written past it (AddressSanitizer watches the stack).
  std::string wide = fmt("%200pISp", &s4);
  EXPECT_EQ(wide.size(), 200u);
  EXPECT_NE(wide.find("10.0.0.1:   "), std::string::npos);
}

// ---------------------------------------------------------------------------
// MAC addresses, hex strings, escaped text, UUIDs.

TEST_F(PointerExt, MacForms) {
  const uint8_t m[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
  EXPECT_EQ(fmt("%pM", m), "00:1a:2b:c3:d4:ef");
  EXPECT_EQ(fmt("%pMF", m), "00-1a-2b-c3-d4-ef");
  EXPECT_EQ(fmt("%pMR", m), "ef:d4:c3:2b:1a:00");
  EXPECT_EQ(fmt("%pm", m), "001a2bc3d4ef");
  EXPECT_EQ(fmt("%pmR", m), "efd4c32b1a00");
  EXPECT_EQ(fmt("%20pM|", m), "   00:1a:2b:c3:d4:ef|");
}

TEST_F(PointerExt, HexStrings) {
  uint8_t b[100];
  for (int i = 0; i < 100; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_EQ(fmt("%*ph", 3, b), "01 08 0f");
  EXPECT_EQ(fmt("%*phC", 3, b), "01:08:0f");
  EXPECT_EQ(fmt("%*phD", 3, b), "01-08-0f");
  EXPECT_EQ(fmt("%*phN", 3, b), "01080f");
  EXPECT_EQ(fmt("%ph", b), "01");           // no width: one byte
  EXPECT_EQ(fmt("<%*ph>", 0, b), "<>");     // width 0: nothing
  EXPECT_EQ(fmt("%*ph", 100, b).size(), 64u * 3 - 1);  // at most 64 bytes
  EXPECT_EQ(fmt("%*phN", 100, b).size(), 128u);
  EXPECT_EQ(fmt("%*ph", 3, reinterpret_cast<void *>(16)), "(null)");  // at or below 16
  EXPECT_EQ(fmt("%*ph|", 9, reinterpret_cast<void *>(16)), "   (null)|");
}

TEST_F(PointerExt, EscapedText) {
  const char t[] = "a\tb\\c\x7f\0\xe9";
  EXPECT_EQ(fmt("%*pE", 8, t), "a\\tb\\c\\177\\0\xe9");  // default: any, non-printable only
  EXPECT_EQ(fmt("%*pEh", 3, t), "\\x61\\x09\\x62");
  EXPECT_EQ(fmt("%*pEhp", 8, t), "a\\x09b\\c\\x7f\\x00\xe9");
  EXPECT_EQ(fmt("%*pEo", 2, t), "\\141\\011");
  EXPECT_EQ(fmt("%*pEs", 3, t), "a\\tb");
  EXPECT_EQ(fmt("%*pEn", 7, t), "a\tb\\c\x7f\\0");
  EXPECT_EQ(fmt("%pE", t), "a");  // no width: one byte
  EXPECT_EQ(fmt("<%*pE>", 0, t), "<>");
  EXPECT_EQ(fmt("%*pE", 2, reinterpret_cast<void *>(8)), "(null)");
  // Truncated: the full escaped length still counts.
  char small[4];
  EXPECT_EQ(varnu::snprintf(small, sizeof(small), "%*pEh", 3, t), 12);
  EXPECT_STREQ(small, "\\x6");
}

TEST_F(PointerExt, UuidForms) {
  const uint8_t u[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(fmt("%pU", u), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(fmt("%pUb", u), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(fmt("%pUB", u), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(fmt("%pUl", u), "33221100-5544-7766-8899-aabbccddeeff");
  EXPECT_EQ(fmt("%pUL", u), "33221100-5544-7766-8899-AABBCCDDEEFF");
}

// ---------------------------------------------------------------------------
// Bitmaps and resources.

TEST_F(PointerExt, Bitmaps) {
  unsigned long bits[4] = {};
  bits[0] = 1;
  bits[1] = 1UL << 7;  // bit 39
  EXPECT_EQ(fmt("%*pb", 40, bits), "80,00000001");
  EXPECT_EQ(fmt("%*pbl", 40, bits), "0,39");
  EXPECT_EQ(fmt("<%*pb>", 0, bits), "<>");
  EXPECT_EQ(fmt("%*pb", 3, bits), "1");
  EXPECT_EQ(fmt("%*pb", 32, bits), "00000001");
  EXPECT_EQ(fmt("%*pb", 64, bits), "00000080,00000001");
  EXPECT_EQ(fmt("%*pb", 33, bits), "0,00000001");
  EXPECT_EQ(fmt("%*pb", 37, bits), "00,00000001");

  unsigned long list[2] = {0x3af, 0};  // bits 0-3, 5, 7-9
  EXPECT_EQ(fmt("%*pbl", 64, list), "0-3,5,7-9");
  EXPECT_EQ(fmt("%*pbl", 8, list), "0-3,5,7");  // cut at the count
  unsigned long empty[2] = {};
  EXPECT_EQ(fmt("<%*pbl>", 64, empty), "<>");
  unsigned long all[2] = {~0UL, ~0UL};
  EXPECT_EQ(fmt("%*pbl", 64, all), "0-63");
  EXPECT_EQ(fmt("%*pb", 64, all), "ffffffff,ffffffff");
  unsigned long span[2] = {0x80000000UL, 0x1};  // bits 31 and 32
  EXPECT_EQ(fmt("%*pbl", 40, span), "31-32");
}

TEST_F(PointerExt, Resources) {
  using namespace varnu;
  resource r{};
  r = {0x10000000, 0x1fffffff, "w", IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW};
  EXPECT_EQ(fmt("%pR", &r), "[mem 0x10000000-0x1fffffff 64bit pref window]");
  EXPECT_EQ(fmt("%pr", &r), "[mem 0x10000000-0x1fffffff flags 0x302200]");
  r = {0x3f8, 0x3ff, "io", IORESOURCE_IO};
  EXPECT_EQ(fmt("%pR", &r), "[io  0x03f8-0x03ff]");
  r = {0x10000, 0x1ffff, "io", IORESOURCE_IO | IORESOURCE_DISABLED};
  EXPECT_EQ(fmt("%pR", &r), "[io  0x10000-0x1ffff disabled]");
  r = {5, 5, "irq", IORESOURCE_IRQ};
  EXPECT_EQ(fmt("%pR", &r), "[irq 5]");
  r = {1, 3, "dma", IORESOURCE_DMA};
  EXPECT_EQ(fmt("%pR", &r), "[dma 1-3]");
  r = {0, 0xff, "bus", IORESOURCE_BUS};
  EXPECT_EQ(fmt("%pR", &r), "[bus 00-ff]");
  r = {0, 0xfff, "new", IORESOURCE_MEM | IORESOURCE_UNSET};
  EXPECT_EQ(fmt("%pR", &r), "[mem size 0x00001000]");
  EXPECT_EQ(fmt("%pr", &r), "[mem 0x00000000-0x00000fff flags 0x20000200]");
  r = {0, 0xffffffff, "all", IORESOURCE_MEM | IORESOURCE_UNSET};
  EXPECT_EQ(fmt("%pR", &r), "[mem size 0x100000000]");
  r = {0, 0xfff, "?", 0};
  EXPECT_EQ(fmt("%pR", &r), "[??? 0x00000000-0x00000fff flags 0x0]");
  r = {0, 0xfff, "?", IORESOURCE_UNSET | IORESOURCE_WINDOW};
  EXPECT_EQ(fmt("%pR", &r), "[??? 0x00000000-0x00000fff flags 0x20200000]");
  // The text is then printed with the conversion's width and precision.
  r = {5, 5, "irq", IORESOURCE_IRQ};
  EXPECT_EQ(fmt("%10pR|%.4pR|", &r, &r), "   [irq 5]|[irq|");
}

// ---------------------------------------------------------------------------
// Flag words and fixed-width numbers.

TEST_F(PointerExt, FlagWords) {
  unsigned long page = 0x1 | 0x8 | (3UL << 26);  // locked, uptodate, a zone number
  EXPECT_EQ(fmt("%pGp", &page), "locked|uptodate");
  page = 0x80 | 0x1;
  EXPECT_EQ(fmt("%pGp", &page), "locked|waiters");  // table order
  page = 0;
  EXPECT_EQ(fmt("<%pGp>", &page), "<>");
  unsigned long vma = 0x1 | 0x2 | 0x800000;  // read, write and an unnamed bit
  EXPECT_EQ(fmt("%pGv", &vma), "read|write|0x800000");
  vma = 0x800000;
  EXPECT_EQ(fmt("%pGv", &vma), "0x800000");
  vma = 0x80000000;
  EXPECT_EQ(fmt("%pGv", &vma), "mergeable");
  varnu::gfp_t gfp = 0x14000c0;
  EXPECT_EQ(fmt("%pGg", &gfp), "GFP_KERNEL");
  gfp = 0x14000c0 | 0x8000;
  EXPECT_EQ(fmt("%pGg", &gfp), "GFP_KERNEL|__GFP_ZERO");
  gfp = 0x4342ca;
  EXPECT_EQ(fmt("%pGg", &gfp), "GFP_TRANSHUGE");
  gfp = 0x1080020;
  EXPECT_EQ(fmt("%pGg", &gfp), "GFP_ATOMIC");
  gfp = 0x20 | 0x80000000;
  EXPECT_EQ(fmt("%pGg", &gfp), "__GFP_HIGH|0x80000000");
}

TEST_F(PointerExt, FixedWidthNumbersAndPlaceholders) {
  uint64_t features = 0x0000001200003400ULL;
  EXPECT_EQ(fmt("%pNF", &features), "0x0000001200003400");
  EXPECT_EQ(fmt("%pN", reinterpret_cast<void *>(0xbeef)), "0x0000beef");
  uint32_t phys = 0x1f000;
  EXPECT_EQ(fmt("%pa", &phys), "0x0001f000");
  EXPECT_EQ(fmt("%pap", &phys), "0x0001f000");
  EXPECT_EQ(fmt("%pad", &phys), "0x0001f000");
  EXPECT_EQ(fmt("%pC", reinterpret_cast<void *>(0xc10c)), "0x0000c10c");
  EXPECT_EQ(fmt("%pCn", reinterpret_cast<void *>(0xc10c)), "0x0000c10c");
  // Not built yet: the symbol table (no address has a symbol), the clock
  // rate, directory entries, files and block devices.
  void *code = reinterpret_cast<void *>(0x80123456);
  EXPECT_EQ(fmt("%pS", code), "0x80123456");
  EXPECT_EQ(fmt("%ps", code), "0x80123456");
  EXPECT_EQ(fmt("%pF", code), "0x80123456");
  EXPECT_EQ(fmt("%pB", code), "0x80123456");
  EXPECT_EQ(fmt("%pBR", reinterpret_cast<void *>(0x80123457)), "0x80123456");
  EXPECT_EQ(fmt("%pCr", reinterpret_cast<void *>(0xc10c)), "0000c10c");
  EXPECT_EQ(fmt("%pd2", reinterpret_cast<void *>(0xde)), "000000de");
  EXPECT_EQ(fmt("%pD", reinterpret_cast<void *>(0xf1)), "000000f1");
  EXPECT_EQ(fmt("%pg", reinterpret_cast<void *>(0xb1)), "000000b1");
}

// ---------------------------------------------------------------------------
// Restricted pointers.

bool in_irq;
bool may_read;
bool irq_hook() { return in_irq; }
bool may_read_hook() { return may_read; }

TEST_F(PointerExt, RestrictedPointerUnderEachSetting) {
  void *p = reinterpret_cast<void *>(0xc0ffee);
  varnu::lib_placeholders.in_irq_softirq_or_nmi = irq_hook;
  varnu::lib_placeholders.current_may_read_kernel_pointers = may_read_hook;

  varnu::kptr_restrict = 0;
  in_irq = true;
  EXPECT_EQ(fmt("%pK", p), "00c0ffee");
  EXPECT_EQ(fmt("%pK", nullptr), "00000000");

  varnu::kptr_restrict = 1;
  in_irq = false;
  may_read = true;
  EXPECT_EQ(fmt("%pK", p), "00c0ffee");
  may_read = false;
  EXPECT_EQ(fmt("%pK", p), "00000000");
  EXPECT_EQ(fmt("%12pK|", p), "           0|");
  in_irq = true;
  may_read = true;
  EXPECT_EQ(fmt("%pK", p), "pK-error");
  EXPECT_EQ(fmt("%10pK|", p), "  pK-error|");
  EXPECT_EQ(fmt("%2pK|", p), "pK-error|");

  varnu::kptr_restrict = 2;
  in_irq = false;
  EXPECT_EQ(fmt("%pK", p), "00000000");
  varnu::kptr_restrict = 7;  // any other value is as 2
  EXPECT_EQ(fmt("%pK", p), "00000000");

  // The unset hooks answer "no": %pK under 1 prints zeros.
  varnu::lib_placeholders = {};
  varnu::kptr_restrict = 1;
  EXPECT_EQ(fmt("%pK", p), "00000000");
}

// ---------------------------------------------------------------------------
// Nested formats.

std::string nested(char *buf, size_t size, int *ret, const char *outer, const char *inner, ...) {
  va_list ap;
  va_start(ap, inner);
  varnu::va_format vaf{inner, &ap};
  *ret = varnu::snprintf(buf, size, outer, &vaf, &vaf);
  va_end(ap);
  return buf ? std::string(buf) : std::string();
}

// "[%pV]" of "(%pV)" of inner with its arguments: two levels of nesting.
std::string double_nested(char *buf, size_t size, int *ret, const char *inner, ...) {
  va_list ap;
  va_start(ap, inner);
  varnu::va_format v2{inner, &ap};
  std::string r = nested(buf, size, ret, "[%pV]", "(%pV)", &v2);
  va_end(ap);
  return r;
}

TEST_F(PointerExt, NestedFormats) {
  char buf[64];
  int n;
  EXPECT_EQ(nested(buf, sizeof(buf), &n, "<%pV>", "%s=%d", "x", 42), "<x=42>");
  EXPECT_EQ(n, 6);
  // The nested text is truncated, but its full length counts.
  EXPECT_EQ(nested(buf, 5, &n, "<%pV>", "%s=%d", "long", 123456), "<lon");
  EXPECT_EQ(n, 13);
  // Already past the end: the nested call gets no room.
  EXPECT_EQ(nested(buf, 3, &n, "abcdef%pV|", "%d", 12345), "ab");
  EXPECT_EQ(n, 12);
  EXPECT_EQ(nested(nullptr, 0, &n, "%pV", "%08x", 0xabc), "");
  EXPECT_EQ(n, 8);
  // The same record twice: each use starts from the record's arguments.
  EXPECT_EQ(nested(buf, sizeof(buf), &n, "%pV/%pV", "%d", 7), "7/7");
  // A nested record inside a nested format.
  EXPECT_EQ(double_nested(buf, sizeof(buf), &n, "%d-%s", 5, "five"), "[(5-five)]");
  EXPECT_EQ(n, 10);
  EXPECT_EQ(double_nested(buf, 4, &n, "%d-%s", 5, "five"), "[(5");
  EXPECT_EQ(n, 10);
}

}  // namespace
