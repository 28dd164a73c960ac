// Register blocks of the chip that the boot path and platform code touch:
// plain register storage for blocks whose bits only need to read back, and
// the blocks with behaviour (identification and reset, always-on control,
// wake-up timer and wake-up controller, memory controller, clock generator,
// the processor core's register block).
#pragma once

#include <map>

#include "device.h"

namespace boardsim {

// Word storage: every register reads back what was last written (0 at
// reset).  Bits listed with force() read as the given values whatever was
// written.  Sub-word accesses merge into the word.
class StorageBlock : public Device {
 public:
  StorageBlock(const char* name, uint32_t base, uint32_t size) : Device(name, base, size) {}
  // At offset `off`, the bits of `mask` always read as the bits of `value`.
  void force(uint32_t off, uint32_t mask, uint32_t value) { forced_[off & ~3u] = {mask, value}; }
  uint32_t peek(uint32_t off) const;
  void poke(uint32_t off, uint32_t value) { words_[off & ~3u] = value; }

  uint32_t read(uint32_t off, unsigned size, Ticks now) override;
  void write(uint32_t off, uint32_t value, unsigned size, Ticks now) override;

 protected:
  // Hooks for subclasses: a whole-word view of each access.
  virtual uint32_t readWord(uint32_t off, Ticks now) { (void)now; return peek(off); }
  virtual void writeWord(uint32_t off, uint32_t value, Ticks now) { (void)now; poke(off, value); }

 private:
  struct Forced { uint32_t mask, value; };
  std::map<uint32_t, uint32_t> words_;
  std::map<uint32_t, Forced> forced_;
};

// What the board does on a reset or power request.
class BoardControl {
 public:
  virtual ~BoardControl() = default;
  virtual void boardRestart() = 0;                    // software master reset
  virtual void boardPowerOff() = 0;                   // halt / deep power-down
  virtual void boardPowerRequest(const char* what) = 0;  // standby or S3 (not modelled yet)
};

// Chip identification, product options, pin multiplexing and the reset
// registers (0x10404000).
class SysCtrl : public StorageBlock {
 public:
  SysCtrl(uint32_t chipId, uint32_t productOption, BoardControl* board);
  static constexpr uint32_t kChipId = 0x000, kProductOption = 0x030, kResetEnable = 0x304,
                            kMasterReset = 0x308;

 protected:
  uint32_t readWord(uint32_t off, Ticks now) override;
  void writeWord(uint32_t off, uint32_t value, Ticks now) override;

 private:
  uint32_t chipId_, productOption_;
  BoardControl* board_;
};

// Always-on control block (0x10408000, with the warm-boot block at +0x200):
// register +0x004 takes power requests as sequences of codes: 0, 0xB is
// passive standby; 0, 0x32, 0x33 is S3; 0, 0x1A, 0x1B is the deep
// power-down of a halt.
class AonCtrl : public StorageBlock {
 public:
  explicit AonCtrl(BoardControl* board) : StorageBlock("aon-ctrl", 0x10408000, 0x400), board_(board) {}
  static constexpr uint32_t kRequest = 0x004;

 protected:
  void writeWord(uint32_t off, uint32_t value, Ticks now) override;

 private:
  BoardControl* board_;
  uint32_t seq_[3] = {~0u, ~0u, ~0u};
};

// Wake-up controller (0x10408400; registers at +0x40..+0x6C): status
// (+0x40, bit 3 = wake-up timer alarm; write 1 to clear), mask status
// (+0x4C, 1 = masked, all masked at reset), enable (+0x48, clears mask bits),
// disable (+0x50, sets mask bits).  Its output is level-2 line 51.
class WakeCtrl : public StorageBlock {
 public:
  static constexpr unsigned kIrqLine = 51;
  static constexpr uint32_t kStatus = 0x40, kEnable = 0x48, kMaskStatus = 0x4C, kDisable = 0x50;
  WakeCtrl();
  void raise(uint32_t bits);
  uint32_t status() const { return status_; }

 protected:
  uint32_t readWord(uint32_t off, Ticks now) override;
  void writeWord(uint32_t off, uint32_t value, Ticks now) override;

 private:
  void update();
  uint32_t status_ = 0, mask_ = 0xFFFFFFFFu;
};

// 27 MHz wake-up timer (0x10408E80): control (+0, bit 0 start/acknowledge),
// seconds (+4), alarm seconds (+8), prescaler reload (+0xC, low 25 bits) and
// prescaler count (+0x10, counting down from reload-1).  Runs from power-on.
class WakeTimer : public Device {
 public:
  static constexpr uint64_t kHz = 27000000;
  static constexpr uint32_t kCtrl = 0x0, kSeconds = 0x4, kAlarm = 0x8, kReload = 0xC, kCount = 0x10;
  explicit WakeTimer(WakeCtrl* wake);

  uint32_t read(uint32_t off, unsigned size, Ticks now) override;
  void write(uint32_t off, uint32_t value, unsigned size, Ticks now) override;
  Ticks nextEvent() const override;
  void advance(Ticks now) override;

  uint32_t seconds(Ticks now) const;
  uint32_t count(Ticks now) const;

 private:
  uint64_t elapsed27(Ticks now) const;  // 27 MHz ticks since the base, plus the phase
  void rebase(Ticks now);
  uint32_t reload() const { uint32_t r = reload_ & 0x1FFFFFF; return r ? r : 1; }

  WakeCtrl* wake_;
  uint32_t ctrl_ = 1, alarm_ = 0, reload_ = 27000000;
  bool alarmArmed_ = false;
  Ticks base_ = 0;       // processor tick of the base
  uint32_t sec0_ = 0;    // seconds at the base
  uint64_t phase_ = 0;   // 27 MHz ticks into the second at the base
};

// Block at 0x10406600: register storage, and at +0x9C a free-running 30-bit
// counter at 27 MHz.
class UpgMisc : public StorageBlock {
 public:
  UpgMisc() : StorageBlock("upg-misc", 0x10406600, 0x100) {}
  static constexpr uint32_t kTimer27 = 0x9C;

 protected:
  uint32_t readWord(uint32_t off, Ticks now) override;
};

// The processor core's register block, located by CP0 register 22 select 6:
// the two threads' relocation-vector registers at +0x30000 and +0x38000,
// everything else storage.
class CoreRegs : public StorageBlock {
 public:
  static constexpr uint32_t kRelocThread0 = 0x30000, kRelocThread1 = 0x38000;
  static constexpr uint32_t kResetReloc = 0xBFC00000;
  explicit CoreRegs(uint32_t base);
  uint32_t reloc(unsigned thread) const { return peek(thread ? kRelocThread1 : kRelocThread0); }
  // The vector base a relocation value selects.
  static uint32_t vectorBase(uint32_t reloc) { return reloc & 0xFFF00000u; }
};

}  // namespace boardsim
