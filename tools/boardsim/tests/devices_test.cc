// Device models driven register by register, as the kernel's drivers will
// drive them (the register sequences double as expectations).
#include <map>

#include "harness.h"

namespace boardsim::test {
namespace {

constexpr uint64_t kHz = 750000000;

struct Irqs : IrqSink {
  std::map<unsigned, bool> level;
  void setIrq(unsigned line, bool l) override { level[line] = l; }
};
struct Sink : UartBackend {
  std::string out;
  void txByte(uint8_t b) override { out += char(b); }
};

class UartTest : public ::testing::Test {
 protected:
  UartTest() : u("uart", 0x10406800, 62, false) {
    DeviceContext ctx;
    ctx.hz = kHz;
    ctx.irq = &irqs;
    u.attach(ctx);
    u.setBackend(&sink);
  }
  uint32_t rd(unsigned reg) { return u.read(reg * 4, 4, t); }
  void wr(unsigned reg, uint32_t v) { u.write(reg * 4, v, 4, t); }
  void after(uint64_t chars) {
    t += chars * u.charTicks();
    u.advance(t);
  }
  bool irq() { return irqs.level[62]; }

  Irqs irqs;
  Sink sink;
  Uart16550 u;
  Ticks t = 1000;
};

TEST_F(UartTest, ResetState) {
  EXPECT_EQ(rd(1), 0u);     // IER
  EXPECT_EQ(rd(2), 0x01u);  // IIR: nothing pending, FIFOs off
  EXPECT_EQ(rd(5), 0x60u);  // LSR: THRE and TEMT
  EXPECT_EQ(rd(6), 0xB0u);  // MSR: DCD, DSR, CTS
  EXPECT_EQ(rd(7), 0u);     // SCR
  Uart16550 fw("uart0", 0x10406800, 62, true);
  EXPECT_EQ(fw.read(12, 4, 0), 0x03u);  // as the firmware leaves UART 0
  fw.write(12, 0x83, 4, 0);
  EXPECT_EQ(fw.read(0, 4, 0), 44u);
  EXPECT_EQ(fw.read(4, 4, 0), 0u);
}

TEST_F(UartTest, FirmwareHandOffSequenceSetsTheDivisor) {
  // LCR 3; IER 0; FCR 0; MCR 3; LCR 0x83; DLL 44; DLM 0; LCR 3.
  for (auto [reg, v] : std::vector<std::pair<unsigned, uint32_t>>{
           {3, 3}, {1, 0}, {2, 0}, {4, 3}, {3, 0x83}, {0, 44}, {1, 0}, {3, 3}})
    wr(reg, v);
  EXPECT_EQ(rd(3), 3u);
  EXPECT_EQ(rd(4), 3u);
  wr(3, 0x83);
  EXPECT_EQ(rd(0), 44u);
  EXPECT_EQ(rd(1), 0u);
  wr(3, 0x03);
  // 10 bits at 115057 baud (81 MHz / 16 / 44) in 750 MHz ticks.
  EXPECT_EQ(u.charTicks(), 750000000ull * 10 * 16 * 44 / 81000000);
}

TEST_F(UartTest, ThreInterruptIsReRaisedWhenEnabledAgain) {
  wr(1, 0x02);
  EXPECT_TRUE(irq());
  EXPECT_EQ(rd(2), 0x02u);  // THRE reported; reading clears it
  EXPECT_EQ(rd(2), 0x01u);
  EXPECT_FALSE(irq());
  wr(1, 0x00);
  wr(1, 0x02);
  EXPECT_EQ(rd(2), 0x02u);  // raised again by the enable
  wr(0, 'a');               // a write clears it; the empty transmitter raises it again
  EXPECT_EQ(rd(2), 0x02u);
  EXPECT_EQ(sink.out, "a");
  wr(1, 0);
  EXPECT_FALSE(irq());
}

TEST_F(UartTest, RegisterReadbackAndProbing) {
  wr(1, 0xFF);
  EXPECT_EQ(rd(1), 0x0Fu);  // IER bits 7..4 read 0
  wr(1, 0);
  wr(4, 0xFF);
  EXPECT_EQ(rd(4), 0x1Fu);  // MCR bits 7..5 read 0
  wr(4, 0x1A);              // loop-back with RTS and OUT2: CTS and DCD
  EXPECT_EQ(rd(6) & 0xF0, 0x90u);
  wr(4, 0);
  rd(6);
  EXPECT_EQ(rd(6), 0xB0u);  // deltas cleared by the read
  wr(7, 0xA5);
  EXPECT_EQ(rd(7), 0xA5u);
  wr(3, 0xBF);              // IIR reads through any LCR value
  EXPECT_NE(rd(2), 0u);
  wr(3, 0x00);
  wr(2, 0x01);              // FIFO enable: IIR bits 7..6 = 11, bits 5..4 = 0
  EXPECT_EQ(rd(2), 0xC1u);
  wr(2, 0x21);
  EXPECT_EQ(rd(2) >> 5, 6u);  // no 64-byte mode
  EXPECT_NE(rd(5), 0xFFu);
}

TEST_F(UartTest, ReceiveWithoutFifoInterruptsOnEachByte) {
  wr(1, 0x01);
  const uint8_t in[] = {'a', 'b'};
  u.pushInput(in, 2, t);
  EXPECT_FALSE(rd(5) & 1);  // nothing arrived yet
  after(1);
  EXPECT_TRUE(irq());
  EXPECT_EQ(rd(5) & 0x01, 1u);
  EXPECT_EQ(rd(2), 0x04u);
  EXPECT_EQ(rd(0), uint32_t('a'));
  EXPECT_FALSE(irq());
  after(1);
  EXPECT_EQ(rd(0), uint32_t('b'));
  EXPECT_EQ(rd(5) & 0x01, 0u);
}

TEST_F(UartTest, FifoTriggerLevelAndCharacterTimeout) {
  wr(2, 0x87);  // FIFO on, cleared, trigger 8
  wr(1, 0x01);
  const uint8_t in[12] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b'};
  u.pushInput(in, 3, t);
  after(3);
  EXPECT_FALSE(irq());  // 3 bytes: below the trigger level
  after(4);
  EXPECT_TRUE(irq());   // 4 character times without activity: time-out
  EXPECT_EQ(rd(2), 0xCCu);
  EXPECT_EQ(rd(0), uint32_t('0'));
  EXPECT_FALSE(irq());  // a read restarts the time-out
  rd(0);
  rd(0);
  u.pushInput(in + 3, 9, t);
  after(7);
  EXPECT_FALSE(irq());
  after(1);
  EXPECT_TRUE(irq());   // the 8th byte reaches the trigger
  EXPECT_EQ(rd(2), 0xC4u);
}

TEST_F(UartTest, InputIsHeldBackWhileTheFifoIsFull) {
  wr(2, 0x07);
  uint8_t in[20];
  for (int i = 0; i < 20; ++i) in[i] = uint8_t('A' + i);
  u.pushInput(in, 20, t);
  after(30);
  EXPECT_EQ(u.inputPending(), 4u);
  EXPECT_EQ(rd(5) & 0x02, 0u);  // no overrun
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rd(0), uint32_t('A' + i));
  after(10);
  for (int i = 16; i < 20; ++i) EXPECT_EQ(rd(0), uint32_t('A' + i));
}

TEST_F(UartTest, PacedTransmitterTakesACharacterTime) {
  u.setPaced(true);
  wr(2, 0x07);
  wr(0, 'x');
  EXPECT_EQ(rd(5) & 0x60, 0x20u);  // in the shifter: THRE but not TEMT
  wr(0, 'y');
  EXPECT_EQ(rd(5) & 0x60, 0x00u);  // one byte waiting
  EXPECT_EQ(sink.out, "");
  after(1);
  EXPECT_EQ(sink.out, "x");
  after(1);
  EXPECT_EQ(sink.out, "xy");
  EXPECT_EQ(rd(5) & 0x60, 0x60u);
}

TEST_F(UartTest, LoopBackAndBreak) {
  wr(4, 0x10);
  wr(0, 'z');
  EXPECT_EQ(sink.out, "");
  EXPECT_EQ(rd(5) & 1, 1u);
  EXPECT_EQ(rd(0), uint32_t('z'));
  wr(4, 0x03);
  u.injectBreak(t);
  EXPECT_EQ(rd(5) & 0x11, 0x11u);  // BI and a NUL byte
  EXPECT_EQ(rd(5) & 0x10, 0u);     // BI cleared by the read
  EXPECT_EQ(rd(0), 0u);
}

TEST(L2Intc, BanksMasksAndOutputs) {
  L2Intc l2;
  bool out[2] = {};
  l2.setOutputHook([](void* c, bool a, bool b) { static_cast<bool*>(c)[0] = a; static_cast<bool*>(c)[1] = b; },
                   out);
  auto& a = l2.bankA();
  auto& b = l2.bankB();
  EXPECT_EQ(a.read(0x0C, 4, 0), 0xFFFFFFFFu);  // everything masked at reset
  EXPECT_EQ(b.read(0x14, 4, 0), 0xFFFFFFFFu);
  l2.setIrq(62, true);                         // word 1, bit 29
  EXPECT_EQ(a.read(0x04, 4, 0), 1u << 29);
  EXPECT_EQ(b.read(0x04, 4, 0), 1u << 29);    // one status for both banks
  EXPECT_FALSE(out[0]);
  a.write(0x28, 1u << 29, 4, 0);               // unmask in bank A
  EXPECT_EQ(a.read(0x28, 4, 0), ~(1u << 29));  // reads back the mask status
  EXPECT_TRUE(out[0]);
  EXPECT_FALSE(out[1]);
  b.write(0x28, 1u << 29, 4, 0);
  EXPECT_TRUE(out[1]);
  a.write(0x1C, 1u << 29, 4, 0);               // mask again in A
  EXPECT_FALSE(out[0]);
  l2.setIrq(62, false);
  EXPECT_FALSE(out[1]);
  l2.setIrq(1, true);                          // line 1: word 0 bit 0
  l2.setIrq(96, true);                         // line 96: word 2 bit 31
  EXPECT_EQ(a.read(0x00, 4, 0), 1u);
  EXPECT_EQ(a.read(0x08, 4, 0), 0x80000000u);
  a.write(0x00, 0, 4, 0);                      // status is read-only
  EXPECT_EQ(a.read(0x00, 4, 0), 1u);
  a.write(0x24, 1, 4, 0);
  EXPECT_TRUE(out[0]);
}

class ChipTest : public ::testing::Test, public BoardControl {
 protected:
  void boardRestart() override { ++restarts; }
  void boardPowerOff() override { ++poweroffs; }
  void boardPowerRequest(const char* w) override { requests.push_back(w); }
  int restarts = 0, poweroffs = 0;
  std::vector<std::string> requests;
  DeviceContext ctx() {
    DeviceContext c;
    c.hz = kHz;
    c.irq = &irqs;
    return c;
  }
  Irqs irqs;
};

TEST_F(ChipTest, IdentificationAndResetRegisters) {
  SysCtrl s(0x73620010, 0x08200000, this);
  EXPECT_EQ(s.read(0x000, 4, 0), 0x73620010u);
  s.write(0x000, 0, 4, 0);
  EXPECT_EQ(s.read(0x000, 4, 0), 0x73620010u);
  EXPECT_EQ(s.read(0x030, 4, 0), 0x08200000u);
  s.write(0x12C, 0x11110000, 4, 0);  // pinmux: storage
  EXPECT_EQ(s.read(0x12C, 4, 0), 0x11110000u);
  s.write(0x308, 1, 4, 0);           // master reset without the enable: nothing
  EXPECT_EQ(restarts, 0);
  s.write(0x304, 1, 4, 0);
  EXPECT_EQ(s.read(0x304, 4, 0), 1u);
  s.write(0x308, 1, 4, 0);
  EXPECT_EQ(restarts, 1);
}

TEST_F(ChipTest, AlwaysOnRequestSequences) {
  AonCtrl a(this);
  for (uint32_t v : {0u, 0xBu}) a.write(4, v, 4, 0);           // passive standby
  for (uint32_t v : {0u, 0x32u, 0x33u}) a.write(4, v, 4, 0);   // S3
  EXPECT_EQ(poweroffs, 0);
  EXPECT_EQ(requests, (std::vector<std::string>{"passive standby", "S3 suspend"}));
  for (uint32_t v : {0u, 0x1Au, 0x1Bu}) a.write(4, v, 4, 0);   // halt: deep power-down
  EXPECT_EQ(poweroffs, 1);
  a.write(0x10, 0xFFFF, 4, 0);
  EXPECT_EQ(a.read(0x10, 4, 0), 0xFFFFu);
}

TEST_F(ChipTest, WakeUpTimerCountsFromPowerOnAndRaisesTheAlarm) {
  WakeCtrl wc;
  wc.attach(ctx());
  WakeTimer w(&wc);
  w.attach(ctx());
  EXPECT_EQ(w.read(WakeTimer::kSeconds, 4, 0), 0u);
  EXPECT_EQ(w.read(WakeTimer::kCount, 4, 0), 26999999u);
  Ticks half = kHz / 2;
  EXPECT_EQ(w.read(WakeTimer::kCount, 4, half), 26999999u - 13500000u);
  EXPECT_EQ(w.read(WakeTimer::kSeconds, 4, 3 * kHz + half), 3u);
  // The kernel restarts it: control bit 0, reload 27000000, seconds 0.
  Ticks t = 10 * kHz;
  w.write(WakeTimer::kCtrl, 1, 4, t);
  w.write(WakeTimer::kReload, 27000000, 4, t);
  w.write(WakeTimer::kSeconds, 0, 4, t);
  EXPECT_EQ(w.read(WakeTimer::kSeconds, 4, t + kHz), 1u);
  // Alarm two seconds ahead: bit 3 of the wake-up status, line 51 once enabled.
  w.write(WakeTimer::kAlarm, 2, 4, t);
  Ticks ev = w.nextEvent();
  EXPECT_GT(ev, t + kHz);
  EXPECT_LE(ev, t + 2 * kHz + 1);
  w.advance(ev - 1);
  EXPECT_EQ(wc.read(WakeCtrl::kStatus, 4, ev), 0u);
  w.advance(ev);
  EXPECT_EQ(wc.read(WakeCtrl::kStatus, 4, ev), 8u);
  EXPECT_FALSE(irqs.level[51]);
  wc.write(WakeCtrl::kEnable, 8, 4, ev);
  EXPECT_EQ(wc.read(WakeCtrl::kMaskStatus, 4, ev), ~8u);
  EXPECT_TRUE(irqs.level[51]);
  w.write(WakeTimer::kCtrl, 1, 4, ev);  // acknowledge
  EXPECT_EQ(wc.read(WakeCtrl::kStatus, 4, ev), 0u);
  EXPECT_FALSE(irqs.level[51]);
}

TEST_F(ChipTest, StorageBlocksAndForcedBits) {
  StorageBlock s("memc", 0x103B0000, 0x10000);
  s.force(0x2028, 2, 0);
  s.write(0x2028, 0xFFFFFFFF, 4, 0);
  EXPECT_EQ(s.read(0x2028, 4, 0), 0xFFFFFFFDu);
  s.write(0x2020, 0x12345678, 4, 0);
  s.write(0x2021, 0xAB, 1, 0);
  EXPECT_EQ(s.read(0x2020, 4, 0), 0x1234AB78u);
  EXPECT_EQ(s.read(0x2022, 2, 0), 0x1234u);
  CoreRegs c(0x1FF00000);
  EXPECT_EQ(c.reloc(0), 0xBFC00000u);
  c.write(0x38000, 0xA0080800, 4, 0);
  EXPECT_EQ(CoreRegs::vectorBase(c.reloc(1)), 0xA0000000u);
  EXPECT_EQ(CoreRegs::vectorBase(0x80080800), 0x80000000u);
}

}  // namespace
}  // namespace boardsim::test
