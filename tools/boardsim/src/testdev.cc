#include "testdev.h"

#include "machine.h"

namespace boardsim {

uint32_t TestDevice::read(uint32_t off, unsigned size, Ticks now) {
  (void)size;
  (void)now;
  switch (off) {
    case 0x00: case 0x04: case 0x08: return level_[off / 4];
    case 0x0C: {
      const Cpu* c = m_.runningCpu();
      return c ? uint32_t(c->icount - 1) : 0;
    }
    case 0x10: return trigPc_;
    case 0x14: return trigLine_;
    case 0x18: return trigArmed_;
    case 0x1C: return trigIcount_;
    case 0x20: return probePc_[0];
    case 0x24: return probeIcount_[0];
    case 0x28: return probePc_[1];
    case 0x2C: return probeIcount_[1];
    case 0x30: return probeArmed_;
  }
  return 0;
}

void TestDevice::write(uint32_t off, uint32_t value, unsigned size, Ticks now) {
  (void)size;
  (void)now;
  switch (off) {
    case 0x00: case 0x04: case 0x08: setLevels(off / 4, value); break;
    case 0x10: trigPc_ = value; break;
    case 0x14: trigLine_ = value; break;
    case 0x18:
      trigArmed_ = value & 1;
      if (trigArmed_) armed();
      break;
    case 0x20: probePc_[0] = value; break;
    case 0x28: probePc_[1] = value; break;
    case 0x30:
      probeArmed_ = value & 3;
      if (probeArmed_) armed();
      break;
  }
}

void TestDevice::setLevels(unsigned word, uint32_t levels) {
  uint32_t changed = levels ^ level_[word];
  level_[word] = levels;
  for (unsigned b = 0; b < 32; ++b)
    if (changed & (1u << b)) m_.l2.setIrq(32 * word + b + 1, (levels >> b) & 1);
}

void TestDevice::armed() {
  m_.pcHooks = true;
  m_.invalidateAllCode();
  if (Cpu* c = m_.runningCpu()) c->endSlice();
}

bool TestDevice::watches(uint32_t pc) const {
  return (trigArmed_ && pc == trigPc_) || ((probeArmed_ & 1) && pc == probePc_[0]) ||
         ((probeArmed_ & 2) && pc == probePc_[1]);
}

bool TestDevice::reach(Cpu& c, uint32_t pc, int64_t retired) {
  (void)c;
  for (unsigned i = 0; i < 2; ++i) {
    if ((probeArmed_ & (1u << i)) && pc == probePc_[i]) {
      probeIcount_[i] = uint32_t(retired);
      probeArmed_ &= ~(1u << i);
    }
  }
  if (trigArmed_ && pc == trigPc_) {
    trigArmed_ = false;
    trigIcount_ = uint32_t(retired);
    if (trigLine_ >= 1 && trigLine_ <= 96) {
      unsigned w = (trigLine_ - 1) / 32;
      setLevels(w, level_[w] | (1u << ((trigLine_ - 1) % 32)));
    }
    return true;
  }
  return false;
}

}  // namespace boardsim
