#include "testdev.h"

#include "machine.h"

namespace boardsim {

uint32_t TestDevice::read(uint32_t off, unsigned size, Ticks now) {
  (void)size;
  (void)now;
  switch (off) {
    // Offsets 0, 4 and 8 map to level words 0, 1 and 2.
    case 0x00: case 0x04: case 0x08: return level_[off / 4];
    case 0x0C: {
      const Cpu* c = m_.runningCpu();
      // One less than the running CPU's instruction count, or 0 with no running CPU.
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
    case 0x40: return kFileMagic;
    case 0x44: return uint32_t(m_.cfg.testFiles.size());
    case 0x48: return fileIndex_;
    case 0x4C: return selected() ? uint32_t(selected()->data.size()) : 0;
    case 0x50: return selected() ? selected()->mode & 07777 : 0;
    case 0x54: return selected() ? uint32_t(selected()->guestPath.size()) : 0;
    case 0x58: return copyAddr_;
    case 0x5C: return copyOffset_;
    case 0x60: return copyLen_;
    case 0x64: return copyStatus_;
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
      // Only bit 0 counts. Writing 0 disarms the trigger without calling armed.
      trigArmed_ = value & 1;
      if (trigArmed_) armed();
      break;
    case 0x20: probePc_[0] = value; break;
    case 0x28: probePc_[1] = value; break;
    case 0x30:
      // Bit 0 arms probe 0 and bit 1 arms probe 1.
      probeArmed_ = value & 3;
      if (probeArmed_) armed();
      break;
    case 0x48: fileIndex_ = value; break;
    case 0x58: copyAddr_ = value; break;
    case 0x5C: copyOffset_ = value; break;
    case 0x60: copyLen_ = value; break;
    // The copy runs at once. The status is 0 on success and 1 on any failure.
    case 0x64: copyStatus_ = copy(value) ? 0 : 1; break;
  }
}

// An index past the feed gives null, so size, mode and path length read as 0 and copies fail.
const TestFile* TestDevice::selected() const {
  return fileIndex_ < m_.cfg.testFiles.size() ? &m_.cfg.testFiles[fileIndex_] : nullptr;
}

// A DMA-style copy out of the feed.  Goes through the machine's DMA path,
// so decoded code and LL/SC links over the destination are dropped.
bool TestDevice::copy(uint32_t what) {
  const TestFile* f = selected();
  if (!f || (what != 1 && what != 2)) return false;
  const uint8_t* src = what == 1 ? f->data.data() : reinterpret_cast<const uint8_t*>(f->guestPath.data());
  const uint64_t size = what == 1 ? f->data.size() : f->guestPath.size();
  // The check is done in 64 bits. For a 100-byte file, offset 90 with length 20 reaches 110 and
  // fails.
  if (uint64_t(copyOffset_) + copyLen_ > size) return false;
  // A zero-length copy succeeds without touching memory.
  if (copyLen_ == 0) return true;
  // Every destination page must be RAM before anything is written.
  const uint64_t end = uint64_t(copyAddr_) + copyLen_;
  if (end > 0x100000000ull) return false;
  // Checks each 4 KiB page from copyAddr_'s page up to end. For example, address 0x1FF8 with
  // length 0x10 checks 0x1000 and 0x2000.
  for (uint64_t pa = copyAddr_ & ~0xFFFull; pa < end; pa += 0x1000)
    if (!m_.ramPtr(uint32_t(pa))) return false;
  return m_.dmaWrite(copyAddr_, src + copyOffset_, copyLen_);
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
