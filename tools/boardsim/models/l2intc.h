// The chip's level-2 interrupt controller: 96 level-triggered source lines
// feeding two banks (A at 0x10411400 for processor line 2, B at 0x10411600
// for processor line 3), each with its own mask.  Per bank, three words each
// of status (+0x00), mask status (+0x0C), mask set (+0x18) and mask clear
// (+0x24); line n is bit (n-1)%32 of word (n-1)/32.  Reset: all masked.
#pragma once

#include "device.h"

namespace boardsim {

class L2Intc;

// One bank's register block.
class L2IntcBank : public Device {
 public:
  L2IntcBank(const char* name, uint32_t base, L2Intc& owner, unsigned bank)
      : Device(name, base, 0x30), owner_(owner), bank_(bank) {}
  uint32_t read(uint32_t off, unsigned size, Ticks now) override;
  void write(uint32_t off, uint32_t value, unsigned size, Ticks now) override;

 private:
  L2Intc& owner_;
  unsigned bank_;
};

class L2Intc : public IrqSink {
 public:
  static constexpr unsigned kLines = 96;

  L2Intc();
  // Called with the two bank outputs whenever either changes.
  void setOutputHook(void (*hook)(void* cookie, bool a, bool b), void* cookie) {
    hook_ = hook;
    cookie_ = cookie;
  }
  void setIrq(unsigned line, bool level) override;

  bool output(unsigned bank) const { return out_[bank]; }
  uint32_t status(unsigned word) const { return status_[word]; }
  uint32_t mask(unsigned bank, unsigned word) const { return mask_[bank][word]; }
  void maskSet(unsigned bank, unsigned word, uint32_t bits);
  void maskClear(unsigned bank, unsigned word, uint32_t bits);

  L2IntcBank& bankA() { return a_; }
  L2IntcBank& bankB() { return b_; }

 private:
  void update();

  uint32_t status_[3] = {};
  uint32_t mask_[2][3];
  bool out_[2] = {};
  void (*hook_)(void*, bool, bool) = nullptr;
  void* cookie_ = nullptr;
  L2IntcBank a_, b_;
};

}  // namespace boardsim
