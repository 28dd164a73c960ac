// The machine around the processor: firmware calls, RAM and its aliases,
// XKS01, bus errors, loop fast-forwarding, run endings, the log dump.
#include "harness.h"

namespace boardsim::test {
namespace {

// Writes a firmware request block at kseg0 address `blk` and calls the
// firmware on thread 0 as the kernel's wrappers do.
struct Firmware {
  Machine m;
  CaptureIo io;
  // The request block, the name and the result buffer each sit on their own 4 KiB page in kseg0.
  static constexpr uint32_t kBlk = 0x80200000, kName = 0x80201000, kBuf = 0x80202000;
  explicit Firmware(Config cfg = testConfig()) : m(cfg) { m.setHostIo(&io); }
  void put(uint32_t off, uint64_t v) { m.writeVirt(m.cpu[0], kBlk + off, &v, 8); }
  uint64_t get(uint32_t off) {
    uint64_t v = 0;
    m.readVirt(m.cpu[0], kBlk + off, &v, 8);
    return v;
  }
  // A 32-bit kseg0 address is widened the way a 64-bit pointer field expects it, e.g. 0x80202000
  // becomes 0xFFFFFFFF80202000.
  static uint64_t ptr(uint32_t p) { return uint64_t(int64_t(int32_t(p))); }  // sign-extended
  int64_t call(uint32_t code, std::initializer_list<std::pair<uint32_t, uint64_t>> fields) {
    // The first 15 doublewords are cleared so that fields left by an earlier call cannot leak into
    // this one; the result is then read back from offset 8.
    for (uint32_t off = 0; off < 120; off += 8) put(off, 0);
    put(0, code);
    for (auto& f : fields) put(f.first, f.second);
    m.cpu[0].r[4] = 1;
    m.cpu[0].r[5] = kBlk;
    m.firmwareCall(m.cpu[0]);
    return int64_t(get(8));
  }
  int64_t getenv(const std::string& name, uint32_t len) {
    m.writeVirt(m.cpu[0], kName, name.c_str(), name.size() + 1);
    uint8_t nul = 0;
    m.writeVirt(m.cpu[0], kBuf, &nul, 1);
    // The NUL written into the buffer beforehand makes a call that writes nothing read back as the
    // empty string.
    return call(22, {{32, 40}, {48, ptr(kName)}, {56, name.size()}, {64, ptr(kBuf)}, {72, len}});
  }
  std::string buf() {
    // Reading at most 255 bytes into a zeroed 256-byte array keeps the result NUL-terminated.
    char b[256] = {};
    m.readVirt(m.cpu[0], kBuf, b, 255);
    return b;
  }
};

TEST(Firmware, GetenvWritesAtMostLengthMinusOneAndANul) {
  Config cfg = testConfig();
  cfg.env = {{"BOOT_FLAGS", "console=ttyS0,115200"}, {"EMPTY", ""}};
  Firmware f(cfg);
  EXPECT_EQ(f.getenv("BOOT_FLAGS", 4096), 0);
  EXPECT_EQ(f.buf(), "console=ttyS0,115200");
  EXPECT_EQ(f.getenv("BOOT_FLAGS", 8), 0);
  // A length of 8 leaves room for 7 characters and the NUL: "console".
  EXPECT_EQ(f.buf(), "console");
  EXPECT_EQ(f.getenv("EMPTY", 64), 0);
  EXPECT_EQ(f.buf(), "");
  EXPECT_LT(f.getenv("NO_SUCH", 64), 0);
  EXPECT_EQ(f.buf(), "");
  EXPECT_LT(f.getenv("BOOT_FLAG", 64), 0);  // the name length counts
}

TEST(Firmware, ConsoleHandleWriteExitAndUnknownCodes) {
  Firmware f;
  EXPECT_EQ(f.call(9, {{24, 0}}), 0);
  EXPECT_EQ(f.get(16), 1u);
  EXPECT_LT(f.call(9, {{24, 1}}), 0);  // no other standard handle
  f.m.writeVirt(f.m.cpu[0], Firmware::kBuf, "PANIC: test\r\n", 13);
  EXPECT_EQ(f.call(14, {{16, 1}, {32, 40}, {48, Firmware::ptr(Firmware::kBuf)}, {56, 13}}), 0);
  EXPECT_EQ(f.io.firmware, "PANIC: test\r\n");
  // The doubleword at offset 64 reports the bytes written, 13 here.
  EXPECT_EQ(f.get(64), 13u);
  EXPECT_LT(f.call(14, {{16, 7}, {48, Firmware::ptr(Firmware::kBuf)}, {56, 13}}), 0);
  // Unknown and refused codes return a negative value and must not end the run, which the next
  // check confirms.
  for (uint32_t code : {0u, 3u, 4u, 5u, 6u, 11u, 12u, 13u, 15u, 16u, 17u, 23u}) EXPECT_LT(f.call(code, {}), 0);
  EXPECT_EQ(f.m.exitReason(), ExitReason::None);
  // Code 1 ends the run as FirmwareExit with the status at offset 40, here -3.
  EXPECT_EQ(f.call(1, {{24, 0}, {32, 8}, {40, uint64_t(-3)}}), 0);
  EXPECT_EQ(f.m.exitReason(), ExitReason::FirmwareExit);
  EXPECT_EQ(f.m.exitStatus(), -3);
}

TEST(Memory, RamAliasesAboveItsSize) {
  for (uint32_t mb : {32u, 64u, 128u, 256u, 512u, 1024u}) {
    Config cfg = testConfig();
    cfg.ramMB = mb;
    Machine m(cfg);
    uint32_t size = mb << 20;
    EXPECT_EQ(m.ramBytes(), size);
    // Low 256 MiB and the upper window at 0x20000000 are one controller
    // space of 1 GiB; RAM repeats every `size` bytes in it.
    EXPECT_EQ(m.ramPtr(0x1000), m.ramPtr(mb >= 256 ? 0x1000 : size + 0x1000));
    // The window at 0x20000000 is controller offset 0x10000000; for RAM of 256 MiB or less that
    // offset is a multiple of the size and wraps to 0, while 512 MiB and 1 GiB hold distinct
    // memory there.
    EXPECT_EQ(m.ramPtr(0x20000000) == m.ramPtr(0), mb <= 256);
    EXPECT_EQ(m.ramPtr(0x40000000) == m.ramPtr(0), mb <= 256);  // controller offset 0x30000000
    EXPECT_EQ(m.ramPtr(0x10000000), nullptr);  // chip registers
    EXPECT_EQ(m.ramPtr(0x50000000), nullptr);
  }
}

TEST(Memory, RelocatedVectorsReachPhysicalZeroUnderXks01) {
  // 0xA0080800 names the uncached view of physical 0; a thread that has
  // switched XKS01 on must still take its exceptions there, not in upper
  // memory.
  Config cfg = testConfig();
  cfg.ramMB = 512;
  Machine m(cfg);
  // Thread 1 gets the uncached relocation value, thread 0 the cached one, so the two cases are
  // checked side by side.
  m.coreRegs->poke(CoreRegs::kRelocThread1, 0xA0080800);
  m.coreRegs->poke(CoreRegs::kRelocThread0, 0x80080800);
  EXPECT_EQ(m.cpu[1].vectorBase(), 0xA0000000u);
  // Setting bit 12 of BMIPS register 3 switches XKS01 on for thread 1 only; its base must then be
  // the kseg0 view of physical 0.
  m.writeBmips(m.cpu[1], 3, 1u << 12);
  EXPECT_EQ(m.cpu[1].vectorBase(), 0x80000000u);
  EXPECT_EQ(m.cpu[1].vectorFor(Exc::Sys, false), 0x80000380u);  // still in reset: BEV
  m.writeBmips(m.cpu[0], 3, 1u << 12);
  EXPECT_EQ(m.cpu[0].vectorBase(), 0x80000000u);  // a cached base is kept
}

TEST(Memory, Xks01MapsTheUpperWindow) {
  Config cfg = testConfig();
  cfg.ramMB = 512;
  Machine m(cfg);
  uint32_t a = 0x11111111, b = 0x22222222, v = 0;
  // With 512 MiB these two physical addresses are distinct RAM, so the value read shows which one
  // a virtual address reaches.
  memcpy(m.ramPtr(0x00000100), &a, 4);
  memcpy(m.ramPtr(0x20000100), &b, 4);
  ASSERT_TRUE(m.readVirt(m.cpu[0], 0xA0000100, &v, 4));
  EXPECT_EQ(v, a);  // uncached view of physical 0
  m.writeBmips(m.cpu[0], 3, 1u << 12);
  ASSERT_TRUE(m.readVirt(m.cpu[0], 0xA0000100, &v, 4));
  EXPECT_EQ(v, b);  // XKS01: physical 0x20000000
  ASSERT_TRUE(m.readVirt(m.cpu[1], 0xA0000100, &v, 4));
  EXPECT_EQ(v, a);  // per thread
  EXPECT_EQ(m.readBmips(m.cpu[1], 3) >> 31, 1u);
  EXPECT_EQ(m.readBmips(m.cpu[0], 0) & 0x40, 0x40u);  // Count ignores the divider
  EXPECT_EQ(m.readBmips(m.cpu[0], 6), 0x1FF00000u);
}

TEST(Memory, BusErrorsAndAliasesFromCode) {
  Config cfg = testConfig();
  cfg.ramMB = 128;
  AsmResult r = runAsm("bus", cfg);
  EXPECT_ASM_PASSES(r);
}

TEST(Memory, BusErrorsCanBeLoggedInstead) {
  Config cfg = testConfig();
  cfg.ramMB = 128;
  cfg.busErrorLog = true;
  AsmResult r = runAsm("bus", cfg);
  // Logging turns bus errors into loads that read 0, so exactly the bus program's three checks
  // that depend on them fail.
  EXPECT_EQ(r.fails, 3u) << r.report;  // the load reads 0, no exceptions are counted
}

TEST(Loops, FastForwardLeavesTheRunIdentical) {
  // Each run returns the final registers, retired count, machine time and the EPC saved by the
  // program's interrupt handler, so any change made by fast-forwarding shows up.
  auto run = [](bool skip) {
    Config cfg = testConfig();
    cfg.loopSkip = skip;
    Machine m(cfg);
    CaptureIo io;
    m.setHostIo(&io);
    std::string err;
    EXPECT_TRUE(m.loadKernel(asmPath("loops"), err)) << err;
    m.runFor(100000000);
    AsmResult r = results(m);
    EXPECT_EQ(r.fails, 0u) << r.report;
    EXPECT_EQ(r.passes, r.checkSites) << r.report;
    uint32_t epc = 0;
    m.readVirt(m.cpu[0], m.syms.find("irq_epc")->addr, &epc, 4);
    std::vector<uint64_t> state(m.cpu[0].r, m.cpu[0].r + 32);
    state.push_back(uint64_t(m.cpu[0].icount));
    state.push_back(m.now());
    state.push_back(epc);
    return state;
  };
  std::vector<uint64_t> a = run(true), b = run(false);
  EXPECT_EQ(a, b);
}

TEST(Run, LogBufferDump) {
  Machine m(testConfig());
  std::string err;
  ASSERT_TRUE(m.loadKernel(asmPath("logbuf"), err)) << err;
  std::string log = m.dumpLog();
  EXPECT_NE(log.find("(2 records)"), std::string::npos) << log;
  // Record timestamps are printed in seconds with six decimals, and the records must appear in
  // order.
  size_t first = log.find("[    0.001500] first record");
  size_t second = log.find("[    1.002500] second");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  // A program without a kernel log buffer must give the fallback text instead of a failure.
  Machine none(testConfig());
  ASSERT_TRUE(none.loadKernel(asmPath("alu"), err));
  EXPECT_NE(none.dumpLog().find("no kernel log buffer"), std::string::npos);
}

TEST(Run, InstructionLimitAndWatchdog) {
  Config cfg = testConfig();
  cfg.maxInsns = 1000;
  Machine m(cfg);
  std::string err;
  ASSERT_TRUE(m.loadKernel(asmPath("loops"), err)) << err;
  EXPECT_EQ(m.run(), ExitReason::Limit);
  // The limit may be passed by at most one instruction: 1000 to 1001.
  EXPECT_LE(m.totalInsns(), 1001u);
  EXPECT_GE(m.totalInsns(), 1000u);
  Config w = testConfig();
  // A looping program makes no progress, so a 1 ms watchdog must end the run with that reason in
  // the report.
  w.watchdogSec = 0.001;
  Machine m2(w);
  ASSERT_TRUE(m2.loadKernel(asmPath("loops"), err)) << err;
  EXPECT_EQ(m2.run(), ExitReason::Watchdog);
  EXPECT_NE(m2.faultReport().find("no progress"), std::string::npos);
}

TEST(Run, ExceptionBeforeVectorsIsFatalByDefault) {
  // Unlike testConfig, the default configuration keeps exceptions with BEV set fatal.
  Config cfg;  // the defaults of an image run
  cfg.watchdogSec = 0;
  Machine m(cfg);
  std::string err;
  ASSERT_TRUE(m.loadKernel(asmPath("alu"), err)) << err;
  // Make the first instruction a misaligned load with BEV still set.
  uint32_t bad = 0x8c080001;  // lw $t0, 1($zero)
  m.writeVirt(m.cpu[0], m.cpu[0].pc, &bad, 4);
  EXPECT_EQ(m.run(), ExitReason::Fault);
  EXPECT_NE(m.exitMessage().find("before the vectors are installed"), std::string::npos) << m.exitMessage();
  EXPECT_NE(m.faultReport().find("<_start+0x0>"), std::string::npos) << m.faultReport();
}

TEST(Run, NonMaskableInterrupt) {
  Machine m(testConfig());
  CaptureIo io;
  m.setHostIo(&io);
  std::string err;
  ASSERT_TRUE(m.loadKernel(asmPath("nmi"), err)) << err;
  uint32_t armed = 0;
  // Polls in steps of 100 instructions, at most 100000 in all, until the program sets armed.
  for (int i = 0; i < 1000 && !armed; ++i) {
    m.runFor(100);
    m.readVirt(m.cpu[0], m.syms.find("armed")->addr, &armed, 4);
  }
  ASSERT_EQ(armed, 1u);
  // A further 50 instructions put thread 0 past the arming point before the NMI is injected.
  m.runFor(50);
  m.injectNmi(0);
  m.runFor(1000000);
  AsmResult r = results(m);
  EXPECT_ASM_PASSES(r);
}

}  // namespace
}  // namespace boardsim::test
