// Kernel parameters: the command-line splitter, every standard type's set
// and get, arrays, strings and the unsafe flag; and a seeded property test
// of random command lines against the splitter.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include "kernel/params_cases.h"

#include "../../mm/mm_placeholders.h"

#include <mips/page.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/moduleparam.h>
#include <varnu/panic.h>
#include <varnu/registry_placeholders.h>

namespace {

using namespace varnu;

// The object allocator is up in these tests (the early-boot case turns it
// off for a moment).
[[maybe_unused]] const bool slab_up = [] {
  // Runs during static initialization, before any test, so charp values are copied into allocated
  // memory. CharpCopiesAndFrees clears it briefly and then restores it.
  mm_placeholders.slab_is_available = [] { return true; };
  return true;
}();

// The words the splitter hands to the unknown handler.
struct word {
  std::string name;
  // Separates a bare word ("b") from an empty value ("y="): both have an empty val.
  bool has_val;
  std::string val;
  bool operator==(const word &) const = default;
};

struct unknown_log {
  std::vector<word> words;
  // Returned to parse_args for every unknown word, so a test can make the handler fail.
  int answer = 0;
};

// A null val is recorded as has_val false with an empty string, so a comparison never touches a
// null pointer.
int record_unknown(char *param, char *val, const char *, void *arg) {
  auto *log = static_cast<unknown_log *>(arg);
  log->words.push_back({param, val != nullptr, val != nullptr ? val : ""});
  return log->answer;
}

// A writable copy of a command line that outlives the call.
struct cmdline {
  std::vector<char> buf;
  // parse_args takes a writable char* and cuts words inside it, so the text is copied and
  // NUL-terminated.
  explicit cmdline(const std::string &s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
  char *data() { return buf.data(); }
};

std::string rest_of(char *ret) { return ret == nullptr || IS_ERR(ret) ? "<none>" : std::string(ret); }

// --- Word splitting -------------------------------------------------------------

struct split_case {
  const char *line;
  std::vector<word> words;
  const char *rest;  // after "--", or "<none>"
};

TEST(ParseArgs, SplitsWords) {
  const split_case cases[] = {
      {"a=1 b", {{"a", true, "1"}, {"b", false, ""}}, "<none>"},
      {"  lead \t\n trail  ", {{"lead", false, ""}, {"trail", false, ""}}, "<none>"},
      {"foo=\"bar baz\" x=1 -- init one two", {{"foo", true, "bar baz"}, {"x", true, "1"}}, "init one two"},
      {"\"quoted word\" next", {{"quoted word", false, ""}, {"next", false, ""}}, "<none>"},
      {"a=b=c", {{"a", true, "b=c"}}, "<none>"},
      {"=x y=", {{"=x", false, ""}, {"y", true, ""}}, "<none>"},
      {"k=\"v w\"tail", {{"k", true, "v w\"tail"}}, "<none>"},
      {"\"a=b c\"", {{"a", true, "b c"}}, "<none>"},
      {"--", {}, ""},
      {"x -- ", {{"x", false, ""}}, ""},
      {"--=1 z", {{"--", true, "1"}, {"z", false, ""}}, "<none>"},
      {"", {}, "<none>"},
      {"\"", {{"", false, ""}}, "<none>"},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE(c.line);
    cmdline line(c.line);
    unknown_log log;
    char *ret = parse_args("Booting kernel", line.data(), nullptr, 0, -32768, 32767, &log, record_unknown);
    EXPECT_EQ(log.words, c.words);
    EXPECT_EQ(rest_of(ret), c.rest);
  }
}

TEST(ParseArgs, DashesMatchUnderscores) {
  // Dashes and underscores compare equal. Otherwise the strings must match exactly, length
  // included ("ab" differs from "abc").
  EXPECT_TRUE(parameq("usbcore.old-scheme-first", "usbcore.old_scheme_first"));
  EXPECT_TRUE(parameq("a_b", "a-b"));
  EXPECT_FALSE(parameq("a_b", "a_c"));
  EXPECT_FALSE(parameq("ab", "abc"));
  // parameqn compares only the first 7 characters, so the "=1" after "foo-bar" is never looked at.
  EXPECT_TRUE(parameqn("foo-bar=1", "foo_bar", 7));
}

// --- Parameter tables -------------------------------------------------------------

struct table_fixture : ::testing::Test {
  int scheme = 0;
  bool flag = false;
  // Starts at 5 so a failed set can be seen to leave it untouched.
  int number = 5;
  // Its entry has level 3, which LevelsOutsideTheRangeAreIgnored uses.
  unsigned char level_param = 0;
  bool dangerous = false;
  std::vector<kernel_param> params;
  void SetUp() override {
    // Clears the log so printk_contains only sees this test's messages.
    host::printk_clear();
    params = {
        {"usbcore.old_scheme_first", nullptr, &param_ops_int, 0644, -1, 0, {&scheme}},
        {"flag", nullptr, &param_ops_bool, 0644, -1, 0, {&flag}},
        {"number", nullptr, &param_ops_int, 0644, -1, 0, {&number}},
        {"late", nullptr, &param_ops_byte, 0644, 3, 0, {&level_param}},
        {"danger", nullptr, &param_ops_bool, 0644, -1, KERNEL_PARAM_FL_UNSAFE, {&dangerous}},
    };
  }
  // The handler is passed only when a log is given. Without one, unknown words are errors, as
  // BadWordsAreSkippedAndTheLastErrorReturned shows with -ENOENT.
  char *parse(cmdline &line, unknown_log *log, s16 min = -1, s16 max = -1) {
    return parse_args("Booting kernel", line.data(), params.data(), params.size(), min, max, log,
                      log != nullptr ? record_unknown : nullptr);
  }
};

using ParseArgsTable = table_fixture;

TEST_F(ParseArgsTable, DashedNameSetsTheUnderscoredParameter) {
  cmdline line("usbcore.old-scheme-first=1");
  EXPECT_EQ(parse(line, nullptr), nullptr);
  EXPECT_EQ(scheme, 1);
}

TEST_F(ParseArgsTable, BareBoolIsTrueBareIntIsInvalid) {
  // bool may omit its value, so a bare "flag" sets it true. int may not, so a bare "number" is
  // reported with an empty value and fails with -EINVAL.
  cmdline line("flag number");
  char *ret = parse(line, nullptr);
  EXPECT_TRUE(flag);
  EXPECT_EQ(number, 5);
  ASSERT_TRUE(IS_ERR(ret));
  EXPECT_EQ(PTR_ERR(ret), -EINVAL);
  EXPECT_TRUE(host::printk_contains("Booting kernel: `' invalid for parameter `number'\n"));
}

// Bad words are reported and skipped; the others apply; the last error is
// returned.
TEST_F(ParseArgsTable, BadWordsAreSkippedAndTheLastErrorReturned) {
  // Traced: "number=x" fails with -EINVAL, and "bogus=1" is unknown (-ENOENT). "flag=n" clears
  // flag, and "number=0x20" sets 32. The -ENOENT, as the later error, is what comes back.
  cmdline line("number=x bogus=1 flag=n number=0x20");
  char *ret = parse(line, nullptr);
  EXPECT_EQ(number, 0x20);
  EXPECT_FALSE(flag);
  ASSERT_TRUE(IS_ERR(ret));
  EXPECT_EQ(PTR_ERR(ret), -ENOENT);
  EXPECT_TRUE(host::printk_contains("Booting kernel: `x' invalid for parameter `number'\n"));
  EXPECT_TRUE(host::printk_contains("Booting kernel: Unknown parameter `bogus'\n"));
  const auto &rec = host::printk_log();
  ASSERT_FALSE(rec.empty());
  // The first message is the invalid-value report, logged at level 3.
  EXPECT_EQ(rec.front().level, 3);

  // An error before "--" is returned instead of the rest.
  cmdline line2("number=y -- init");
  EXPECT_EQ(PTR_ERR(parse(line2, nullptr)), -EINVAL);
}

TEST_F(ParseArgsTable, UnknownWordsGoToTheHandler) {
  cmdline line("flag root=/dev/sda1 quiet");
  unknown_log log;
  EXPECT_EQ(parse(line, &log), nullptr);
  EXPECT_EQ(log.words, (std::vector<word>{{"root", true, "/dev/sda1"}, {"quiet", false, ""}}));
  EXPECT_TRUE(flag);

  // A handler error of -ENOSPC is reported as "too large" and returned.
  log.answer = -ENOSPC;
  cmdline line2("huge=123");
  EXPECT_EQ(PTR_ERR(parse(line2, &log)), -ENOSPC);
  EXPECT_TRUE(host::printk_contains("Booting kernel: `123' too large for parameter `huge'\n"));
}

TEST_F(ParseArgsTable, LevelsOutsideTheRangeAreIgnored) {
  cmdline line("late=7");
  // Level 3 lies outside 0..2, so the word is skipped without any error. The range 3..3 then
  // applies it.
  EXPECT_EQ(parse(line, nullptr, 0, 2), nullptr);
  EXPECT_EQ(level_param, 0);
  cmdline line2("late=7");
  EXPECT_EQ(parse(line2, nullptr, 3, 3), nullptr);
  EXPECT_EQ(level_param, 7);
}

TEST_F(ParseArgsTable, UnsafeParameterWarnsAndTaints) {
  cmdline line("danger");
  EXPECT_EQ(parse(line, nullptr), nullptr);
  EXPECT_TRUE(dangerous);
  EXPECT_TRUE(host::printk_contains("Setting dangerous option danger - tainting kernel\n"));
  // The unsafe flag still sets the value; it also warns and adds TAINT_USER to the taint mask.
  EXPECT_TRUE(get_taint() & (1UL << TAINT_USER));
}

// A parameter whose setting turns interrupts on while the command line is
// parsed with them off is reported.
TEST(ParseArgsIrq, OptionThatEnablesInterruptsIsReported) {
  host::printk_clear();
  // The members are in the order flags, set, get, free. This set turns interrupts on, which
  // parse_args notices because it runs here with them off.
  static const param_ops enabling = {
      0, [](const char *, const kernel_param *) { local_irq_enable(); return 0; }, nullptr, nullptr};
  kernel_param kp = {"wakeup", nullptr, &enabling, 0, -1, 0, {nullptr}};
  cmdline line("wakeup=1");
  local_irq_disable();
  EXPECT_EQ(parse_args("Booting kernel", line.data(), &kp, 1, -1, -1, nullptr, nullptr), nullptr);
  EXPECT_FALSE(irqs_disabled());
  EXPECT_TRUE(host::printk_contains("Booting kernel: option 'wakeup' enabled irq's!\n"));
  // The report is logged at level 4, and interrupts are left enabled.
  EXPECT_EQ(host::printk_log().back().level, 4);
}

// --- The standard types ---------------------------------------------------------------

// The set and get table of every standard type.
TEST(ParamTypes, OnlySomeTypesMayOmitTheValue) {
  // Only these three types carry the no-argument flag, which lets the splitter accept a bare name
  // for them.
  EXPECT_TRUE(param_ops_bool.flags & KERNEL_PARAM_OPS_FL_NOARG);
  EXPECT_TRUE(param_ops_bool_enable_only.flags & KERNEL_PARAM_OPS_FL_NOARG);
  EXPECT_TRUE(param_ops_bint.flags & KERNEL_PARAM_OPS_FL_NOARG);
  EXPECT_FALSE(param_ops_invbool.flags & KERNEL_PARAM_OPS_FL_NOARG);
  EXPECT_FALSE(param_ops_int.flags & KERNEL_PARAM_OPS_FL_NOARG);
  EXPECT_FALSE(param_ops_charp.flags & KERNEL_PARAM_OPS_FL_NOARG);
}

TEST(ParamTypes, BoolEnableOnlyCannotBeCleared) {
  bool v = false;
  kernel_param kp = {"p", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, {&v}};
  // While the value is clear, "0" is accepted. Once it is set, "0" gives -EROFS and the value
  // stays true.
  EXPECT_EQ(kp.ops->set("0", &kp), 0);  // clearing a clear value is fine
  EXPECT_FALSE(v);
  EXPECT_EQ(kp.ops->set("1", &kp), 0);
  EXPECT_TRUE(v);
  EXPECT_EQ(kp.ops->set("0", &kp), -EROFS);
  EXPECT_TRUE(v);
  EXPECT_EQ(kp.ops->set("maybe", &kp), -EINVAL);  // invalid text fails first
  // A missing value means true, which is allowed since it does not clear.
  EXPECT_EQ(kp.ops->set(nullptr, &kp), 0);
  EXPECT_TRUE(v);
  char page[PAGE_SIZE];
  EXPECT_EQ(kp.ops->get(page, &kp), 1);
  EXPECT_EQ(page[0], 'Y');
}

TEST(ParamTypes, StringLengthLimit) {
  host::printk_clear();
  char buf[8] = "init";
  // maxlen counts the terminating NUL, so an 8-byte buffer holds 7 characters. "12345678" is 8
  // characters and fails, and the message names 7.
  const kparam_string kps = {sizeof(buf), buf};
  kernel_param kp = {"mod.name", nullptr, &param_ops_string, 0644, -1, 0, {nullptr}};
  kp.str = &kps;
  EXPECT_EQ(kp.ops->set("1234567", &kp), 0);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(kp.ops->set("12345678", &kp), -ENOSPC);
  EXPECT_STREQ(buf, "1234567");  // unchanged
  EXPECT_TRUE(host::printk_contains("mod.name: string doesn't fit in 7 chars.\n"));
  char page[PAGE_SIZE];
  EXPECT_EQ(kp.ops->get(page, &kp), 7);
  EXPECT_STREQ(page, "1234567");
}

TEST(ParamTypes, CharpCopiesAndFrees) {
  host::printk_clear();
  char *var = nullptr;
  // The table entry points at the char* variable, so set replaces the pointer itself.
  kernel_param kp = {"p", nullptr, &param_ops_charp, 0644, -1, 0, {&var}};
  std::string first = "hello";
  EXPECT_EQ(kp.ops->set(first.c_str(), &kp), 0);
  EXPECT_STREQ(var, "hello");
  EXPECT_NE(var, first.c_str());  // a copy
  char page[PAGE_SIZE];
  EXPECT_EQ(kp.ops->get(page, &kp), 5);
  EXPECT_STREQ(page, "hello");

  // 1024 characters fit, 1025 do not.
  std::string max(1024, 'm'), over(1025, 'o');
  EXPECT_EQ(kp.ops->set(max.c_str(), &kp), 0);
  EXPECT_EQ(std::string(var), max);
  EXPECT_EQ(kp.ops->set(over.c_str(), &kp), -ENOSPC);
  EXPECT_TRUE(host::printk_contains("p: string parameter too long\n"));
  EXPECT_EQ(std::string(var), max);

  // A failed copy leaves the old value.
  host::fail_allocations(0, 1);
  EXPECT_EQ(kp.ops->set("new", &kp), -ENOMEM);
  host::stop_failing_allocations();
  EXPECT_EQ(std::string(var), max);

  // Before the allocator is up the variable points into the text itself;
  // the value allocated before is released.
  mm_placeholders.slab_is_available = nullptr;
  char early[] = "early";
  EXPECT_EQ(kp.ops->set(early, &kp), 0);
  EXPECT_EQ(var, early);
  mm_placeholders.slab_is_available = [] { return true; };

  // "late" is copied again now that allocation works. destroy_params then frees that copy. After
  // var is aimed at a literal, the next set must not free the literal, and param_free_charp
  // releases the "x" copy.
  EXPECT_EQ(kp.ops->set("late", &kp), 0);
  // Only an allocated value is freed: the built-in default is left alone.
  destroy_params(&kp, 1);
  var = const_cast<char *>("default");
  EXPECT_EQ(kp.ops->set("x", &kp), 0);
  param_free_charp(&var);
}

struct array_fixture : ::testing::Test {
  // max is 2 here, matching the element array.
  int elems[2] = {0, 0};
  // 99 is never a valid count, so any set that writes the count is visible.
  unsigned int count = 99;
  // Members in order: maximum elements, element size, count variable, element ops, storage.
  kparam_array arr = {2, sizeof(int), &count, &param_ops_int, elems};
  kernel_param kp = {"mod.list", nullptr, &param_array_ops, 0644, -1, 0, {nullptr}};
  void SetUp() override {
    kp.arr = &arr;
    host::printk_clear();
  }
  // The text is cut to the returned length, so the comparison ignores anything get left past it.
  std::string get() {
    std::vector<char> page(PAGE_SIZE);
    int n = kp.ops->get(page.data(), &kp);
    EXPECT_GE(n, 0);
    return std::string(page.data(), n);
  }
};

using ParamArray = array_fixture;

TEST_F(ParamArray, TakesAtMostItsMaximum) {
  std::string v = "1,2,3";
  // Three elements against a maximum of 2: the first two are stored and count becomes 2, yet set
  // fails with -EINVAL.
  EXPECT_EQ(kp.ops->set(v.data(), &kp), -EINVAL);
  EXPECT_EQ(elems[0], 1);
  EXPECT_EQ(elems[1], 2);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(host::printk_contains("mod.list: can only take 2 arguments\n"));
  EXPECT_EQ(get(), "1,2");
}

TEST_F(ParamArray, SetsCountAndStopsAtABadElement) {
  std::string one = "7";
  EXPECT_EQ(kp.ops->set(one.data(), &kp), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(get(), "7");

  std::string bad = "4,x";
  EXPECT_EQ(kp.ops->set(bad.data(), &kp), -EINVAL);
  EXPECT_EQ(elems[0], 4);  // set before the failure, and stays
  // The count keeps its earlier value of 1, because "4,x" failed at its second element.
  EXPECT_EQ(count, 1u);

  // Without a count variable the whole array is shown.
  arr.num = nullptr;
  std::string two = "-1,0x10";
  EXPECT_EQ(kp.ops->set(two.data(), &kp), 0);
  // Hex input is read back in decimal: 0x10 shows as 16.
  EXPECT_EQ(get(), "-1,16");
}

TEST_F(ParamArray, ThroughTheCommandLine) {
  cmdline line("mod.list=5,6");
  // A one-entry table is enough: the splitter hands the whole value "5,6" to the array's set.
  EXPECT_EQ(parse_args("Booting kernel", line.data(), &kp, 1, -1, -1, nullptr, nullptr), nullptr);
  EXPECT_EQ(elems[0], 5);
  EXPECT_EQ(elems[1], 6);
  EXPECT_EQ(count, 2u);
}

TEST(ParamArrayCharp, FreesItsElements) {
  char *names[3] = {};
  unsigned int n = 0;
  // Each element goes through charp's set, so each is an allocated copy.
  const kparam_array arr = {3, sizeof(char *), &n, &param_ops_charp, names};
  kernel_param kp = {"names", nullptr, &param_array_ops, 0644, -1, 0, {nullptr}};
  kp.arr = &arr;
  std::string v = "alpha,beta";
  EXPECT_EQ(kp.ops->set(v.data(), &kp), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_STREQ(names[0], "alpha");
  EXPECT_STREQ(names[1], "beta");
  destroy_params(&kp, 1);  // frees the copies: the port checks for leaks
}

// Array elements whose text fills a page are cut at the page.
TEST(ParamArrayCharp, OutputStaysInsideThePage) {
  char *names[8] = {};
  unsigned int n = 0;
  const kparam_array arr = {8, sizeof(char *), &n, &param_ops_charp, names};
  kernel_param kp = {"names", nullptr, &param_array_ops, 0644, -1, 0, {nullptr}};
  kp.arr = &arr;
  std::string piece(1000, 'z');
  std::string v = piece;
  // Eight 1000-character elements joined by seven commas make 8007 characters, more than a page
  // can hold.
  for (int i = 1; i < 8; i++) v += "," + piece;
  ASSERT_EQ(kp.ops->set(v.data(), &kp), 0);
  std::vector<char> page(PAGE_SIZE + 64, '#');
  int len = kp.ops->get(page.data(), &kp);
  // get stops at PAGE_SIZE - 1 characters plus a NUL, and the '#' bytes beyond the page stay
  // untouched.
  EXPECT_EQ(len, static_cast<int>(PAGE_SIZE) - 1);
  EXPECT_EQ(page[PAGE_SIZE - 1], '\0');
  for (size_t i = PAGE_SIZE; i < page.size(); i++) ASSERT_EQ(page[i], '#');
  destroy_params(&kp, 1);
}

// --- Parameters defined with the macros ---------------------------------------------------

#define MODULE_PARAM_PREFIX "testmod."
// With the "testmod." prefix these records are named testmod.debug_level, testmod.loud,
// testmod.firmware and testmod.ids. core_param adds no prefix. ids has mode 0 and counts into
// nr_ids.
int debug_level = 1;
bool verbose;
char fwname[16] = "fw.bin";
int ids[4];
unsigned int nr_ids;
int core_knob = 3;
module_param(debug_level, int, 0644);
module_param_named(loud, verbose, bool, 0444);
module_param_string(firmware, fwname, sizeof(fwname), 0644);
module_param_array(ids, int, &nr_ids, 0);
core_param(core_knob, core_knob, int, 0644);
#undef MODULE_PARAM_PREFIX

// The records land in the built-in table, which parse_args takes as it is.
// (Their order within one file is the compiler's.)
const kernel_param *builtin(const char *name) {
  // A linear scan of the whole built-in table. The first exact name match wins; otherwise the
  // result is null.
  for (const kernel_param *p = __start___param; p < __stop___param; p++)
    if (std::strcmp(p->name, name) == 0) return p;
  return nullptr;
}

TEST(ParamMacros, RecordsLandInTheBuiltInTable) {
  // The test's own records; the kernel's (panic and printk parameters)
  // share the table.
  int own = 0;
  for (const kernel_param *p = __start___param; p < __stop___param; p++)
    if (std::strncmp(p->name, "testmod.", 8) == 0 || std::strcmp(p->name, "core_knob") == 0) own++;
  // Exactly five records belong to this test: the four prefixed ones and core_knob.
  ASSERT_EQ(own, 5);
  const kernel_param *dl = builtin("testmod.debug_level");
  ASSERT_NE(dl, nullptr);
  EXPECT_EQ(dl->ops, &param_ops_int);
  EXPECT_EQ(dl->perm, 0644);
  EXPECT_EQ(dl->level, -1);
  EXPECT_EQ(dl->arg, &debug_level);
  ASSERT_NE(builtin("testmod.loud"), nullptr);
  EXPECT_EQ(builtin("testmod.loud")->perm, 0444);
  ASSERT_NE(builtin("testmod.firmware"), nullptr);
  EXPECT_EQ(builtin("testmod.firmware")->str->maxlen, sizeof(fwname));
  ASSERT_NE(builtin("testmod.ids"), nullptr);
  EXPECT_EQ(builtin("testmod.ids")->arr->max, 4u);
  EXPECT_EQ(builtin("testmod.ids")->perm, 0);
  ASSERT_NE(builtin("core_knob"), nullptr);

  // Traced: the dashed name reaches debug_level, and the bare "testmod.loud" sets the bool. Three
  // of at most four ids are stored, and hex 0x7 sets 7. parse_args stops at "--" and returns
  // "rest".
  cmdline line("testmod.debug-level=9 testmod.loud testmod.firmware=new.bin testmod.ids=1,2,3 core_knob=0x7 "
               "-- rest");
  char *ret =
      parse_args("Booting kernel", line.data(), __start___param, builtin_param_count(), -1, -1, nullptr, nullptr);
  EXPECT_EQ(rest_of(ret), "rest");
  EXPECT_EQ(debug_level, 9);
  EXPECT_TRUE(verbose);
  EXPECT_STREQ(fwname, "new.bin");
  EXPECT_EQ(nr_ids, 3u);
  EXPECT_EQ(ids[2], 3);
  EXPECT_EQ(core_knob, 7);
}

// --- Parameter files ------------------------------------------------------------------

struct file_case {
  const char *what;
  const param_ops *ops;
  const char *write;  // NULL: only read
  ssize_t store;      // the write's result
  const char *read;   // the file's text afterwards
};

// Writes and reads through the parameter-file operations: the written text
// goes to the type's set as it is; the read adds a counted newline.
TEST(ParamFiles, WriteAndRead) {
  static bool flag;
  static int number;
  static char text[8];
  static const kparam_string text_buf = {sizeof(text), text};
  static const param_ops no_get = {0, param_set_int, nullptr, nullptr};
  static const param_ops no_set = {0, nullptr, param_get_int, nullptr};
  const file_case cases[] = {
      {"bool Y newline", &param_ops_bool, "Y\n", 2, "Y\n"},
      {"bool bad", &param_ops_bool, "x\n", -EINVAL, "N\n"},
      {"bool enable-only clear", &param_ops_bool_enable_only, "0", -EROFS, "Y\n"},
      {"int newline", &param_ops_int, "12\n", 3, "12\n"},
      {"int blank", &param_ops_int, "12 ", -EINVAL, "0\n"},
      {"string keeps the newline", &param_ops_string, "ab\n", 3, "ab\n\n"},
      {"string too long", &param_ops_string, "12345678", -ENOSPC, "\n"},
      {"no get", &no_get, nullptr, 0, nullptr},
      {"no set", &no_set, "1", -EPERM, "0\n"},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.what);
    // flag starts true only for the enable-only case, so that writing "0" hits -EROFS. number and
    // text are cleared for every case.
    flag = c.ops == &param_ops_bool_enable_only;
    number = 0;
    text[0] = '\0';
    kernel_param kp = {"mod.p", nullptr, c.ops, 0644, -1, 0, {nullptr}};
    // A string parameter is reached through str; every other type here goes through arg.
    if (c.ops == &param_ops_string)
      kp.str = &text_buf;
    else if (c.ops == &param_ops_bool || c.ops == &param_ops_bool_enable_only)
      kp.arg = &flag;
    else
      kp.arg = &number;
    // The module attribute's name and mode, then its show and store, then the parameter it serves.
    param_attribute attr = {{{"p", 0644}, param_attr_show, param_attr_store}, &kp};

    std::vector<char> page(PAGE_SIZE);
    if (c.write != nullptr) {
      std::string w = c.write;  // a writable copy, as the file code hands over
      // On success store returns the byte count it was given, so "Y\n" gives 2 and "12\n" gives 3.
      // The string case stores "ab\n" as it is, and show then adds its own newline.
      EXPECT_EQ(attr.mattr.store(&attr.mattr, nullptr, w.data(), w.size()), c.store);
    }
    if (c.read == nullptr) {
      // Without a get operation, show fails with -EPERM.
      EXPECT_EQ(attr.mattr.show(&attr.mattr, nullptr, page.data()), -EPERM);
      continue;
    }
    ssize_t n = attr.mattr.show(&attr.mattr, nullptr, page.data());
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(page.data(), n), c.read);
  }
}

// Writing an unsafe parameter's file warns and taints as the command line
// does; a read of a value that fills the page stays inside it.
TEST(ParamFiles, UnsafeWriteAndAFullPage) {
  host::printk_clear();
  static int knob;
  kernel_param kp = {"mod.knob", nullptr, &param_ops_int, 0644, -1, KERNEL_PARAM_FL_UNSAFE, {&knob}};
  param_attribute attr = {{{"knob", 0644}, param_attr_show, param_attr_store}, &kp};
  std::string w = "5";
  // The result is the length of "5", and the unsafe flag produces the same warning and taint as on
  // the command line.
  EXPECT_EQ(param_attr_store(&attr.mattr, nullptr, w.data(), w.size()), 1);
  EXPECT_EQ(knob, 5);
  EXPECT_TRUE(host::printk_contains("Setting dangerous option mod.knob - tainting kernel\n"));
  EXPECT_TRUE(get_taint() & (1UL << TAINT_USER));

  static const param_ops filler = {
      0, nullptr,
      [](char *buf, const kernel_param *) {
        // The getter fills the page up to its last byte, which holds the NUL.
        std::memset(buf, 'f', PAGE_SIZE - 1);
        buf[PAGE_SIZE - 1] = '\0';
        return static_cast<int>(PAGE_SIZE - 1);
      },
      nullptr};
  kernel_param big = {"mod.big", nullptr, &filler, 0444, -1, 0, {nullptr}};
  param_attribute big_attr = {{{"big", 0444}, param_attr_show, nullptr}, &big};
  std::vector<char> page(PAGE_SIZE + 8, '#');
  // show returns PAGE_SIZE: its newline takes the place of the NUL at PAGE_SIZE - 1, and nothing
  // is written at PAGE_SIZE.
  EXPECT_EQ(param_attr_show(&big_attr.mattr, nullptr, page.data()), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(page[PAGE_SIZE - 1], '\n');
  EXPECT_EQ(page[PAGE_SIZE], '#');  // nothing beyond the page
}

// The built-in modules' version files.
TEST(ParamFiles, ModuleVersions) {
  // Listed in the order the version table holds them, and checked entry by entry against it.
  const std::pair<const char *, const char *> want[] = {
      {"cifs", "2.09"},   {"ubifs", "1"},    {"eeprom_93cx6", "1.0"}, {"sg", "3.5.36"},   {"libata", "3.00"},
      {"ubi", "1"},       {"uinput", "0.3"}, {"tda18271", "0.4"},     {"btusb", "0.8"},   {"btintel", "0.1"},
      {"btzzr", "0.1"},   {"btrtl", "0.1"},  {"tcp_cubic", "2.3"},    {"bluetooth", "2.22"}, {"hidp", "1.2"},
  };
  ASSERT_EQ(std::size(want), MODVER_COUNT);
  std::vector<char> page(PAGE_SIZE);
  for (unsigned i = 0; i < MODVER_COUNT; i++) {
    const module_version_attribute &v = __modver[i];
    EXPECT_STREQ(v.module_name, want[i].first);
    EXPECT_STREQ(v.mattr.attr.name, "version");
    EXPECT_EQ(v.mattr.attr.mode, 0444);
    EXPECT_EQ(v.mattr.store, nullptr);
    // show takes a non-const attribute pointer, while the table entry is const.
    ssize_t n = v.mattr.show(const_cast<module_attribute *>(&v.mattr), nullptr, page.data());
    EXPECT_EQ(std::string(page.data(), n), std::string(want[i].second) + "\n");
  }
}

// --- Random command lines -------------------------------------------------------------

// Random option strings never crash the splitter, never write outside the
// command line, and every word it reports lies inside it.  Fixed seed and
// iteration count.
TEST(ParseArgsProperty, RandomCommandLinesStayInsideTheBuffer) {
  constexpr int ITERATIONS = 3000;
  constexpr size_t GUARD = 16;
  // The quote appears twice to make quotes more common. sizeof - 1 below leaves out the
  // terminating NUL.
  static const char alphabet[] = "ab_-=\"\" \t\n0x1,.yYnN";
  // The fixed seed makes a failing iteration reproducible through the trace message.
  std::mt19937 rng(0x5eed27);

  int number = 0;
  bool flag = false;
  char *text = nullptr;
  char str[6] = "";
  const kparam_string kps = {sizeof(str), str};
  int arr_elems[3];
  unsigned int arr_count = 0;
  const kparam_array arr = {3, sizeof(int), &arr_count, &param_ops_int, arr_elems};
  // The names use the alphabet's letters, so random text can reach each entry: "a-b" matches a_b
  // too.
  kernel_param params[] = {
      {"a", nullptr, &param_ops_int, 0644, -1, 0, {&number}},
      {"b", nullptr, &param_ops_bool, 0644, -1, 0, {&flag}},
      {"a_b", nullptr, &param_ops_charp, 0644, -1, 0, {&text}},
      {"ba", nullptr, &param_ops_string, 0644, -1, 0, {nullptr}},
      {"ab", nullptr, &param_array_ops, 0644, -1, 0, {nullptr}},
  };
  // The aggregate only initializes arg, so the string and array entries get their pointers
  // afterwards.
  params[3].str = &kps;
  params[4].arr = &arr;

  for (int iter = 0; iter < ITERATIONS; iter++) {
    // Up to 47 picks; a pick may add up to four characters.
    size_t len = rng() % 48;
    std::string s;
    for (size_t i = 0; i < len; i++) {
      // Now and then a whole "--" or a parameter name, else a character.
      unsigned pick = rng() % 16;
      if (pick == 0)
        s += " -- ";
      else if (pick == 1)
        s += "a_b=";
      else
        s += alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    SCOPED_TRACE(testing::Message() << "iteration " << iter << " line [" << s << "]");

    // Guards on both sides; the sanitizer also watches the exact block.
    size_t n = s.size() + 1;
    char *block = static_cast<char *>(std::malloc(n + 2 * GUARD));
    std::memset(block, 0xa5, GUARD);
    std::memcpy(block + GUARD, s.c_str(), n);
    std::memset(block + GUARD + n, 0x5a, GUARD);
    char *line = block + GUARD;

    struct checker {
      const char *lo, *hi;
      bool ok = true;
    } chk{line, line + n};
    // Each word, its value and the name's terminating NUL must lie inside [lo, hi). Returning 0
    // keeps unknown words from being errors.
    auto unknown = [](char *param, char *val, const char *, void *arg) {
      auto *c = static_cast<checker *>(arg);
      if (param < c->lo || param >= c->hi) c->ok = false;
      if (val != nullptr && (val < c->lo || val >= c->hi)) c->ok = false;
      if (param + std::strlen(param) >= c->hi) c->ok = false;
      return 0;
    };
    char *ret = parse_args("fuzz", line, params, 5, -1, -1, &chk, unknown);

    EXPECT_TRUE(chk.ok);
    // A rest pointer, when there is one, must point into the line.
    if (ret != nullptr && !IS_ERR(ret)) {
      EXPECT_GE(ret, line);
      EXPECT_LT(ret, line + n);
    }
    for (size_t i = 0; i < GUARD; i++) {
      ASSERT_EQ(static_cast<unsigned char>(block[i]), 0xa5);
      ASSERT_EQ(static_cast<unsigned char>(block[GUARD + n + i]), 0x5a);
    }
    // The charp value points at a copy, never into the line.
    if (text != nullptr) EXPECT_TRUE(text < line || text >= line + n);
    std::free(block);
  }
  // Frees the last copy kept across iterations, and clears the many messages the random lines
  // produced.
  param_free_charp(&text);
  host::printk_clear();
}

}  // namespace
