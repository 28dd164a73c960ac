// Shared case tables: one table of cases, one body, two runners.
//
//   // tests/lib/foo_cases.h
//   struct foo_case { u32 in; u32 want; };
//   constexpr foo_case foo_cases[] = {{1, 2}, {3, 4}};
//   KTEST_TABLE(Foo, Doubles, foo_cases, c) {
//     KTEST_EXPECT_EQ(foo(c.in), c.want);
//   }
//
// Included by tests/lib/foo_test.cc (host) the table becomes the GoogleTest
// test Foo.Doubles, one trace per case.  Included by tests/lib/foo_ktest.cc
// (target, compiled with VARNU_KTEST) it becomes a `ktest_record` in the
// image's ".ktest" section, which the in-image test runner finds between
// __ktest_start and __ktest_end.  The body uses only KTEST_EXPECT_*, which
// are EXPECT_* on the host.
//
// Record format (the runner's contract), 16 bytes, 4-byte aligned, packed
// one after another in ".ktest":
//   word 0  suite   pointer to the suite name, a NUL-terminated string
//   word 1  name    pointer to the test name
//   word 2  run     void run(ktest_ctx *): runs every case of the table
//   word 3  flags   what the record needs of the image (KTEST_NEEDS_*: the
//                   runner skips it, with the reason, until the image
//                   provides all of it), and KTEST_EXPLICIT (run only when
//                   named: the demonstrations that a failure or a hang is
//                   caught); 0 for an ordinary record
// The runner zeroes a ktest_ctx, sets `report`, calls run and counts the
// record as passed when ctx.failures stays 0.  A failed check calls
// report(ctx, file, line, text of the check) with ctx.case_index set to the
// case's index in its table, and the case goes on.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct ktest_ctx {
  void (*report)(ktest_ctx *ctx, const char *file, int line, const char *check);
  void *runner;     // the runner's own data
  u32 checks;       // checks made
  u32 failures;     // checks failed
  s32 case_index;   // the case being run
};

// Flags of a record.
enum : u32 {
  KTEST_NEEDS_EXCEPTIONS = 1u << 0,  // exception vectors and trap handlers
  KTEST_NEEDS_INTERRUPTS = 1u << 1,  // interrupt controllers, interrupts enabled
  KTEST_NEEDS_TIMERS = 1u << 2,      // the tick and timers
  KTEST_NEEDS_ALLOCATOR = 1u << 3,   // pages and kmalloc
  KTEST_NEEDS_SCHEDULER = 1u << 4,   // tasks, kernel threads and the scheduler
  KTEST_NEEDS_SMP = 1u << 5,         // the second processor online
  KTEST_NEEDS_VMALLOC = 1u << 6,     // kernel virtual mappings (vmalloc, vmap)
  KTEST_NEEDS_MASK = 0xffffu,
  KTEST_EXPLICIT = 1u << 31,
};

struct ktest_record {
  const char *suite;
  const char *name;
  void (*run)(ktest_ctx *ctx);
  u32 flags;
};
static_assert(sizeof(ktest_record) == 16 && alignof(ktest_record) == 4, "ktest record layout");

inline void ktest_check(ktest_ctx *ctx, bool ok, const char *file, int line, const char *check) {
  ctx->checks++;
  if (ok) return;
  ctx->failures++;
  if (ctx->report) ctx->report(ctx, file, line, check);
}

}  // namespace varnu

#define KTEST_CAT_(a, b) a##b
#define KTEST_CAT(a, b) KTEST_CAT_(a, b)

#if defined(VARNU_KTEST) || defined(VARNU_KTEST_RECORDS)

// In-image form.  VARNU_KTEST_RECORDS builds the same records in a host
// program (in a section the host linker brackets), so the record format can
// be checked on the host.
#if defined(VARNU_KTEST)
#define KTEST_SECTION ".ktest"
#else
#define KTEST_SECTION "varnu_ktest"
#endif

#define KTEST_RECORD_(suite, name, runfn, flags)                                               \
  static const ::varnu::ktest_record KTEST_CAT(ktest_record_, KTEST_CAT(suite, KTEST_CAT(_, name))) \
      __section(KTEST_SECTION) __used __aligned(4) = {#suite, #name, runfn, flags}

#define KTEST_TABLE_F(suite, name, flags, table, c)                                                   \
  static void KTEST_CAT(ktest_case_, KTEST_CAT(suite, KTEST_CAT(_, name)))(::varnu::ktest_ctx *, \
                                                                           decltype((table)[0]) c);   \
  static void KTEST_CAT(ktest_run_, KTEST_CAT(suite, KTEST_CAT(_, name)))(::varnu::ktest_ctx * ctx) {  \
    for (size_t i = 0; i < ARRAY_SIZE(table); i++) {                                                \
      ctx->case_index = static_cast<::varnu::s32>(i);                                               \
      KTEST_CAT(ktest_case_, KTEST_CAT(suite, KTEST_CAT(_, name)))(ctx, (table)[i]);                \
    }                                                                                               \
  }                                                                                                 \
  KTEST_RECORD_(suite, name, KTEST_CAT(ktest_run_, KTEST_CAT(suite, KTEST_CAT(_, name))), flags);   \
  static void KTEST_CAT(ktest_case_, KTEST_CAT(suite, KTEST_CAT(_, name)))(                         \
      ::varnu::ktest_ctx * ktest_ctx_, decltype((table)[0]) c)
#define KTEST_TABLE(suite, name, table, c) KTEST_TABLE_F(suite, name, 0, table, c)

#define KTEST_F(suite, name, flags)                                                             \
  static void KTEST_CAT(ktest_run_, KTEST_CAT(suite, KTEST_CAT(_, name)))(::varnu::ktest_ctx *); \
  KTEST_RECORD_(suite, name, KTEST_CAT(ktest_run_, KTEST_CAT(suite, KTEST_CAT(_, name))), flags); \
  static void KTEST_CAT(ktest_run_, KTEST_CAT(suite, KTEST_CAT(_, name)))(::varnu::ktest_ctx * ktest_ctx_)
#define KTEST(suite, name) KTEST_F(suite, name, 0)

#define KTEST_CHECK_(ok, text) ::varnu::ktest_check(ktest_ctx_, (ok), __FILE__, __LINE__, text)
#define KTEST_EXPECT_TRUE(x) KTEST_CHECK_(!!(x), #x)
#define KTEST_EXPECT_FALSE(x) KTEST_CHECK_(!(x), "!(" #x ")")
#define KTEST_EXPECT_EQ(a, b) KTEST_CHECK_((a) == (b), #a " == " #b)
#define KTEST_EXPECT_NE(a, b) KTEST_CHECK_((a) != (b), #a " != " #b)
#define KTEST_EXPECT_LT(a, b) KTEST_CHECK_((a) < (b), #a " < " #b)
#define KTEST_EXPECT_LE(a, b) KTEST_CHECK_((a) <= (b), #a " <= " #b)
#define KTEST_EXPECT_GT(a, b) KTEST_CHECK_((a) > (b), #a " > " #b)
#define KTEST_EXPECT_GE(a, b) KTEST_CHECK_((a) >= (b), #a " >= " #b)

#else

// Host form: a GoogleTest test per table, a scoped trace per case.
#include <gtest/gtest.h>

#define KTEST_TABLE(suite, name, table, c)                                                       \
  static void KTEST_CAT(ktest_case_, KTEST_CAT(suite, KTEST_CAT(_, name)))(::varnu::ktest_ctx *, \
                                                                           decltype((table)[0]) c);   \
  TEST(suite, name) {                                                                            \
    for (size_t i = 0; i < ARRAY_SIZE(table); i++) {                                           \
      SCOPED_TRACE(testing::Message() << #table "[" << i << "]");                               \
      KTEST_CAT(ktest_case_, KTEST_CAT(suite, KTEST_CAT(_, name)))(nullptr, (table)[i]);        \
    }                                                                                          \
  }                                                                                            \
  static void KTEST_CAT(ktest_case_, KTEST_CAT(suite, KTEST_CAT(_, name)))(                    \
      [[maybe_unused]] ::varnu::ktest_ctx * ktest_ctx_, decltype((table)[0]) c)

#define KTEST(suite, name) TEST(suite, name)
// A record's needs concern the test image only; the host runs it.
#define KTEST_TABLE_F(suite, name, flags, table, c) KTEST_TABLE(suite, name, table, c)
#define KTEST_F(suite, name, flags) TEST(suite, name)

#define KTEST_EXPECT_TRUE(x) EXPECT_TRUE(x)
#define KTEST_EXPECT_FALSE(x) EXPECT_FALSE(x)
#define KTEST_EXPECT_EQ(a, b) EXPECT_EQ(a, b)
#define KTEST_EXPECT_NE(a, b) EXPECT_NE(a, b)
#define KTEST_EXPECT_LT(a, b) EXPECT_LT(a, b)
#define KTEST_EXPECT_LE(a, b) EXPECT_LE(a, b)
#define KTEST_EXPECT_GT(a, b) EXPECT_GT(a, b)
#define KTEST_EXPECT_GE(a, b) EXPECT_GE(a, b)

#endif
