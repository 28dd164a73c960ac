// The test device's file feed: the files are listed by index and copied
// into guest physical memory, and a copy that cannot be done in full
// writes nothing.
#include "harness.h"

#include <cstring>

namespace boardsim::test {
namespace {

constexpr uint32_t kDev = TestDevice::kBase;
enum : uint32_t {
  FILE_MAGIC = 0x40, FILE_COUNT = 0x44, FILE_INDEX = 0x48, FILE_SIZE = 0x4C, FILE_MODE = 0x50,
  FILE_NAMELEN = 0x54, COPY_ADDR = 0x58, COPY_OFFSET = 0x5C, COPY_LEN = 0x60, COPY_CTRL = 0x64,
};

struct Feed {
  Machine m;
  static Config config() {
    Config cfg = testConfig();
    cfg.ramMB = 64;
    cfg.testDevice = true;
    TestFile a{"/init", {}, 0755};
    for (unsigned i = 0; i < 10000; ++i) a.data.push_back(uint8_t(i * 7 + (i >> 8)));
    cfg.testFiles.push_back(a);
    cfg.testFiles.push_back(TestFile{"/etc/motd", {'h', 'i', '\n'}, 0640});
    cfg.testFiles.push_back(TestFile{"/empty", {}, 0600});
    return cfg;
  }
  Feed() : m(config()) {}
  uint32_t rd(uint32_t off) {
    uint32_t v = 0;
    EXPECT_TRUE(m.busRead(kDev + off, 4, v));
    return v;
  }
  void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(m.busWrite(kDev + off, 4, v)); }
  uint32_t copy(uint32_t index, uint32_t what, uint32_t pa, uint32_t offset, uint32_t len) {
    wr(FILE_INDEX, index);
    wr(COPY_ADDR, pa);
    wr(COPY_OFFSET, offset);
    wr(COPY_LEN, len);
    wr(COPY_CTRL, what);
    return rd(COPY_CTRL);
  }
};

TEST(TestFileFeed, ListsNamesSizesAndModes) {
  Feed f;
  EXPECT_EQ(f.rd(FILE_MAGIC), 0x454C4946u);
  EXPECT_EQ(f.rd(FILE_COUNT), 3u);
  const struct {
    uint32_t size, mode, namelen;
  } want[] = {{10000, 0755, 5}, {3, 0640, 9}, {0, 0600, 6}};
  for (uint32_t i = 0; i < 3; ++i) {
    f.wr(FILE_INDEX, i);
    EXPECT_EQ(f.rd(FILE_INDEX), i);
    EXPECT_EQ(f.rd(FILE_SIZE), want[i].size) << i;
    EXPECT_EQ(f.rd(FILE_MODE), want[i].mode) << i;
    EXPECT_EQ(f.rd(FILE_NAMELEN), want[i].namelen) << i;
  }
  // An index past the end selects nothing.
  f.wr(FILE_INDEX, 3);
  EXPECT_EQ(f.rd(FILE_SIZE), 0u);
  EXPECT_EQ(f.rd(FILE_MODE), 0u);
  EXPECT_EQ(f.rd(FILE_NAMELEN), 0u);
  // Without feed files the device still answers, with none to list.
  Config cfg = testConfig();
  cfg.testDevice = true;
  Machine empty(cfg);
  uint32_t v = 1;
  EXPECT_TRUE(empty.busRead(kDev + FILE_MAGIC, 4, v));
  EXPECT_EQ(v, 0x454C4946u);
  EXPECT_TRUE(empty.busRead(kDev + FILE_COUNT, 4, v));
  EXPECT_EQ(v, 0u);
}

TEST(TestFileFeed, CopiesContentsAndNamesIntoRam) {
  Feed f;
  const std::vector<uint8_t>& data = f.m.cfg.testFiles[0].data;
  // The whole file across page boundaries at an unaligned address, then a
  // piece from an offset, in upper and aliased RAM alike.
  EXPECT_EQ(f.copy(0, 1, 0x00123456, 0, 10000), 0u);
  EXPECT_EQ(memcmp(f.m.ramPtr(0x00123456), data.data(), 0x1000 - 0x456), 0);
  std::vector<uint8_t> back(10000);
  EXPECT_TRUE(f.m.dmaRead(0x00123456, back.data(), 10000));
  EXPECT_EQ(back, data);
  EXPECT_EQ(f.copy(0, 1, 0x00200000, 4000, 17), 0u);
  EXPECT_EQ(memcmp(f.m.ramPtr(0x00200000), data.data() + 4000, 17), 0);
  // The guest path, without a terminating NUL.
  memset(f.m.ramPtr(0x00300000), 0xEE, 16);
  EXPECT_EQ(f.copy(1, 2, 0x00300000, 0, 9), 0u);
  EXPECT_EQ(memcmp(f.m.ramPtr(0x00300000), "/etc/motd\xEE", 10), 0);
  EXPECT_EQ(f.copy(1, 2, 0x00300000, 5, 4), 0u);
  EXPECT_EQ(memcmp(f.m.ramPtr(0x00300000), "motd/motd\xEE", 10), 0);
  // Nothing to copy is a finished copy, for the empty file too.
  EXPECT_EQ(f.copy(2, 1, 0x00300000, 0, 0), 0u);
  // The registers keep their values for the next copy.
  EXPECT_EQ(f.rd(COPY_ADDR), 0x00300000u);
  EXPECT_EQ(f.rd(COPY_OFFSET), 0u);
  EXPECT_EQ(f.rd(COPY_LEN), 0u);
}

TEST(TestFileFeed, RefusedCopiesWriteNothing) {
  Feed f;
  const struct {
    const char* what;
    uint32_t index, ctrl, pa, offset, len;
  } cases[] = {
      {"past the end of the contents", 0, 1, 0x00100000, 9999, 2},
      {"offset past the end", 1, 1, 0x00100000, 4, 0},
      {"past the end of the name", 1, 2, 0x00100000, 0, 10},
      {"no file selected", 3, 1, 0x00100000, 0, 1},
      {"unknown copy command", 0, 3, 0x00100000, 0, 1},
      {"ends in the register space", 0, 1, 0x0FFFFFF0, 0, 0x20},
      {"register space", 0, 1, 0x10400000, 0, 4},
      {"wraps around the address space", 0, 1, 0xFFFFFFF0, 0, 0x20},
  };
  for (const auto& c : cases) {
    memset(f.m.ramPtr(0x00100000), 0x5A, 64);
    memset(f.m.ramPtr(0x0FFFFFF0), 0x5A, 16);
    EXPECT_EQ(f.copy(c.index, c.ctrl, c.pa, c.offset, c.len), 1u) << c.what;
    bool untouched = true;
    for (unsigned i = 0; i < 64; ++i) untouched = untouched && f.m.ramPtr(0x00100000)[i] == 0x5A;
    for (unsigned i = 0; i < 16; ++i) untouched = untouched && f.m.ramPtr(0x0FFFFFF0)[i] == 0x5A;
    EXPECT_TRUE(untouched) << c.what;
  }
  // A good copy clears the refusal.
  EXPECT_EQ(f.copy(1, 1, 0x00100000, 0, 3), 0u);
  EXPECT_EQ(memcmp(f.m.ramPtr(0x00100000), "hi\n", 3), 0);
}

}  // namespace
}  // namespace boardsim::test
