// 16550A UART with 32-bit registers 4 bytes apart (value in bits 7..0),
// clocked at 81 MHz: FIFOs of 16 bytes, IER/IIR/FCR/LCR/MCR/LSR/MSR/SCR,
// receive interrupt at the FIFO trigger level plus the character time-out,
// THRE interrupt re-raised when IER enables it, modem lines and loop-back.
#pragma once

#include <deque>

#include "device.h"

namespace boardsim {

// Where transmitted bytes go.
class UartBackend {
 public:
  virtual ~UartBackend() = default;
  virtual void txByte(uint8_t byte) = 0;
};

class Uart16550 : public Device {
 public:
  static constexpr uint32_t kClockHz = 81000000;
  static constexpr unsigned kFifoSize = 16;

  // Register indexes (offset = index * 4).
  enum Reg : unsigned { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

  // `irqLine`: the level-2 source line.  `firmwareInit`: leave the line
  // settings the boot firmware would (8N1 at 115200, DTR and RTS).
  Uart16550(const char* name, uint32_t base, unsigned irqLine, bool firmwareInit);

  void setBackend(UartBackend* b) { backend_ = b; }
  // Transmit paced at the programmed baud rate (true) or instantly (false).
  void setPaced(bool paced) { paced_ = paced; }
  bool paced() const { return paced_; }

  // Host side: bytes waiting to be received on the line.
  void pushInput(const uint8_t* data, size_t n, Ticks now);
  size_t inputPending() const { return hostIn_.size(); }
  // Inject a break condition (a NUL with LSR.BI).
  void injectBreak(Ticks now);
  // Modem input lines (used when not in loop-back).
  void setModemLines(bool dcd, bool dsr, bool cts, bool ri);
  // Bytes consumed by the guest (RBR reads) and bytes transmitted, for the
  // simulator's progress accounting.
  uint64_t bytesRead() const { return bytesRead_; }
  uint64_t bytesWritten() const { return bytesWritten_; }

  uint32_t read(uint32_t off, unsigned size, Ticks now) override;
  void write(uint32_t off, uint32_t value, unsigned size, Ticks now) override;
  Ticks nextEvent() const override;
  void advance(Ticks now) override;

  bool irqPending() const { return iirValue() != 0x01; }
  Ticks charTicks() const;  // one character on the line, in processor ticks

 private:
  uint8_t iirValue() const;  // without the FIFO bits
  uint8_t lsrValue() const;
  uint8_t msrLines() const;
  unsigned trigger() const;
  void updateIrq();
  void updateModem();
  void txComplete(uint8_t byte);
  void startRxIfIdle(Ticks now);
  void clearRx() { rxCount_ = 0; rxHead_ = 0; rxTimeoutArmed_ = false; }

  unsigned irqLine_;
  UartBackend* backend_ = nullptr;
  bool paced_ = false;

  uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
  bool fifoOn_ = false;
  uint8_t fcrTrig_ = 0;      // FCR bits 7..6
  uint8_t lsrErr_ = 0;       // OE/PE/FE/BI (bits 1..4)
  bool lsrFifoErr_ = false;  // LSR bit 7
  bool thre_ = false;        // THRE interrupt condition
  uint8_t msrDelta_ = 0;     // MSR bits 3..0
  uint8_t lines_ = 0xB0;     // external DCD|RI|DSR|CTS in MSR bit positions
  uint8_t lastLines_ = 0xB0;

  uint8_t rx_[kFifoSize] = {};
  unsigned rxHead_ = 0, rxCount_ = 0;
  Ticks rxLastActivity_ = 0;
  bool rxTimeoutArmed_ = false;
  Ticks rxNextArrival_ = kNever;
  std::deque<uint8_t> hostIn_;

  uint8_t tx_[kFifoSize] = {};
  unsigned txHead_ = 0, txCount_ = 0;
  bool txShifting_ = false;
  uint8_t txShiftByte_ = 0;
  Ticks txDone_ = kNever;

  uint64_t bytesRead_ = 0, bytesWritten_ = 0;
};

}  // namespace boardsim
