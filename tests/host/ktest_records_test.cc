// The in-image form of the shared case tables, built on the host: the
// records land in their own section one after another, and a runner that
// walks the section the way the test image's runner walks ".ktest" runs
// them, counts checks and gets each failure with its place and case.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#define VARNU_KTEST_RECORDS 1
#include "host/ktest.h"
#include "host/ktest_example_cases.h"

extern "C" const varnu::ktest_record __start_varnu_ktest[];
extern "C" const varnu::ktest_record __stop_varnu_ktest[];

namespace {

using varnu::ktest_ctx;
using varnu::ktest_record;

struct broken_case {
  int a, b;
};
constexpr broken_case broken_cases[] = {{1, 1}, {2, 3}, {4, 4}};

// A table with a failing case, to see the report.
KTEST_TABLE(RecordDemo, OneCaseFails, broken_cases, c) { KTEST_EXPECT_EQ(c.a, c.b); }

// A record that states what it needs of the image.
KTEST_F(RecordDemo, NeedsExceptions, varnu::KTEST_NEEDS_EXCEPTIONS | varnu::KTEST_EXPLICIT) { KTEST_EXPECT_TRUE(true); }

struct failure {
  std::string file;
  int line;
  std::string check;
  int case_index;
};

struct run_result {
  bool found = false;
  varnu::u32 flags = 0;
  varnu::u32 checks = 0, failures = 0;
  std::vector<failure> reports;
};

run_result run_record(const char *suite, const char *name) {
  run_result r;
  for (const ktest_record *rec = __start_varnu_ktest; rec < __stop_varnu_ktest; rec++) {
    if (std::string(rec->suite) != suite || std::string(rec->name) != name) continue;
    EXPECT_FALSE(r.found) << "two records for " << suite << "." << name;
    r.found = true;
    r.flags = rec->flags;
    ktest_ctx ctx{};
    ctx.runner = &r;
    ctx.report = [](ktest_ctx *c, const char *file, int line, const char *check) {
      static_cast<run_result *>(c->runner)->reports.push_back({file, line, check, c->case_index});
    };
    rec->run(&ctx);
    r.checks = ctx.checks;
    r.failures = ctx.failures;
  }
  return r;
}

TEST(KtestRecords, TheSectionHoldsOneRecordPerTable) {
  EXPECT_EQ(reinterpret_cast<const char *>(__stop_varnu_ktest) - reinterpret_cast<const char *>(__start_varnu_ktest),
            5 * 16);
}

TEST(KtestRecords, FlagsAreKeptAndZeroByDefault) {
  EXPECT_EQ(run_record("AtomicCases", "AddUnless").flags, 0u);
  EXPECT_EQ(run_record("RecordDemo", "OneCaseFails").flags, 0u);
  run_result r = run_record("RecordDemo", "NeedsExceptions");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.flags, varnu::KTEST_NEEDS_EXCEPTIONS | varnu::KTEST_EXPLICIT);
  EXPECT_EQ(r.checks, 1u);
}

TEST(KtestRecords, RecordsRunEveryCase) {
  run_result r = run_record("AtomicCases", "AddUnless");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.checks, 3 * ARRAY_SIZE(ktest_example::add_unless_cases));
  EXPECT_EQ(r.failures, 0u);
  r = run_record("AtomicCases", "Cmpxchg");
  EXPECT_EQ(r.checks, 4 * ARRAY_SIZE(ktest_example::cmpxchg_cases));
  EXPECT_EQ(r.failures, 0u);
  r = run_record("AtomicCases", "DecAndTestReachesZeroOnce");
  EXPECT_EQ(r.checks, 4u);
  EXPECT_EQ(r.failures, 0u);
}

TEST(KtestRecords, AFailureIsReportedWithItsCaseAndTheRunGoesOn) {
  run_result r = run_record("RecordDemo", "OneCaseFails");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.checks, 3u);
  EXPECT_EQ(r.failures, 1u);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].case_index, 1);
  EXPECT_EQ(r.reports[0].check, "c.a == c.b");
  EXPECT_NE(r.reports[0].file.find("ktest_records_test.cc"), std::string::npos);
}

}  // namespace
