// Firmware calls: the request block every wrapper builds, read back by a
// fake firmware as raw little-endian 64-bit words at the offsets of the
// firmware's interface, and the results each wrapper derives from the
// block the firmware answers.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include <mips/cfe.h>

namespace {

using namespace varnu;

// The registered handle sits in the low 32 bits, so the dispatcher is expected to pass it to the
// fake firmware unchanged.
constexpr long HANDLE = 0x1234;

// The firmware's side: the block as bytes.
struct fw_call {
  long handle;
  // The 120-byte block as it was sent: header words at offsets 0, 8, 16, 24 and 32 (function code,
  // status, handle, flags, parameter size) and parameter words from 40 through 112.
  uint8_t bytes[120];
  // Reads the 8 bytes at `off` through memcpy, so there is no alignment requirement; on a
  // little-endian host this gives the firmware's word.
  uint64_t word(unsigned off) const {
    uint64_t v;
    memcpy(&v, bytes + off, 8);
    return v;
  }
};

// Every block dispatched since the last clear, in call order; SetUp and each table case empty it.
std::vector<fw_call> calls;
// Words the firmware writes into the block before returning.
std::map<unsigned, uint64_t> answer;
// Bytes the firmware writes through the value-buffer pointer (getenv).
std::string env_value;
// When set, the fake also stores `env_value` through the buffer pointer at offset 64, as a getenv
// answer would.
bool env_write = false;

// The block is copied before the answer is applied, so `calls` holds the request exactly as the
// wrapper built it.
int fake_firmware(long handle, cfe_request_block *b) {
  fw_call c;
  c.handle = handle;
  memcpy(c.bytes, b, 120);
  calls.push_back(c);
  auto *raw = reinterpret_cast<uint8_t *>(b);
  // Each reply word is written over the block after the request was recorded, so a reply may
  // replace any word, the status at offset 8 included, without changing what the test sees as
  // sent.
  for (const auto &a : answer) memcpy(raw + a.first, &a.second, 8);
  if (env_write) {
    char *dst = reinterpret_cast<char *>(static_cast<uintptr_t>(c.word(64)));
    // At most the length at offset 72 minus one bytes, leaving room for the terminator: with a
    // 16-byte buffer, 15 characters of the value arrive.
    size_t n = std::min<size_t>(env_value.size(), c.word(72) - 1);
    memcpy(dst, env_value.data(), n);
    dst[n] = 0;
  }
  return 77;  // means nothing: results are in the block
}

class CfeApi : public testing::Test {
 protected:
  // Resets all shared fake state and registers the fake as the entry point, so every test starts
  // with no calls, no answer and no getenv write.
  void SetUp() override {
    calls.clear();
    answer.clear();
    env_write = false;
    cfe_init(HANDLE, reinterpret_cast<uintptr_t>(&fake_firmware));
  }
  // A zero entry point puts the wrappers back into the no-firmware state that
  // NothingHappensWithoutAnEntryPoint checks.
  void TearDown() override { cfe_init(0, 0); }
};

// Truncates a pointer to 32 bits and sign-extends it, which is how pointer fields are expected in
// the block: 0x80001234 becomes 0xffffffff80001234, while 0x7ffff000 stays the same.
uint64_t sx(const void *p) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(p))));
}
// Sign-extends an int to a 64-bit word: -3 becomes 0xfffffffffffffffd.
uint64_t sx(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// One wrapper call: what it must send and what it must return for a given
// answer.
struct wrapper_case {
  const char *name;
  std::function<long long()> call;
  // The header words expected at offsets 0, 16, 24 and 32.
  uint64_t fcode, handle, flags, psize;
  // Only the non-zero parameter words need naming; any offset not listed must be zero.
  std::map<unsigned, uint64_t> params;  // offset (40 and up) -> word
  std::map<unsigned, uint64_t> reply;   // the firmware's answer
  // What the wrapper must return once `reply` is installed as the answer.
  long long result;
};

// Buffers with static storage give fixed addresses that the cases can expect in pointer fields;
// "uart0" has length 5, as its cases expect at offset 56.
char name_buf[] = "uart0";
char env_name[] = "BOOT_FLAGS";
char env_val[] = "quiet";
unsigned char data_buf[16];
cfe_fwinfo fwinfo;
uint64_t mem_start, mem_len, mem_type;
int ioctl_retlen;
void start_fn() {}

std::vector<wrapper_case> wrapper_cases() {
  // A status of -5 stored as a 64-bit word; the error cases expect -5 back, so the wrapper passes
  // the status through unchanged.
  const uint64_t ok = 0, bad = static_cast<uint64_t>(-5);
  return {
      {"getfwinfo", [] { return cfe_getfwinfo(&fwinfo); }, 0, 0, 0, 80, {},
       {{8, ok}, {40, 0x10203}, {48, 256 << 20}, {56, 7}, {64, 0x55}, {72, 0x80001000}, {80, 0x1000}, {88, 4096}}, 0},
      {"getfwinfo error", [] { return cfe_getfwinfo(&fwinfo); }, 0, 0, 0, 80, {}, {{8, bad}}, -5},
      {"exit cold", [] { return cfe_exit(0, 1); }, 1, 0, 0, 8, {{40, 1}}, {{8, ok}}, 0},
      {"exit warm 5", [] { return cfe_exit(5, -3); }, 1, 0, 1, 8, {{40, sx(-3)}}, {{8, ok}}, 0},
      {"cpu start", [] { return cfe_cpu_start(1, start_fn, -16, 0x1000, 7); }, 3, 0, 0, 48,
       {{40, 1}, {48, 1}, {56, sx(reinterpret_cast<const void *>(&start_fn))}, {64, 0x1000}, {72, sx(-16)}, {80, 7}},
       {{8, ok}}, 0},
      {"cpu stop", [] { return cfe_cpu_stop(1); }, 3, 0, 0, 48, {{40, 1}, {48, 0}}, {{8, bad}}, -5},
      {"getticks", [] { return cfe_getticks(); }, 4, 0, 0, 8, {{40, 0}}, {{8, ok}, {40, 0x123456789ULL}},
       0x123456789LL},
      {"enummem", [] { return cfe_enummem(2, 3, &mem_start, &mem_len, &mem_type); }, 5, 0, 3, 32, {{40, 2}},
       {{8, ok}, {48, 1}, {56, 0x20000000}, {64, 0x10000000}}, 0},
      {"enummem error", [] { return cfe_enummem(9, 0, &mem_start, &mem_len, &mem_type); }, 5, 0, 0, 32, {{40, 9}},
       {{8, bad}}, -5},
      {"flushcache", [] { return cfe_flushcache(6); }, 6, 0, 6, 0, {}, {{8, ok}}, 0},
      {"getstdhandle", [] { return cfe_getstdhandle(0); }, 9, 0, 0, 0, {}, {{8, ok}, {16, 3}}, 3},
      {"getstdhandle error", [] { return cfe_getstdhandle(0); }, 9, 0, 0, 0, {}, {{8, bad}, {16, 3}}, -5},
      {"open", [] { return cfe_open(name_buf); }, 11, 0, 0, 40, {{40, 0}, {48, sx(name_buf)}, {56, 5}},
       {{8, ok}, {16, 9}}, 9},
      {"inpstat", [] { return cfe_inpstat(4); }, 12, 4, 0, 8, {{40, 0}}, {{8, ok}, {40, 1}}, 1},
      {"readblk", [] { return cfe_readblk(4, 0x123456789LL, data_buf, 16); }, 13, 4, 0, 40,
       {{40, 0x123456789ULL}, {48, sx(data_buf)}, {56, 16}}, {{8, ok}, {64, 12}}, 12},
      {"read at 0", [] { return cfe_read(4, data_buf, 16); }, 13, 4, 0, 40, {{40, 0}, {48, sx(data_buf)}, {56, 16}},
       {{8, bad}, {64, 12}}, -5},
      {"writeblk", [] { return cfe_writeblk(-1, -2, data_buf, 3); }, 14, sx(-1), 0, 40,
       {{40, sx(-2)}, {48, sx(data_buf)}, {56, 3}}, {{8, ok}, {64, 3}}, 3},
      {"write a kernel address",
       [] { return cfe_write(1, reinterpret_cast<const unsigned char *>(uintptr_t{0x80001234}), 5); }, 14, 1, 0, 40,
       {{40, 0}, {48, 0xffffffff80001234ULL}, {56, 5}}, {{8, ok}, {64, 5}}, 5},
      {"ioctl", [] { return cfe_ioctl(4, 0x8000aa55, data_buf, 8, &ioctl_retlen, 0x100000000ULL); }, 15, 4, 0, 40,
       {{40, 0x100000000ULL}, {48, sx(data_buf)}, {56, 8}, {72, 0x8000aa55}}, {{8, ok}, {64, 6}}, 0},
      {"close", [] { return cfe_close(4); }, 16, 4, 0, 0, {}, {{8, bad}}, -5},
      {"getdevinfo", [] { return cfe_getdevinfo(name_buf); }, 17, 0, 0, 40, {{48, sx(name_buf)}, {56, 5}},
       {{8, ok}, {72, 0x30}}, 0x30},
      {"setenv", [] { return cfe_setenv(env_name, env_val); }, 23, 0, 0, 40,
       {{40, 0}, {48, sx(env_name)}, {56, 10}, {64, sx(env_val)}, {72, 5}}, {{8, ok}}, 0},
      {"enumenv", [] { return cfe_enumenv(3, name_buf, 6, reinterpret_cast<char *>(data_buf), 16); }, CFE_CMD_ENV_ENUM,
       0, 0, 40, {{40, 3}, {48, sx(name_buf)}, {56, 6}, {64, sx(data_buf)}, {72, 16}}, {{8, bad}}, -5},
  };
}

TEST_F(CfeApi, EveryWrapperBuildsItsRequestBlock) {
  for (const wrapper_case &c : wrapper_cases()) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // The answer must be in place before the call, because the wrapper reads its result from the
    // block as soon as the fake returns.
    answer = c.reply;
    EXPECT_EQ(c.call(), c.result);
    // Each wrapper must make exactly one firmware call.
    ASSERT_EQ(calls.size(), 1u);
    const fw_call &f = calls[0];
    EXPECT_EQ(f.handle, HANDLE);  // the low word of the registered handle
    EXPECT_EQ(f.word(0), c.fcode);
    EXPECT_EQ(f.word(8), 0u) << "status is preset 0";
    EXPECT_EQ(f.word(16), c.handle);
    EXPECT_EQ(f.word(24), c.flags);
    EXPECT_EQ(f.word(32), c.psize);
    // Parameter words the case names have their values; every other
    // parameter word is zero.
    for (unsigned off = 40; off < 120; off += 8) {
      auto it = c.params.find(off);
      // A parameter word the case does not name must be zero, so leftover bytes in the block would
      // fail here.
      EXPECT_EQ(f.word(off), it == c.params.end() ? 0 : it->second) << "offset " << off;
    }
  }
}

TEST_F(CfeApi, ResultsAreCopiedOut) {
  // The reply words at 40 through 88 are expected to land in the info fields in declaration order,
  // version through boot-area size.
  answer = {{8, 0}, {40, 0x10203}, {48, 256 << 20}, {56, 7}, {64, 0x55}, {72, 0x80001000}, {80, 0x1000}, {88, 4096}};
  ASSERT_EQ(cfe_getfwinfo(&fwinfo), 0);
  EXPECT_EQ(fwinfo.fwi_version, 0x10203);
  EXPECT_EQ(fwinfo.fwi_totalmem, 256 << 20);
  EXPECT_EQ(fwinfo.fwi_flags, 7);
  EXPECT_EQ(fwinfo.fwi_boardid, 0x55);
  EXPECT_EQ(fwinfo.fwi_bootarea_va, 0x80001000);
  EXPECT_EQ(fwinfo.fwi_bootarea_pa, 0x1000);
  EXPECT_EQ(fwinfo.fwi_bootarea_size, 4096);

  // For enummem, offset 48 carries the type, 56 the start and 64 the length.
  answer = {{8, 0}, {48, 1}, {56, 0x20000000}, {64, 0x10000000}};
  mem_start = mem_len = mem_type = 0;
  ASSERT_EQ(cfe_enummem(0, 0, &mem_start, &mem_len, &mem_type), 0);
  EXPECT_EQ(mem_start, 0x20000000u);
  EXPECT_EQ(mem_len, 0x10000000u);
  EXPECT_EQ(mem_type, 1u);

  // A failed enumeration leaves the outputs alone.
  answer = {{8, static_cast<uint64_t>(-1)}, {56, 1}};
  // The status is -1, and the start word at 56 is ignored, so mem_start keeps the 0x20000000 from
  // the successful call.
  EXPECT_EQ(cfe_enummem(1, 0, &mem_start, &mem_len, &mem_type), -1);
  EXPECT_EQ(mem_start, 0x20000000u);

  // ioctl reports its returned length through offset 64.
  answer = {{8, 0}, {64, 6}};
  ioctl_retlen = -1;
  EXPECT_EQ(cfe_ioctl(1, 2, data_buf, 8, &ioctl_retlen, 0), 0);
  EXPECT_EQ(ioctl_retlen, 6);
  EXPECT_EQ(cfe_ioctl(1, 2, data_buf, 8, nullptr, 0), 0);  // no out pointer: nothing stored
}

TEST_F(CfeApi, GetenvReadsTheValueAndPresetsAnEmptyString) {
  char buf[16];
  env_write = true;
  env_value = "a-long-value-cut-by-the-firmware";
  EXPECT_EQ(cfe_getenv("BOOT_FLAGS", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "a-long-value-cu");  // the firmware's limit: length - 1
  const fw_call &f = calls.back();
  EXPECT_EQ(f.word(0), 22u);
  // Parameter size 40, offset 40 is zero, and the name is sent by pointer at 48 with its length at
  // 56.
  EXPECT_EQ(f.word(32), 40u);
  EXPECT_EQ(f.word(40), 0u);
  EXPECT_EQ(f.word(56), 10u);  // strlen("BOOT_FLAGS"), zero-extended
  EXPECT_EQ(f.word(64), sx(buf));
  EXPECT_EQ(f.word(72), 16u);
  // The name is passed by address, so following the pointer at offset 48 must give the caller's
  // string.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(static_cast<uintptr_t>(f.word(48)))), "BOOT_FLAGS");

  // A variable the firmware does not have: its negative status, and the
  // buffer holds the empty string although the firmware wrote nothing.
  env_write = false;
  // No getenv write this time: the buffer changes only if the wrapper itself empties it.
  answer = {{8, static_cast<uint64_t>(-6)}};
  strcpy(buf, "stale");
  EXPECT_EQ(cfe_getenv("NOPE", buf, sizeof(buf)), -6);
  EXPECT_STREQ(buf, "");
}

TEST_F(CfeApi, EnumerationNeverSendsTheSetCode) {
  char n[8], v[8];
  // calls[0] is the enumeration, whose code must differ from the set code 23 that calls[1]
  // carries.
  cfe_enumenv(0, n, sizeof(n), v, sizeof(v));
  cfe_setenv("A", "B");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].word(0), calls[1].word(0));
  EXPECT_EQ(calls[1].word(0), 23u);
}

TEST_F(CfeApi, NothingHappensWithoutAnEntryPoint) {
  // A zero entry point with a valid handle: dispatch returns -1 and no call reaches the fake.
  cfe_init(HANDLE, 0);
  cfe_request_block b{};
  EXPECT_EQ(cfe_iocb_dispatch(&b), -1);
  for (const wrapper_case &c : wrapper_cases()) {
    SCOPED_TRACE(c.name);
    // Every wrapper gives 0 here, the error cases too, because no status is read back.
    EXPECT_EQ(c.call(), 0);
  }
  mem_start = 0x5a;
  cfe_enummem(0, 0, &mem_start, &mem_len, &mem_type);
  EXPECT_EQ(mem_start, 0x5au);
  ioctl_retlen = 0x5a;
  cfe_ioctl(1, 2, data_buf, 8, &ioctl_retlen, 0);
  EXPECT_EQ(ioctl_retlen, 0x5a);
  EXPECT_TRUE(calls.empty());
}

TEST_F(CfeApi, DispatchPassesTheLowWordOfTheHandleAndReturnsTheEntrysValue) {
  // The handle has high bits set; the fake must see only the low 32 bits, 0x42.
  cfe_init(0xabcdef0100000042ULL, reinterpret_cast<uintptr_t>(&fake_firmware));
  cfe_request_block b{};
  b.fcode = 99;
  // 77 is the fake's own return value, passed straight through by dispatch.
  EXPECT_EQ(cfe_iocb_dispatch(&b), 77);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handle, 0x42);
  EXPECT_EQ(calls[0].word(0), 99u);
}

TEST(CfePtrField, KernelAddressesAreSignExtended) {
  // Addresses with bit 31 set gain all-ones upper bits, lower addresses are unchanged, and null
  // stays 0.
  EXPECT_EQ(cfe_ptr_field(reinterpret_cast<const void *>(uintptr_t{0x80001234})), 0xffffffff80001234ULL);
  EXPECT_EQ(cfe_ptr_field(reinterpret_cast<const void *>(uintptr_t{0x9fc00500})), 0xffffffff9fc00500ULL);
  EXPECT_EQ(cfe_ptr_field(reinterpret_cast<const void *>(uintptr_t{0x7ffff000})), 0x7ffff000ULL);
  EXPECT_EQ(cfe_ptr_field(nullptr), 0u);
}

}  // namespace
