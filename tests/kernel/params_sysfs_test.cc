// /sys/module on the host: the module directories of built-in parameters
// and versions, reading and writing parameter files through sysfs, and
// parameters without a mode staying hidden.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include "fs/sysfs/sysfs_fixture.h"

#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kernfs.h>
#include <varnu/moduleparam.h>

namespace varnu {
// Called from TearDown after every test, as the counterpart of the param_sysfs_init that each
// SetUp runs.
void param_sysfs_reset_for_test();
}

// Parameters of a built-in module "ptest", defined as a subsystem would.
#define MODULE_PARAM_PREFIX "ptest."
// With the prefix above, these become parameters of the built-in module "ptest". Their files are
// named after the part after the prefix. hidden has mode 0, so it gets no file. read_only is
// exposed under the name "ro" at mode 0444.
static int visible = 5;
static bool flag = false;
static int hidden = 1;
static int read_only = 3;
module_param(visible, int, 0644);
module_param(flag, bool, 0644);
module_param(hidden, int, 0);
module_param_named(ro, read_only, int, 0444);
#undef MODULE_PARAM_PREFIX
// A core parameter: under "kernel".
static unsigned core_knob = 9;
// core_param takes no module prefix, so the file appears under module/kernel/parameters with the
// name given here.
core_param(ptest_core_knob, core_knob, uint, 0600);

namespace {

using namespace varnu;
using varnu::test::open_file;
using varnu::test::sysfs_env;

// A user-space address: read and write stage their data here because kernfs_fop_read and
// kernfs_fop_write take user pointers.
constexpr u32 UBUF = 0x100000;

class ModuleSysfs : public ::testing::Test {
 protected:
  sysfs_env env;
  host::user_space us;
  std::unique_ptr<host::user_thread_scope> scope;

  void SetUp() override {
    // Four pages are mapped, and the thread scope is set up before param_sysfs_init, so every test
    // starts with the buffer reachable and the module directories built.
    us.map(UBUF, 4 * 4096);
    scope = std::make_unique<host::user_thread_scope>(us);
    ASSERT_EQ(param_sysfs_init(), 0);
  }
  void TearDown() override { param_sysfs_reset_for_test(); }

  // Every outcome is folded into one string ("no file", "error N" or the text), so a case compares
  // a single value. At most 4096 bytes are read, from offset 0.
  std::string read(const char *path) {
    kernfs_node *kn = sysfs_env::at(path);
    if (!kn) return "no file";
    open_file of(kn, FMODE_READ);
    if (of.err) return "error " + std::to_string(of.err);
    loff_t pos = 0;
    ssize_t r = kernfs_fop_read(&of.f, reinterpret_cast<char *>(UBUF), 4096, &pos);
    if (r < 0) return "error " + std::to_string(r);
    std::string s(static_cast<size_t>(r), '\0');
    us.peek(UBUF, s.data(), s.size());
    return s;
  }
  // The result is -9999 for a missing path, a value no errno takes. Otherwise it is an open error
  // or kernfs_fop_write's result, which is the byte count on success.
  ssize_t write(const char *path, const std::string &data) {
    kernfs_node *kn = sysfs_env::at(path);
    if (!kn) return -9999;
    open_file of(kn, FMODE_WRITE);
    if (of.err) return of.err;
    us.poke(UBUF, data.data(), data.size());
    loff_t pos = 0;
    return kernfs_fop_write(&of.f, reinterpret_cast<const char *>(UBUF), data.size(), &pos);
  }
};

TEST_F(ModuleSysfs, BuiltInParametersAreFilesOfTheirModule) {
  kernfs_node *params = sysfs_env::at("module/ptest/parameters");
  ASSERT_NE(params, nullptr);
  auto names = sysfs_env::children(params);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"flag", "ro", "visible"})) << "a parameter of mode 0 has no file";
  EXPECT_EQ(sysfs_env::at("module/ptest/parameters/visible")->mode & 0777, 0644);
  EXPECT_EQ(sysfs_env::at("module/ptest/parameters/ro")->mode & 0777, 0444);

  // The cases run in order and build on one another. visible is 7 before the bad write, which then
  // leaves it unchanged. A successful write returns the number of bytes given, so "0" yields 1.
  struct {
    const char *path;
    const char *text;  // none: only read
    ssize_t result;
    const char *after;
  } cases[] = {
      {"module/ptest/parameters/visible", nullptr, 0, "5\n"},
      {"module/ptest/parameters/visible", "7\n", 2, "7\n"},
      {"module/ptest/parameters/visible", "x", -EINVAL, "7\n"},
      {"module/ptest/parameters/flag", "Y\n", 2, "Y\n"},
      {"module/ptest/parameters/flag", "0", 1, "N\n"},
      {"module/ptest/parameters/ro", "4", -EACCES, "3\n"},  // no write operation
      {"module/kernel/parameters/ptest_core_knob", "12", 2, "12\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " <- " + (c.text ? c.text : "(read)"));
    if (c.text) EXPECT_EQ(write(c.path, c.text), c.result);
    EXPECT_EQ(read(c.path), c.after);
  }
  // The writes reached the C variables themselves. hidden (no file) and read_only (no write
  // operation) kept their initial values.
  EXPECT_EQ(visible, 7);
  EXPECT_FALSE(flag);
  EXPECT_EQ(core_knob, 12u);
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(read_only, 3);
}

TEST_F(ModuleSysfs, BuiltInModulesShowTheirVersions) {
  EXPECT_EQ(read("module/cifs/version"), "2.09\n");
  EXPECT_EQ(read("module/hidp/version"), "1.2\n");
  EXPECT_EQ(sysfs_env::at("module/cifs/version")->mode & 0777, 0444);
  // A module with parameters and no version has none.
  EXPECT_EQ(sysfs_env::at("module/ptest/version"), nullptr);
  // param_sysfs_init in SetUp leaves this flag at 1.
  EXPECT_EQ(module_sysfs_initialized, 1);
}

}  // namespace
