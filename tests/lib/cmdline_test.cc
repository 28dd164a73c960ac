// Option parsing: integers and lists, sizes (against coreutils' numfmt as
// an independent reader of the same suffixes), word lists, argument
// vectors with their allocation-failure paths.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/cmdline.h>

#include "lib/cmdline_cases.h"

namespace {

using namespace cmdline_cases;

std::unique_ptr<char[]> exact(const char *s) {
  size_t n = std::strlen(s) + 1;
  std::unique_ptr<char[]> p(new char[n]);
  std::memcpy(p.get(), s, n);
  return p;
}

TEST(Cmdline, GetOptionTable) {
  for (const auto &c : get_option_table) {
    auto text = exact(c.text);
    char *p = text.get();
    // v is checked only when get_option reports a value, so a case that returns 0 may leave it at
    // anything.
    int v = 12345;
    EXPECT_EQ(varnu::get_option(&p, &v), c.ret) << '"' << c.text << '"';
    if (c.ret) EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    // moved is how far get_option advanced the caller's pointer through the text, counted from its
    // start.
    EXPECT_EQ(p - text.get(), c.moved) << '"' << c.text << '"';
  }
  // A null text pointer must give 0 rather than being read.
  char *null_text = nullptr;
  int v;
  EXPECT_EQ(varnu::get_option(&null_text, &v), 0);
}

TEST(Cmdline, GetOptionsTable) {
  for (const auto &c : get_options_table) {
    auto text = exact(c.text);
    // The array is exactly nints long, so no write may go beyond it.
    std::unique_ptr<int[]> ints(new int[c.nints]);
    // Filling with -999 makes a slot that was never written stand out from parsed values.
    for (int i = 0; i < c.nints; i++) ints[i] = -999;
    char *stop = varnu::get_options(text.get(), c.nints, ints.get());
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" n " << c.nints);
    // Slot 0 holds how many values were stored, and the values follow from slot 1.
    EXPECT_EQ(ints[0], c.count);
    for (int i = 0; i < c.count; i++) EXPECT_EQ(ints[1 + i], c.values[i]) << "element " << 1 + i;
    // stop is the offset into the text where parsing ended.
    EXPECT_EQ(stop - text.get(), c.stop);
  }
}

TEST(Cmdline, GetOptionsRandomListsRoundTrip) {
  // The fixed seed makes every run produce the same 3000 lists.
  std::mt19937 rng(5);
  for (int iter = 0; iter < 3000; iter++) {
    // A list of numbers and ascending ranges, printed and read back.
    std::vector<int> want;
    std::string text;
    int items = 1 + rng() % 5;
    for (int k = 0; k < items; k++) {
      // a runs from -100 to 99, and a range ends up to 5 above it: a=-3, b=-1 prints "-3--1" and
      // expects -3, -2, -1.
      int a = static_cast<int>(rng() % 200) - 100;
      if (!text.empty()) text += ",";
      if (rng() % 2) {
        int b = a + static_cast<int>(rng() % 6);
        text += std::to_string(a) + "-" + std::to_string(b);
        for (int x = a; x <= b; x++) want.push_back(x);
      } else {
        text += std::to_string(a);
        want.push_back(a);
      }
    }
    // With slot 0 taken by the count, at most n-1 values fit, and n can be as small as 1.
    int n = 1 + static_cast<int>(rng() % 40);
    std::unique_ptr<int[]> ints(new int[n]);
    varnu::get_options(exact(text.c_str()).get(), n, ints.get());
    // For example, 10 wanted values with n 4 expect a count of 3 and only the first three values.
    int expect_count = std::min(static_cast<int>(want.size()), n - 1);
    ASSERT_EQ(ints[0], expect_count) << text << " n " << n;
    for (int i = 0; i < expect_count; i++) ASSERT_EQ(ints[1 + i], want[i]) << text << " n " << n;
  }
}

TEST(Cmdline, MemparseTable) {
  for (const auto &c : memparse_table) {
    auto text = exact(c.text);
    char *end = nullptr;
    // end must point just past the characters memparse consumed.
    EXPECT_EQ(varnu::memparse(text.get(), &end), c.value) << '"' << c.text << '"';
    EXPECT_EQ(end - text.get(), c.end) << '"' << c.text << '"';
    // A null end pointer must still give the same value.
    EXPECT_EQ(varnu::memparse(text.get(), nullptr), c.value);
  }
}

// Random sizes with every suffix, read by coreutils' numfmt --from=iec in
// one separate process and by memparse here.
TEST(Cmdline, MemparseAgreesWithNumfmt) {
  std::mt19937 rng(1024);
  const char suffixes[] = "KMGTPE";
  std::vector<std::string> texts;
  for (int i = 0; i < 300; i++) {
    unsigned s = rng() % 6;
    unsigned shift = 10 * (s + 1);
    // For 'M', shift is 20 and limit is 2^42-1, so v times 2^20 stays below 2^62.
    unsigned long long limit = (1ull << (62 - shift)) - 1;  // stays below 2^62
    // mt19937 yields 32 bits per call, so two draws are joined into 64 bits before being reduced
    // into 0..limit.
    unsigned long long v = ((static_cast<unsigned long long>(rng()) << 32) | rng()) % (limit + 1);
    texts.push_back(std::to_string(v) + suffixes[s]);
  }
  // A zero with a suffix, and a number with no suffix at all.
  texts.push_back("0K");
  texts.push_back("123");

  char path[] = "/tmp/memparse_numfmt_XXXXXX";
  // mkstemp replaces the XXXXXX in path and creates the file, so remove can delete it later.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  for (const auto &t : texts) std::fprintf(f, "%s\n", t.c_str());
  std::fclose(f);
  // numfmt reads one size per line and prints each as a plain byte count.
  std::string cmd = std::string("numfmt --from=iec < ") + path;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<unsigned long long> theirs;
  unsigned long long v;
  while (std::fscanf(p, "%llu", &v) == 1) theirs.push_back(v);
  // pclose returns 0 only if numfmt exited with status 0.
  ASSERT_EQ(pclose(p), 0);
  std::remove(path);

  // One output for each input, in order, so index i pairs text and value.
  ASSERT_EQ(theirs.size(), texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    EXPECT_EQ(varnu::memparse(texts[i].c_str(), nullptr), theirs[i]) << texts[i];
    // Lower-case suffixes mean the same.
    std::string lower = texts[i];
    lower.back() = static_cast<char>(std::tolower(static_cast<unsigned char>(lower.back())));
    EXPECT_EQ(varnu::memparse(lower.c_str(), nullptr), theirs[i]) << lower;
  }
}

TEST(Cmdline, ParseOptionStrTable) {
  for (const auto &c : option_str_table)
    EXPECT_EQ(varnu::parse_option_str(exact(c.list).get(), c.word), c.found) << c.list << " / " << c.word;
}

TEST(Cmdline, ArgvSplitTable) {
  for (const auto &c : argv_table) {
    // -1 shows whether argv_split wrote argc at all.
    int argc = -1;
    char **argv = varnu::argv_split(varnu::GFP_KERNEL, c.text, &argc);
    ASSERT_NE(argv, nullptr) << '"' << c.text << '"';
    EXPECT_EQ(argc, c.argc);
    for (int i = 0; i < c.argc; i++) EXPECT_STREQ(argv[i], c.argv[i]);
    // The vector must end with a null entry after the last argument.
    EXPECT_EQ(argv[c.argc], nullptr);
    varnu::argv_free(argv);
    // Once argv_free runs, the host allocator must have no objects left outstanding.
    EXPECT_EQ(static_cast<long>(varnu::host::alloc_outstanding().objects), 0);
  }
  // A null argc pointer must be accepted.
  char **argv = varnu::argv_split(varnu::GFP_KERNEL, "a b", nullptr);
  ASSERT_NE(argv, nullptr);
  varnu::argv_free(argv);
}

TEST(Cmdline, ArgvSplitAllocationFailures) {
  for (int fail = 0; fail < 2; fail++) {
    int argc = -1;
    varnu::host::fail_allocations(fail, 1);
    // Whichever allocation is made to fail, argv_split must return null, leave argc untouched, and
    // free what it had already allocated.
    EXPECT_EQ(varnu::argv_split(varnu::GFP_KERNEL, "a b c", &argc), nullptr) << "failing allocation " << fail;
    EXPECT_EQ(argc, -1);
    EXPECT_EQ(static_cast<long>(varnu::host::alloc_outstanding().objects), 0) << "failing allocation " << fail;
  }
  // Later tests then allocate normally.
  varnu::host::stop_failing_allocations();
}

}  // namespace
