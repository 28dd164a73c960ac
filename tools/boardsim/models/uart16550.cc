/*
 * Models a 16550A UART as eight byte-wide registers four bytes apart. Guest accesses drive the
 * divisor latch, the FIFOs and the interrupt conditions, while host bytes from pushInput arrive
 * one character time apart. Each access and host call first runs advance(now), which replays
 * receive arrivals, transmit completions and the receive time-out in time order. nextEvent reports
 * the earliest event still pending, and eventsChanged signals when that time moves. iirValue
 * derives the interrupt from this state, and updateIrq drives the line after each change.
 */
#include "uart16550.h"


namespace boardsim {

namespace {
constexpr uint8_t kIerRx = 0x01, kIerThre = 0x02, kIerRls = 0x04, kIerMsi = 0x08;
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrBi = 0x10, kLsrThre = 0x20, kLsrTemt = 0x40;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrLoop = 0x10;
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
}  // namespace

// With firmwareInit, LCR 0x03 selects 8N1, and divisor 44 gives 81 MHz / (16 × 44) ≈ 115057 baud.
Uart16550::Uart16550(const char* name, uint32_t base, unsigned irqLine, bool firmwareInit)
    : Device(name, base, 0x20), irqLine_(irqLine) {
  if (firmwareInit) {
    lcr_ = 0x03;
    dll_ = 44;
    dlm_ = 0;
    mcr_ = kMcrDtr | kMcrRts;
  }
  // Seeds edge detection so no delta bits appear before a real change of the lines.
  lastLines_ = msrLines();
}

Ticks Uart16550::charTicks() const {
  // Start bit, 5-8 data bits, optional parity, 1, 1.5 or 2 stop bits; in
  // half bits so that 1.5 stop bits stay exact.
  unsigned data = 5 + (lcr_ & 3);
  unsigned halfBits = 2 * (1 + data + ((lcr_ & 0x08) ? 1 : 0));
  // For 8N1 this is 2 × (1 + 8) = 18 half bits, plus 2 for one stop bit, 20 in all.
  halfBits += (lcr_ & 0x04) ? (data == 5 ? 3 : 4) : 2;
  unsigned divisor = dll_ | (dlm_ << 8);
  if (divisor == 0) divisor = 0x10000;
  // halfBits × 8 equals bits × 16 UART clocks. 8N1 at divisor 44 takes 7040 clocks, converted to
  // processor ticks by ctx_.hz over kClockHz.
  Ticks t = muldiv64(uint64_t(halfBits) * 8 * divisor, ctx_.hz, kClockHz);
  return t ? t : 1;
}

unsigned Uart16550::trigger() const {
  static const unsigned levels[4] = {1, 4, 8, 14};
  // fcrTrig_ >> 6 is 0..3, so for example FCR 0xC0 selects 14 bytes.
  return fifoOn_ ? levels[fcrTrig_ >> 6] : 1;
}

uint8_t Uart16550::msrLines() const {
  if (mcr_ & kMcrLoop) {
    uint8_t v = 0;
    if (mcr_ & kMcrRts) v |= kMsrCts;
    if (mcr_ & kMcrDtr) v |= kMsrDsr;
    if (mcr_ & kMcrOut1) v |= kMsrRi;
    if (mcr_ & kMcrOut2) v |= kMsrDcd;
    return v;
  }
  return lines_;
}

void Uart16550::updateModem() {
  uint8_t now = msrLines();
  // Delta bits accumulate in msrDelta_ until an MSR read clears them.
  uint8_t changed = now ^ lastLines_;
  if (changed & kMsrCts) msrDelta_ |= 0x01;
  if (changed & kMsrDsr) msrDelta_ |= 0x02;
  if ((lastLines_ & kMsrRi) && !(now & kMsrRi)) msrDelta_ |= 0x04;  // trailing edge
  if (changed & kMsrDcd) msrDelta_ |= 0x08;
  lastLines_ = now;
}

// Priority is line status, then received data at the trigger level, then the character time-out,
// then THRE, then modem status. 0x01 means no interrupt, which is what irqPending tests.
uint8_t Uart16550::iirValue() const {
  if ((ier_ & kIerRls) && lsrErr_) return 0x06;
  if (ier_ & kIerRx) {
    if (rxCount_ >= trigger() && rxCount_ > 0) return 0x04;
    if (fifoOn_ && rxTimeoutArmed_ && rxCount_ > 0) return 0x0C;
  }
  if ((ier_ & kIerThre) && thre_) return 0x02;
  if ((ier_ & kIerMsi) && msrDelta_) return 0x00;
  return 0x01;
}

uint8_t Uart16550::lsrValue() const {
  uint8_t v = lsrErr_;
  if (rxCount_) v |= kLsrDr;
  if (lsrFifoErr_) v |= 0x80;
  // Unpaced, bytes leave at once, so the transmitter always reads empty. Paced, TEMT also needs
  // the shift register to be idle.
  if (!paced_) {
    v |= kLsrThre | kLsrTemt;
  } else {
    if (txCount_ == 0) v |= kLsrThre;
    if (txCount_ == 0 && !txShifting_) v |= kLsrTemt;
  }
  return v;
}

void Uart16550::updateIrq() {
  if (ctx_.irq) ctx_.irq->setIrq(irqLine_, irqPending());
}

void Uart16550::txComplete(uint8_t byte) {
  ++bytesWritten_;
  if (mcr_ & kMcrLoop) {
    // Loop-back: the transmitter feeds the receiver, nothing leaves.
    unsigned cap = fifoOn_ ? kFifoSize : 1;
    // In loop-back, overflow sets overrun and loses the byte, unlike host input, which waits for
    // room.
    if (rxCount_ < cap) {
      rx_[(rxHead_ + rxCount_) % kFifoSize] = byte;
      ++rxCount_;
    } else {
      lsrErr_ |= kLsrOe;
    }
    return;
  }
  if (backend_) backend_->txByte(byte);
}

void Uart16550::startRxIfIdle(Ticks now) {
  if (rxNextArrival_ == kNever && !hostIn_.empty()) {
    rxNextArrival_ = now + charTicks();
    eventsChanged();
  }
}

void Uart16550::pushInput(const uint8_t* data, size_t n, Ticks now) {
  // Events due before now are handled before the new bytes are queued.
  advance(now);
  for (size_t i = 0; i < n; ++i) hostIn_.push_back(data[i]);
  startRxIfIdle(now);
}

void Uart16550::injectBreak(Ticks now) {
  advance(now);
  unsigned cap = fifoOn_ ? kFifoSize : 1;
  // A full FIFO loses the NUL, but BI is still reported.
  if (rxCount_ < cap) {
    rx_[(rxHead_ + rxCount_) % kFifoSize] = 0;
    ++rxCount_;
  }
  lsrErr_ |= kLsrBi;
  if (fifoOn_) lsrFifoErr_ = true;
  rxLastActivity_ = now;
  rxTimeoutArmed_ = false;
  updateIrq();
  eventsChanged();
}

void Uart16550::setModemLines(bool dcd, bool dsr, bool cts, bool ri) {
  lines_ = uint8_t((dcd ? kMsrDcd : 0) | (dsr ? kMsrDsr : 0) | (cts ? kMsrCts : 0) | (ri ? kMsrRi : 0));
  updateModem();
  updateIrq();
}

Ticks Uart16550::nextEvent() const {
  Ticks t = rxNextArrival_;
  if (txDone_ < t) t = txDone_;
  // After it fires, the time-out stays armed, and so out of this search, until receive activity or
  // an RBR read disarms it.
  if (fifoOn_ && rxCount_ > 0 && !rxTimeoutArmed_) {
    Ticks to = rxLastActivity_ + 4 * charTicks();
    if (to < t) t = to;
  }
  return t;
}

void Uart16550::advance(Ticks now) {
  bool changed = false;
  // Handles one due event per pass and then searches again, because each event can schedule
  // another. Ties go to transmit first, then receive, then the time-out.
  for (;;) {
    // Which event comes first?
    Ticks tRx = rxNextArrival_, tTx = txDone_;
    Ticks tTo = (fifoOn_ && rxCount_ > 0 && !rxTimeoutArmed_) ? rxLastActivity_ + 4 * charTicks() : kNever;
    Ticks t = tRx;
    if (tTx < t) t = tTx;
    if (tTo < t) t = tTo;
    if (t > now) break;
    changed = true;
    // The finished byte leaves, then the oldest FIFO byte starts shifting. THRE rises when that
    // move empties the FIFO.
    if (t == tTx) {
      txShifting_ = false;
      txComplete(txShiftByte_);
      txDone_ = kNever;
      if (txCount_) {
        txShiftByte_ = tx_[txHead_];
        txHead_ = (txHead_ + 1) % kFifoSize;
        --txCount_;
        txShifting_ = true;
        txDone_ = t + charTicks();
        if (txCount_ == 0) thre_ = true;
      }
    } else if (t == tRx) {
      unsigned cap = fifoOn_ ? kFifoSize : 1;
      if (rxCount_ < cap && !hostIn_.empty()) {
        rx_[(rxHead_ + rxCount_) % kFifoSize] = hostIn_.front();
        hostIn_.pop_front();
        ++rxCount_;
        rxLastActivity_ = t;
        rxTimeoutArmed_ = false;
        rxNextArrival_ = hostIn_.empty() ? kNever : t + charTicks();
      } else {
        // No room: the sender waits until the guest reads (no overrun).
        rxNextArrival_ = kNever;
      }
    } else {
      // Arming makes iirValue report the time-out and keeps it from firing again.
      rxTimeoutArmed_ = true;
    }
  }
  if (changed) updateIrq();
}

uint32_t Uart16550::read(uint32_t off, unsigned size, Ticks now) {
  (void)size;
  if (off & 3) return 0;
  advance(now);
  unsigned reg = off >> 2;
  uint8_t v = 0;
  // DLAB (LCR bit 7) maps RBR and IER to the two divisor latch bytes.
  bool dlab = lcr_ & 0x80;
  switch (reg) {
    case RBR:
      if (dlab) {
        v = dll_;
        break;
      }
      if (rxCount_) {
        v = rx_[rxHead_];
        rxHead_ = (rxHead_ + 1) % kFifoSize;
        --rxCount_;
        ++bytesRead_;
        if (rxCount_ == 0) lsrFifoErr_ = false;
        // A sender stopped by a full FIFO resumes one character time after this read.
        bool wasFull = rxNextArrival_ == kNever && !hostIn_.empty();
        if (wasFull) {
          rxNextArrival_ = now + charTicks();
        }
      }
      // Even a read of an empty FIFO restarts the time-out window.
      rxLastActivity_ = now;
      rxTimeoutArmed_ = false;
      eventsChanged();
      break;
    case IER:
      v = dlab ? dlm_ : uint8_t(ier_ & 0x0F);
      break;
    case IIR: {
      uint8_t id = iirValue();
      if (id == 0x02) thre_ = false;  // reading IIR while it reports THRE clears it
      v = uint8_t(id | (fifoOn_ ? 0xC0 : 0));
      break;
    }
    case LCR:
      v = lcr_;
      break;
    case MCR:
      v = mcr_ & 0x1F;
      break;
    case LSR:
      v = lsrValue();
      lsrErr_ = 0;
      lsrFifoErr_ = false;
      break;
    case MSR:
      v = uint8_t(msrLines() | msrDelta_);
      msrDelta_ = 0;
      break;
    case SCR:
      v = scr_;
      break;
  }
  updateIrq();
  return v;
}

void Uart16550::write(uint32_t off, uint32_t value, unsigned size, Ticks now) {
  (void)size;
  if (off & 3) return;
  advance(now);
  uint8_t v = uint8_t(value);
  bool dlab = lcr_ & 0x80;
  switch (off >> 2) {
    case RBR:
      if (dlab) {
        dll_ = v;
        break;
      }
      thre_ = false;
      if (!paced_) {
        txComplete(v);
        thre_ = true;  // the holding register empties at once
      } else {
        unsigned cap = fifoOn_ ? kFifoSize : 1;
        // An idle transmitter takes the byte straight into the shift register, so the holding
        // register is empty and THRE rises at once.
        if (!txShifting_) {
          txShiftByte_ = v;
          txShifting_ = true;
          txDone_ = now + charTicks();
          thre_ = true;
          eventsChanged();
        } else if (txCount_ < cap) {
          tx_[(txHead_ + txCount_) % kFifoSize] = v;
          ++txCount_;
        }
        // A full transmitter drops the byte, as the hardware overwrites it.
      }
      break;
    case IER: {
      if (dlab) {
        dlm_ = v;
        break;
      }
      uint8_t old = ier_;
      ier_ = v & 0x0F;
      bool txEmpty = paced_ ? txCount_ == 0 : true;
      // Enabling the THRE interrupt while the transmit FIFO is empty raises THRE again.
      if (!(old & kIerThre) && (ier_ & kIerThre) && txEmpty) thre_ = true;
      break;
    }
    case IIR: {  // FCR
      bool on = v & 0x01;
      // Toggling FIFO enable empties both FIFOs. The trigger level is latched only by writes that
      // leave the FIFOs on.
      if (on != fifoOn_) {
        clearRx();
        txCount_ = 0;
      }
      fifoOn_ = on;
      if (on) {
        if (v & 0x02) clearRx();
        if (v & 0x04) {
          txCount_ = 0;
          thre_ = true;
        }
        fcrTrig_ = v & 0xC0;
      }
      if (rxNextArrival_ == kNever) startRxIfIdle(now);
      eventsChanged();
      break;
    }
    case LCR:
      lcr_ = v;
      break;
    case MCR:
      mcr_ = v & 0x1F;
      // In loop-back, MSR follows MCR, so an MCR write can set delta bits.
      updateModem();
      break;
    case LSR:
    case MSR:
      break;
    case SCR:
      scr_ = v;
      break;
  }
  updateIrq();
}

}  // namespace boardsim
