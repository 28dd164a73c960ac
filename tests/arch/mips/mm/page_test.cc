// Generated page clear and copy: the BMIPS4380 routines against their
// listings (cross binutils), every variant run for real under qemu-mipsel
// and traced by a small interpreter (which bytes are stored and loaded, and
// where every prefetch and cache operation points), the parameters, and
// the run-once placement into the placeholders.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include <mips/cpu-info.h>
#include <mips/page-gen.h>

#include "arch/mips/mm/codegen_hooks.h"
#include "arch/mips/mm/codegen_scaffold.h"

namespace {

using namespace varnu;
using codegen_test::disassemble;
using listing = std::vector<std::string>;

std::string fmt(const char *f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

// Processor records.
enum variant_kind { bmips, no_prefetch, cdex_primary, cdex_secondary, mips64, release6 };

void set_cpu(variant_kind k) {
  cpu_info &c = cpu_data[0];
  memset(&c, 0, sizeof(c));
  c.core_type = CPU_TYPE_BMIPS4380;
  c.isa_bits = CPU_ISA_MIPS32R1_LEVELS;
  c.option_bits = CPU_OPT_TLB | CPU_OPT_4KEX | CPU_OPT_4K_CACHE | CPU_OPT_LLSC | CPU_OPT_RIXI;
  switch (k) {
    case bmips:
      c.option_bits |= CPU_OPT_PREFETCH;
      break;
    case no_prefetch:
      break;
    case cdex_primary:
      c.option_bits |= CPU_OPT_CACHE_CDEX_P;
      break;
    case cdex_secondary:
      c.option_bits |= CPU_OPT_CACHE_CDEX_S;
      break;
    case mips64:
      c.isa_bits = CPU_ISA_MIPS64R1_LEVELS;
      c.option_bits |= CPU_OPT_PREFETCH;
      break;
    case release6:
      c.isa_bits = CPU_ISA_MIPS32R6_LEVELS;
      c.option_bits |= CPU_OPT_PREFETCH;
      break;
  }
}

std::vector<u32> generate(u32 *(*gen)(u32 *)) {
  u32 buf[512] = {};
  codegen_test::warnings.clear();
  u32 *end = gen(buf);
  EXPECT_TRUE(codegen_test::warnings.empty());
  return std::vector<u32>(buf, end);
}

// --- The parameters -------------------------------------------------------

TEST(PageParams, FollowTheProcessor) {
  struct row {
    variant_kind k;
    prefetch_params p;
  };
  const row table[] = {
      {bmips, {4, 4, 64, 128, 256, 128, 4, 30, 32, 32}},
      {no_prefetch, {4, 4, 0, 0, 0, 0, 0, 0, 16, 16}},
      {cdex_primary, {4, 4, 64, 0, 0, 0, 0, 0, 32, 32}},
      {cdex_secondary, {4, 4, 0, 0, 0, 0, 0, 0, 16, 16}},
      {mips64, {8, 4, 64, 128, 256, 128, 4, 30, 32, 32}},
      {release6, {4, 4, 64, 128, 256, 128, 4, 5, 32, 32}},
  };
  for (const auto &r : table) {
    set_cpu(r.k);
    const prefetch_params &p = set_prefetch_parameters();
    EXPECT_EQ(memcmp(&p, &r.p, sizeof(p)), 0) << "variant " << r.k << ": " << p.clear_word_size << " "
                                               << p.cache_line_size << " " << p.pref_bias_clear_store << " "
                                               << p.pref_dst_mode << " " << p.half_clear_loop_size << " "
                                               << p.half_copy_loop_size;
  }
}

// --- The BMIPS4380 listings ----------------------------------------------

listing operator+(listing a, const listing &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One clear loop starting at byte offset `at`: eight stores, the add, seven
// stores, the branch back and the last store in its delay slot.
listing clear_loop(size_t at, bool pref) {
  listing l;
  if (pref) l.push_back("pref 0x1e,128(a0)");
  for (int off = 0; off < 32; off += 4) l.push_back(fmt("sw zero,%d(a0)", off));
  l.push_back("addiu a0,a0,64");
  for (int off = -32; off < -4; off += 4) l.push_back(fmt("sw zero,%d(a0)", off));
  return l + listing{fmt("bne a0,a2,0x%zx", at), "sw zero,-4(a0)"};
}

TEST(PageListing, Bmips4380ClearIsFortyThreeWords) {
  set_cpu(bmips);
  set_prefetch_parameters();
  const listing head = {"ori a2,a0,0xf80", "pref 0x1e,0(a0)", "pref 0x1e,64(a0)"};
  listing want = head + clear_loop(0xc, true) + listing{"addiu a2,a0,128"};
  want = want + clear_loop(want.size() * 4, false) + listing{"jr ra", "nop"};
  const std::vector<u32> code = generate(gen_clear_page);
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(disassemble(code.data(), code.size()), want);
}

// One copy loop: 64 bytes per iteration through t0-t3, the load prefetch
// before the first load and the store prefetch before the first store, the
// branch back before the very last store.
listing copy_loop(size_t at, bool load_pref, bool store_pref) {
  const char *t[4] = {"t0", "t1", "t2", "t3"};
  listing l;
  for (int group = 0; group < 4; group++) {
    const int base = group < 2 ? group * 16 : (group - 2) * 16 - 32;
    if (group == 2) l = l + listing{"addiu a1,a1,64", "addiu a0,a0,64"};
    if (group == 0 && load_pref) l.push_back("pref 0x4,256(a1)");
    for (int i = 0; i < 4; i++) l.push_back(fmt("lw %s,%d(a1)", t[i], base + 4 * i));
    if (group == 0 && store_pref) l.push_back("pref 0x1e,128(a0)");
    for (int i = 0; i < 4; i++) {
      if (group == 3 && i == 3) l.push_back(fmt("bne a2,a0,0x%zx", at));
      l.push_back(fmt("sw %s,%d(a0)", t[i], base + 4 * i));
    }
  }
  return l;
}

TEST(PageListing, Bmips4380CopyIsOneHundredNineteenWords) {
  set_cpu(bmips);
  set_prefetch_parameters();
  listing want = {"ori a2,a0,0xf00",  "pref 0x4,0(a1)",  "pref 0x4,64(a1)", "pref 0x4,128(a1)",
                  "pref 0x4,192(a1)", "pref 0x1e,0(a0)", "pref 0x1e,64(a0)"};
  want = want + copy_loop(want.size() * 4, true, true) + listing{"addiu a2,a0,128"};
  want = want + copy_loop(want.size() * 4, false, true) + listing{"addiu a2,a0,128"};
  want = want + copy_loop(want.size() * 4, false, false) + listing{"jr ra", "nop"};
  const std::vector<u32> code = generate(gen_copy_page);
  EXPECT_EQ(code.size(), 119u);
  EXPECT_EQ(disassemble(code.data(), code.size()), want);
}

TEST(PageListing, WithoutPrefetchOneShortLoop) {
  set_cpu(no_prefetch);
  set_prefetch_parameters();
  listing clear = {"addiu a2,a0,4096", "sw zero,0(a0)",   "sw zero,4(a0)",   "sw zero,8(a0)", "sw zero,12(a0)",
                   "addiu a0,a0,32",   "sw zero,-16(a0)", "sw zero,-12(a0)", "sw zero,-8(a0)", "bne a0,a2,0x4",
                   "sw zero,-4(a0)",   "jr ra",           "nop"};
  std::vector<u32> code = generate(gen_clear_page);
  EXPECT_EQ(code.size(), 13u);
  EXPECT_EQ(disassemble(code.data(), code.size()), clear);

  listing copy = {"addiu a2,a0,4096"};
  const char *t[4] = {"t0", "t1", "t2", "t3"};
  for (int i = 0; i < 4; i++) copy.push_back(fmt("lw %s,%d(a1)", t[i], 4 * i));
  for (int i = 0; i < 4; i++) copy.push_back(fmt("sw %s,%d(a0)", t[i], 4 * i));
  copy = copy + listing{"addiu a1,a1,32", "addiu a0,a0,32"};
  for (int i = 0; i < 4; i++) copy.push_back(fmt("lw %s,%d(a1)", t[i], 4 * i - 16));
  for (int i = 0; i < 3; i++) copy.push_back(fmt("sw %s,%d(a0)", t[i], 4 * i - 16));
  copy = copy + listing{"bne a2,a0,0x4", "sw t3,-4(a0)", "jr ra", "nop"};
  code = generate(gen_copy_page);
  EXPECT_EQ(code.size(), 22u);
  EXPECT_EQ(disassemble(code.data(), code.size()), copy);
}

// --- Execution ------------------------------------------------------------

// A tracing interpreter for the handful of instructions the generators
// write.  Loads from the source page return a value made from the address.
struct trace {
  std::map<u32, u8> stored;           // byte address -> value
  std::map<u32, int> store_count;     // byte address -> times stored
  std::set<u32> loaded;               // byte addresses loaded
  std::vector<std::pair<u32, int>> prefetches;  // address, hint
  std::vector<std::pair<u32, int>> cache_ops;   // address, operation
  // In program order: 'S' store of 4/8 bytes at addr, 'L' load prefetch,
  // 'P' store prefetch, 'C' cache operation; pc is the word executed.
  struct event {
    char kind;
    u32 addr;
    int size;
    size_t pc;
  };
  std::vector<event> events;
  std::string error;
};

constexpr u32 DST = 0x10002000, SRC = 0x10008000, RETURN = 0x7f00;

u8 src_byte(u32 addr) { return static_cast<u8>(addr * 197u + (addr >> 8) * 13u + 5u); }

trace run(const std::vector<u32> &code, bool copy) {
  trace t;
  u32 r[32] = {};
  r[4] = DST;
  r[5] = copy ? SRC : 0;
  r[31] = RETURN;
  size_t pc = 0;
  long branch_to = -1;  // taken branch: where to go after the delay slot
  bool in_delay = false;
  for (int steps = 0; steps < 100000; steps++) {
    if (pc >= code.size()) {
      t.error = fmt("ran off the end at word %zu", pc);
      return t;
    }
    const u32 w = code[pc];
    const unsigned int op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31,
                       sa = (w >> 6) & 31, fn = w & 63;
    const s32 imm = static_cast<int16_t>(w & 0xffff);
    const u32 addr = r[rs] + static_cast<u32>(imm);
    long taken = -1;
    bool returns = false;
    switch (op) {
      case 0:
        if (fn == 0) {
          if (rd) r[rd] = r[rt] << sa;
        } else if (fn == 8 && r[rs] == RETURN) {
          returns = true;
        } else {
          t.error = fmt("word %zu: %08x", pc, w);
          return t;
        }
        break;
      case 4:
      case 5:
        if ((r[rs] == r[rt]) == (op == 4)) taken = static_cast<long>(pc) + 1 + imm;
        break;
      case 9:
        r[rt] = r[rs] + static_cast<u32>(imm);
        break;
      case 13:
        r[rt] = r[rs] | (w & 0xffff);
        break;
      case 35: {  // lw
        u32 v = 0;
        for (int i = 0; i < 4; i++) {
          t.loaded.insert(addr + i);
          v |= static_cast<u32>(src_byte(addr + i)) << (8 * i);
        }
        r[rt] = v;
        break;
      }
      case 43:    // sw
      case 63: {  // sd (the high word of a 32-bit register model is its sign)
        const int size = op == 43 ? 4 : 8;
        t.events.push_back({'S', addr, size, pc});
        for (int i = 0; i < size; i++) {
          u32 v = i < 4 ? r[rt] : (static_cast<s32>(r[rt]) < 0 ? 0xffffffffu : 0);
          t.stored[addr + i] = static_cast<u8>(v >> (8 * (i & 3)));
          t.store_count[addr + i]++;
        }
        break;
      }
      case 51:  // pref
        t.prefetches.emplace_back(addr, static_cast<int>(rt));
        t.events.push_back({rt == 4 ? 'L' : 'P', addr, 0, pc});
        break;
      case 47:  // cache
        t.cache_ops.emplace_back(addr, static_cast<int>(rt));
        t.events.push_back({'C', addr, 0, pc});
        break;
      default:
        t.error = fmt("word %zu: %08x", pc, w);
        return t;
    }
    r[0] = 0;
    if (in_delay) {
      if (branch_to == -2) return t;  // returned
      pc = static_cast<size_t>(branch_to);
      in_delay = false;
      continue;
    }
    if (returns || taken >= 0) {
      branch_to = returns ? -2 : taken;
      in_delay = true;
    }
    pc++;
  }
  t.error = "no return";
  return t;
}

bool in_page(u32 addr, u32 page) { return addr >= page && addr < page + 4096; }

// Checks the contract on a trace of `code`.  `last_plain`, when set: the
// loops after the one holding the last prefetch or cache instruction (each
// loop begins after a2 is set to its end) store exactly that many bytes at
// the end of the page; `last_after_load_pref` likewise for the loops after
// the last load prefetch.
void check_trace(const std::vector<u32> &code, const trace &t, bool copy, int last_plain,
                 int last_after_load_pref, const char *what) {
  ASSERT_EQ(t.error, "") << what;
  // Every byte of the destination page stored exactly once, nothing else.
  EXPECT_EQ(t.store_count.size(), 4096u) << what;
  for (const auto &[a, n] : t.store_count) {
    EXPECT_TRUE(in_page(a, DST)) << what << std::hex << " store at " << a;
    EXPECT_EQ(n, 1) << what << std::hex << " byte " << a;
  }
  for (u32 a = DST; a < DST + 4096; a++) {
    auto it = t.stored.find(a);
    ASSERT_NE(it, t.stored.end()) << what;
    EXPECT_EQ(it->second, copy ? src_byte(SRC + (a - DST)) : 0) << what << std::hex << " byte " << a;
  }
  if (copy) {
    EXPECT_EQ(t.loaded.size(), 4096u) << what;
    for (u32 a : t.loaded) EXPECT_TRUE(in_page(a, SRC)) << what << std::hex << " load at " << a;
  } else {
    EXPECT_TRUE(t.loaded.empty()) << what;
  }
  // Prefetches and cache operations never leave their page.
  for (const auto &[a, hint] : t.prefetches)
    EXPECT_TRUE(in_page(a, hint == 4 ? SRC : DST)) << what << std::hex << " pref " << hint << " at " << a;
  for (const auto &[a, op] : t.cache_ops) EXPECT_TRUE(in_page(a, DST)) << what << std::hex << " cache at " << a;

  // Bytes stored by the loops after the one holding the last word that
  // `is` picks.
  auto stored_after = [&](bool (*is)(u32 word)) {
    long last = -1;
    for (size_t i = 0; i < code.size(); i++)
      if (is(code[i])) last = static_cast<long>(i);
    for (size_t i = static_cast<size_t>(last + 1); i < code.size(); i++) {
      const u32 op = code[i] >> 26, rt = (code[i] >> 16) & 31;
      if ((op == 9 || op == 13) && rt == 6) {  // addiu/ori a2
        last = static_cast<long>(i);
        break;
      }
    }
    std::set<u32> bytes;
    for (const auto &e : t.events)
      if (e.kind == 'S' && static_cast<long>(e.pc) > last)
        for (int b = 0; b < e.size; b++) bytes.insert(e.addr + b);
    return bytes;
  };
  auto tail_of_page = [](int n) {
    std::set<u32> s;
    for (u32 a = DST + 4096 - n; a < DST + 4096; a++) s.insert(a);
    return s;
  };
  if (last_plain)
    EXPECT_EQ(stored_after([](u32 w) { return (w >> 26) == 51 || (w >> 26) == 47; }), tail_of_page(last_plain))
        << what;
  if (last_after_load_pref)
    EXPECT_EQ(stored_after([](u32 w) { return (w >> 26) == 51 && ((w >> 16) & 31) == 4; }),
              tail_of_page(last_after_load_pref))
        << what;
}

// Runs the words as a MIPS program under qemu-mipsel; "ok" when the five
// pages around the call end as the routine's contract says.
std::string run_in_qemu(const std::vector<u32> &code, bool copy) {
  char path[] = "/tmp/pagecode-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp";
  FILE *f = fdopen(fd, "wb");
  for (u32 w : code) {
    unsigned char b[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                          static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
    fwrite(b, 1, 4, f);
  }
  fclose(f);
  std::string cmd = std::string(QEMU_MIPSEL) + " " + PAGE_HARNESS + (copy ? " copy " : " clear ") + path + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char line[256];
  while (p && fgets(line, sizeof(line), p)) out += line;
  int status = p ? pclose(p) : -1;
  unlink(path);
  if (status != 0 && out.empty()) out = "harness failed";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct exec_case {
  variant_kind k;
  const char *what;
  int clear_tail, copy_tail, copy_after_load_pref;
  bool runs_in_user_mode;  // cache operations are privileged
};

const exec_case exec_cases[] = {
    {bmips, "BMIPS4380", 128, 128, 256, true},
    {no_prefetch, "no prefetch", 0, 0, 0, true},
    {cdex_primary, "primary create-dirty-exclusive", 0, 0, 0, false},
    {cdex_secondary, "secondary create-dirty-exclusive", 0, 0, 0, true},
    {mips64, "64-bit stores", 128, 128, 256, false},
    {release6, "release 6", 128, 128, 256, true},
};

TEST(PageExecution, ClearTouchesExactlyThePage) {
  for (const auto &c : exec_cases) {
    set_cpu(c.k);
    set_prefetch_parameters();
    const std::vector<u32> code = generate(gen_clear_page);
    check_trace(code, run(code, false), false, c.clear_tail, 0, c.what);
    if (c.runs_in_user_mode) EXPECT_EQ(run_in_qemu(code, false), "ok") << c.what;
  }
}

TEST(PageExecution, CopyTouchesExactlyThePages) {
  for (const auto &c : exec_cases) {
    set_cpu(c.k);
    set_prefetch_parameters();
    const std::vector<u32> code = generate(gen_copy_page);
    check_trace(code, run(code, true), true, c.copy_tail, c.copy_after_load_pref, c.what);
    if (c.runs_in_user_mode) EXPECT_EQ(run_in_qemu(code, true), "ok") << c.what;
  }
}

TEST(PageExecution, CreateDirtyExclusiveClaimsWholeLines) {
  set_cpu(cdex_primary);
  set_prefetch_parameters();
  for (auto gen : {gen_clear_page, gen_copy_page}) {
    const trace t = run(generate(gen), gen == gen_copy_page);
    ASSERT_EQ(t.error, "");
    std::set<u32> lines;
    for (const auto &[a, op] : t.cache_ops) {
      EXPECT_EQ(op, 0x0d);
      EXPECT_EQ(a % 64, 0u);
      lines.insert(a);
    }
    EXPECT_EQ(lines.size(), 64u);  // each line of the page once
    EXPECT_EQ(t.cache_ops.size(), 64u);
  }
}

// --- Placement ------------------------------------------------------------

TEST(PagePlacement, GeneratedOnceIntoThePlaceholders) {
  set_cpu(bmips);
  set_prefetch_parameters();
  const std::vector<u32> clear = generate(gen_clear_page), copy = generate(gen_copy_page);
  EXPECT_FALSE(codegen_test::stops([] {
    build_clear_page();
    build_copy_page();
  })) << codegen_test::stop_message;
  auto check = [](const u32 *space, unsigned int words, const std::vector<u32> &code, const char *what) {
    for (size_t i = 0; i < code.size(); i++) EXPECT_EQ(space[i], code[i]) << what << " word " << i;
    for (size_t i = code.size(); i < words; i++) EXPECT_EQ(space[i], CODEGEN_FILL) << what << " word " << i;
  };
  check(space_clear, CLEAR_PAGE_WORDS, clear, "clear_page");
  check(space_copy, COPY_PAGE_WORDS, copy, "copy_page");
  EXPECT_TRUE(codegen_test::guards_intact());

  // A second call changes nothing, whatever the processor record says now.
  set_cpu(no_prefetch);
  build_clear_page();
  build_copy_page();
  check(space_clear, CLEAR_PAGE_WORDS, clear, "clear_page");
  check(space_copy, COPY_PAGE_WORDS, copy, "copy_page");
}

}  // namespace
