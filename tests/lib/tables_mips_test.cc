// The library's case tables on the target processor: runs the MIPS build
// of the tables (tables_mips_prog.cc) under qemu-mipsel and expects every
// entry to pass.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "host/test.h"

namespace {

TEST(TablesOnMips, EveryEntryPasses) {
#ifndef TABLES_PROG
  GTEST_SKIP() << "mipsel cross compiler or qemu-mipsel not found";
#else
  std::string cmd = std::string(QEMU_MIPSEL) + " " + TABLES_PROG + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), p)) output += buf;
  int status = pclose(p);
  EXPECT_EQ(status, 0) << output;
  int passed = -1, failed = -1;
  size_t at = output.find("tables: ");
  ASSERT_NE(at, std::string::npos) << output;
  ASSERT_EQ(std::sscanf(output.c_str() + at, "tables: %d passed, %d failed", &passed, &failed), 2) << output;
  EXPECT_EQ(failed, 0) << output;
  EXPECT_GT(passed, 300) << output;
  std::printf("%s", output.c_str());
#endif
}

}  // namespace
