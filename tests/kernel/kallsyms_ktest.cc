// The image's own symbol table, checked against what the image itself
// knows: the addresses of functions it can name in C++, the order of the
// table, and the text bounds of the link.
#include "host/ktest.h"

#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/kallsyms.h>
#include <varnu/sprintf.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>

extern "C" {
extern char _stext[], _etext[], _sinittext[], _einittext[];
}

namespace {

using namespace varnu;

#define EXPECT_STR(a, b) KTEST_EXPECT_EQ(strcmp((a), (b)), 0)

struct symbol {
  unsigned long addr;
  char name[KSYM_NAME_LEN];
};

constexpr unsigned MAX_WALK = 16384;
symbol walked[MAX_WALK];
unsigned walked_count;

int record(void *, const char *name, void *mod, unsigned long addr) {
  if (mod || walked_count >= MAX_WALK) return 1;
  symbol &s = walked[walked_count++];
  s.addr = addr;
  strscpy(s.name, name, sizeof(s.name));
  return 0;
}

void walk() {
  walked_count = 0;
  kallsyms_on_each_symbol(record, nullptr);
}

// The first entry of the alias group at walked[i].
unsigned first_alias(unsigned i) {
  while (i && walked[i - 1].addr == walked[i].addr) i--;
  return i;
}

KTEST_F(Kallsyms, NamesAndAddressesOfKnownFunctions, 0) {
  const unsigned long sk = reinterpret_cast<unsigned long>(&start_kernel);
  KTEST_EXPECT_EQ(kallsyms_lookup_name("start_kernel"), sk);
  KTEST_EXPECT_EQ(kallsyms_lookup_name("kallsyms_lookup_name"), reinterpret_cast<unsigned long>(&kallsyms_lookup_name));
  KTEST_EXPECT_EQ(kallsyms_lookup_name("no_such_symbol_anywhere"), 0u);

  unsigned long size = 0, offset = 0;
  KTEST_EXPECT_TRUE(kallsyms_lookup_size_offset(sk + 8, &size, &offset));
  KTEST_EXPECT_EQ(offset, 8u);
  KTEST_EXPECT_GT(size, 8u);

  char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
  sprint_symbol(buf, sk + 8);
  snprintf(want, sizeof(want), "start_kernel+0x8/%#lx", size);
  EXPECT_STR(buf, want);
  sprint_symbol_no_offset(buf, sk + 8);
  EXPECT_STR(buf, "start_kernel");
  snprintf(buf, sizeof(buf), "%pS|%ps|%pB", reinterpret_cast<void *>(sk + 8), reinterpret_cast<void *>(sk + 8),
           reinterpret_cast<void *>(sk + 8));
  snprintf(want, sizeof(want), "start_kernel+0x8/%#lx|start_kernel|start_kernel+0x8/%#lx", size, size);
  EXPECT_STR(buf, want);

  char name[KSYM_NAME_LEN], mod[MODULE_NAME_LEN];
  KTEST_EXPECT_EQ(lookup_symbol_name(sk, name), 0);
  EXPECT_STR(name, "start_kernel");
  mod[0] = 'x';
  KTEST_EXPECT_EQ(lookup_symbol_attrs(sk + 4, &size, &offset, mod, name), 0);
  EXPECT_STR(name, "start_kernel");
  KTEST_EXPECT_EQ(mod[0], '\0');
  KTEST_EXPECT_EQ(offset, 4u);
  char *modname = buf;
  KTEST_EXPECT_TRUE(kallsyms_lookup(sk, &size, &offset, &modname, name) == name);
  KTEST_EXPECT_TRUE(modname == nullptr);
}

KTEST_F(Kallsyms, AddressesOutsideTheKernelText, 0) {
  const unsigned long outside[] = {0x7f000000UL, reinterpret_cast<unsigned long>(_stext) - 4,
                                   reinterpret_cast<unsigned long>(&walked)};
  for (unsigned long a : outside) {
    char buf[KSYM_SYMBOL_LEN], want[32], name[KSYM_NAME_LEN];
    unsigned long size, offset;
    sprint_symbol(buf, a);
    snprintf(want, sizeof(want), "0x%lx", a);
    EXPECT_STR(buf, want);
    sprint_backtrace(buf, a);
    EXPECT_STR(buf, want);
    KTEST_EXPECT_FALSE(kallsyms_lookup_size_offset(a, &size, &offset));
    KTEST_EXPECT_EQ(lookup_symbol_name(a, name), -ERANGE);
    KTEST_EXPECT_TRUE(kallsyms_lookup(a, &size, &offset, nullptr, name) == nullptr);
  }
}

// The walk lists the table in address order, from _stext; every symbol
// found by address is the first of its alias group, its size runs to the
// next higher address (or to the end of its text), and a return address
// at the start of the next symbol names the previous one with an offset
// equal to its size.
KTEST_F(Kallsyms, TableOrderSizesAndBacktraces, 0) {
  walk();
  KTEST_EXPECT_GT(walked_count, 100u);
  if (walked_count <= 100) return;
  KTEST_EXPECT_LT(walked_count, MAX_WALK);
  KTEST_EXPECT_EQ(walked[0].addr, reinterpret_cast<unsigned long>(_stext));
  EXPECT_STR(walked[0].name, "_stext");
  unsigned aliases = 0, checked = 0;
  for (unsigned i = 1; i < walked_count; i++) {
    KTEST_EXPECT_LE(walked[i - 1].addr, walked[i].addr);
    if (walked[i - 1].addr == walked[i].addr) aliases++;
  }
  KTEST_EXPECT_GT(aliases, 0u);
  for (unsigned i = 0; i + 1 < walked_count; i++) {
    const unsigned long a = walked[i].addr, b = walked[i + 1].addr;
    if (a == b || (i % 37 && walked[i + 1].addr != reinterpret_cast<unsigned long>(_etext))) continue;
    if (a > reinterpret_cast<unsigned long>(_einittext)) break;  // the data marker
    // A pair that starts at the end of the text (the marker, with only
    // read-only data before the init text) covers no code: nothing to look up.
    if (a >= reinterpret_cast<unsigned long>(_etext) && a < reinterpret_cast<unsigned long>(_sinittext)) continue;
    const symbol &head = walked[first_alias(i)];
    unsigned long size = 0, offset = 0;
    KTEST_EXPECT_TRUE(kallsyms_lookup_size_offset(b - 1, &size, &offset));
    KTEST_EXPECT_EQ(size, b - a);
    KTEST_EXPECT_EQ(offset, b - 1 - a);
    char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
    sprint_backtrace(buf, b);
    snprintf(want, sizeof(want), "%s+%#lx/%#lx", head.name, b - a, b - a);
    EXPECT_STR(buf, want);
    checked++;
  }
  KTEST_EXPECT_GT(checked, 50u);
}

// The last symbol of each text ends at the end of that text.
KTEST_F(Kallsyms, LastSymbolsEndWithTheirText, 0) {
  walk();
  const unsigned long ends[] = {reinterpret_cast<unsigned long>(_etext), reinterpret_cast<unsigned long>(_einittext)};
  for (unsigned long end : ends) {
    unsigned last = 0;
    for (unsigned i = 0; i < walked_count; i++)
      if (walked[i].addr < end) last = i;
    unsigned long size = 0, offset = 0;
    KTEST_EXPECT_TRUE(kallsyms_lookup_size_offset(walked[last].addr, &size, &offset));
    KTEST_EXPECT_EQ(size, end - walked[last].addr);
    KTEST_EXPECT_EQ(offset, 0u);
  }
}

// /proc/kallsyms: a line per symbol, from any position (a seek lands on
// the marker before it and skips), with the stored type letter.
KTEST_F(Kallsyms, ListingLinesFromAnyPosition, 0) {
  walk();
  static char text[256];
  static kallsym_iter iter;
  const loff_t positions[] = {0, 1, 255, 256, 300, static_cast<loff_t>(walked_count) - 1};
  for (loff_t pos : positions) {
    varnu::memset(&iter, 0, sizeof(iter));
    reset_iter(&iter, 0);
    seq_file m{};
    m.buf = text;
    m.size = sizeof(text);
    m.private_ = &iter;
    loff_t p = pos;
    void *v = kallsyms_s_start(&m, &p);
    KTEST_EXPECT_TRUE(v != nullptr);
    if (!v) continue;
    KTEST_EXPECT_EQ(kallsyms_s_show(&m, v), 0);
    text[m.count < sizeof(text) ? m.count : sizeof(text) - 1] = '\0';
    const symbol &s = walked[pos];
    char want[KSYM_NAME_LEN + 32];
    snprintf(want, sizeof(want), "%pK %c %s\n", reinterpret_cast<void *>(s.addr), iter.type, s.name);
    EXPECT_STR(text, want);
    KTEST_EXPECT_TRUE(iter.type == 'T' || iter.type == 't' || iter.type == 'W' || iter.type == 'D');
    // The next line follows without a seek.
    m.count = 0;
    v = kallsyms_s_next(&m, v, &p);
    if (p < static_cast<loff_t>(walked_count)) {
      KTEST_EXPECT_TRUE(v != nullptr);
    if (!v) continue;
      EXPECT_STR(iter.name, walked[p].name);
    }
    kallsyms_s_stop(&m, v);
  }
  // Past the kernel's symbols come the modules': none.
  varnu::memset(&iter, 0, sizeof(iter));
  reset_iter(&iter, 0);
  seq_file m{};
  m.buf = text;
  m.size = sizeof(text);
  m.private_ = &iter;
  loff_t end = static_cast<loff_t>(walked_count);
  KTEST_EXPECT_TRUE(kallsyms_s_start(&m, &end) == nullptr);
}

}  // namespace
