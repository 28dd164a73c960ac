#include "chipblocks.h"

namespace boardsim {

uint32_t StorageBlock::peek(uint32_t off) const {
  auto it = words_.find(off & ~3u);
  return it == words_.end() ? 0 : it->second;
}

uint32_t StorageBlock::read(uint32_t off, unsigned size, Ticks now) {
  // Forced bits are applied after the readWord hook, so they also override values a subclass
  // computes. A sub-word read picks its byte lane, so off 0x6 with size 2 returns (w >> 16) &
  // 0xFFFF.
  uint32_t w = readWord(off & ~3u, now);
  auto f = forced_.find(off & ~3u);
  if (f != forced_.end()) w = (w & ~f->second.mask) | (f->second.value & f->second.mask);
  unsigned shift = (off & 3) * 8;
  if (size == 4) return w;
  uint32_t m = size == 2 ? 0xFFFF : 0xFF;
  return (w >> shift) & m;
}

void StorageBlock::write(uint32_t off, uint32_t value, unsigned size, Ticks now) {
  uint32_t w = value;
  if (size != 4) {
    unsigned shift = (off & 3) * 8;
    uint32_t m = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
    // The merge starts from peek, the stored word, not readWord. Writing byte 0xAB at off 1 over
    // 0x11223344 gives m = 0xFF00 and w = 0x1122AB44.
    w = (peek(off) & ~m) | ((value << shift) & m);
  }
  writeWord(off & ~3u, w, now);
}

SysCtrl::SysCtrl(uint32_t chipId, uint32_t productOption, BoardControl* board)
    : StorageBlock("sys-ctrl", 0x10404000, 0x1000), chipId_(chipId), productOption_(productOption), board_(board) {}

uint32_t SysCtrl::readWord(uint32_t off, Ticks now) {
  if (off == kChipId) return chipId_;
  if (off == kProductOption) return productOption_;
  return StorageBlock::readWord(off, now);
}

void SysCtrl::writeWord(uint32_t off, uint32_t value, Ticks now) {
  if (off == kChipId || off == kProductOption) return;  // read-only straps
  StorageBlock::writeWord(off, value, now);
  // A software master reset takes effect only with the reset source enabled.
  if (off == kMasterReset && (value & 1) && (peek(kResetEnable) & 1) && board_) board_->boardRestart();
}

void AonCtrl::writeWord(uint32_t off, uint32_t value, Ticks now) {
  StorageBlock::writeWord(off, value, now);
  if (off != kRequest) return;
  // Every write to the request register shifts the last three codes along. The codes start as
  // all-ones, so a request needs all of its codes written afresh. Standby checks only the last two
  // codes.
  seq_[0] = seq_[1];
  seq_[1] = seq_[2];
  seq_[2] = value;
  if (!board_) return;
  if (seq_[0] == 0 && seq_[1] == 0x1A && seq_[2] == 0x1B)
    board_->boardPowerOff();
  else if (seq_[0] == 0 && seq_[1] == 0x32 && seq_[2] == 0x33)
    board_->boardPowerRequest("S3 suspend");
  else if (seq_[1] == 0 && seq_[2] == 0x0B)
    board_->boardPowerRequest("passive standby");
}

WakeCtrl::WakeCtrl() : StorageBlock("wake-ctrl", 0x10408400, 0x100) {}

void WakeCtrl::raise(uint32_t bits) {
  status_ |= bits;
  update();
}

void WakeCtrl::update() {
  // The line level is any status bit not masked, recomputed after each change to status or mask.
  // Without an attached sink nothing is signalled.
  if (ctx_.irq) ctx_.irq->setIrq(kIrqLine, (status_ & ~mask_) != 0);
}

uint32_t WakeCtrl::readWord(uint32_t off, Ticks now) {
  if (off == kStatus) return status_;
  if (off == kMaskStatus) return mask_;
  return StorageBlock::readWord(off, now);
}

void WakeCtrl::writeWord(uint32_t off, uint32_t value, Ticks now) {
  switch (off) {
    case kStatus:
      // Status is write-1-to-clear: only the bits set in value are cleared.
      status_ &= ~value;
      break;
    case kEnable:
      mask_ &= ~value;
      break;
    case kDisable:
      mask_ |= value;
      break;
    case kMaskStatus:
      break;
    default:
      // Other offsets are plain storage and leave the line untouched.
      StorageBlock::writeWord(off, value, now);
      return;
  }
  update();
}

WakeTimer::WakeTimer(WakeCtrl* wake) : Device("wktmr", 0x10408E80, 0x20), wake_(wake) {}

// Processor ticks since the base are scaled to 27 MHz ticks. At the default 750 MHz, 750000 ticks
// become 27000.
uint64_t WakeTimer::elapsed27(Ticks now) const { return phase_ + muldiv64(now - base_, kHz, ctx_.hz); }

uint32_t WakeTimer::seconds(Ticks now) const { return sec0_ + uint32_t(elapsed27(now) / reload()); }

// The count runs down from reload-1. With the default reload of 27000000, an elapsed count of 1
// reads 26999998.
uint32_t WakeTimer::count(Ticks now) const { return reload() - 1 - uint32_t(elapsed27(now) % reload()); }

// Whole seconds move into sec0_ and the remainder into phase_, so a later change of reload or
// seconds counts from now.
void WakeTimer::rebase(Ticks now) {
  uint64_t e = elapsed27(now);
  sec0_ += uint32_t(e / reload());
  phase_ = e % reload();
  base_ = now;
}

Ticks WakeTimer::nextEvent() const {
  if (!alarmArmed_) return kNever;
  uint32_t ahead = alarm_ - sec0_;
  // The difference is unsigned, so an alarm behind sec0_ wraps above 0x7FFFFFFF and is reported as
  // due at the base tick.
  if (ahead == 0 || ahead > 0x7FFFFFFFu) return base_;  // already due
  // These are the 27 MHz ticks from the base to the alarm second. For sec0_ = 5, alarm_ = 7,
  // reload 27000000 and phase_ = 1000, need is 53999000.
  uint64_t need = uint64_t(ahead) * reload() - phase_;
  // First processor tick at which elapsed27 reaches `need`.
  Ticks t = base_ + muldiv64(need, ctx_.hz, kHz);
  while (phase_ + muldiv64(t - base_, kHz, ctx_.hz) < need) ++t;
  return t;
}

void WakeTimer::advance(Ticks now) {
  if (!alarmArmed_) return;
  uint32_t s = seconds(now);
  // The signed difference keeps the comparison right across wraparound of the seconds counter. The
  // alarm fires once, disarming itself as it fires.
  if (int32_t(s - alarm_) >= 0) {
    alarmArmed_ = false;
    if (wake_) wake_->raise(0x8);
  }
}

uint32_t WakeTimer::read(uint32_t off, unsigned size, Ticks now) {
  (void)size;
  // Advancing first means a due alarm fires on a read even if the scheduler has not called advance
  // yet.
  advance(now);
  switch (off & ~3u) {
    case kCtrl: return ctrl_;
    case kSeconds: return seconds(now);
    case kAlarm: return alarm_;
    case kReload: return reload_;
    case kCount: return count(now);
  }
  return 0;
}

void WakeTimer::write(uint32_t off, uint32_t value, unsigned size, Ticks now) {
  (void)size;
  // An alarm due before this write fires under the old settings. Rebasing then makes the new
  // values count from now.
  advance(now);
  rebase(now);
  switch (off & ~3u) {
    case kCtrl:
      ctrl_ = value;
      if (value & 1) {
        // Start, and acknowledge a fired alarm.
        if (wake_ && (wake_->status() & 0x8)) wake_->write(WakeCtrl::kStatus, 0x8, 4, now);
      }
      break;
    case kSeconds:
      sec0_ = value;
      break;
    case kAlarm:
      alarm_ = value;
      alarmArmed_ = true;
      break;
    case kReload:
      reload_ = value;
      // The phase is clamped below the new reload so that count() stays within range.
      if (phase_ >= reload()) phase_ = reload() - 1;
      break;
  }
  eventsChanged();
}

uint32_t UpgMisc::readWord(uint32_t off, Ticks now) {
  // This is 27 MHz ticks since power-on, masked to 30 bits, so it wraps after 2^30 ticks, about
  // 39.8 seconds.
  if (off == kTimer27) return uint32_t(muldiv64(now, WakeTimer::kHz, ctx_.hz)) & 0x3FFFFFFFu;
  return StorageBlock::readWord(off, now);
}

CoreRegs::CoreRegs(uint32_t base) : StorageBlock("core-regs", base, 0x40000) {
  // Both threads start at the reset vector, whose vectorBase is 0xBFC00000.
  poke(kRelocThread0, kResetReloc);
  poke(kRelocThread1, kResetReloc);
}

}  // namespace boardsim
