// Device models of the board simulator: the common interface.
//
// Every device is one class with a register map (read/write at an offset of
// its block), an interrupt line (or several) and access to physical memory
// for DMA.  The models are plain portable C++: no operating-system calls, no
// host I/O, no 64-bit-only types, so that the 32-bit host test port can reuse
// them as register fakes.  Host I/O (console bytes) goes through the small
// backend interfaces below, which the simulator or a test implements.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardsim {

// Time in ticks of the undivided processor clock since power-on.
using Ticks = uint64_t;
constexpr Ticks kNever = ~Ticks(0);

// (a * b) / c without overflow for 64-bit a and 32-bit-range b and c.
// Portable (no 128-bit integers): long division in two halves.
inline uint64_t muldiv64(uint64_t a, uint64_t b, uint64_t c) {
  // a = ah * 2^32 + al; ah * b = q1 * c + r1; then
  // a * b / c = q1 * 2^32 + (r1 * 2^32 + al * b) / c, the last division done
  // term by term so that nothing overflows (b, c < 2^32).
  uint64_t ah = a >> 32, al = a & 0xFFFFFFFFu;
  uint64_t q1 = ah * b / c, r1 = ah * b % c;
  uint64_t x = r1 << 32, y = al * b;
  return (q1 << 32) + x / c + y / c + (x % c + y % c) / c;
}

// Where a device's interrupt output goes (the level-2 controller).
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  // Source line 1..96 of the level-2 controller; level-triggered.
  virtual void setIrq(unsigned line, bool level) = 0;
};

// Physical memory as a device sees it for DMA.  Returns false for addresses
// that are not RAM.
class PhysMem {
 public:
  virtual ~PhysMem() = default;
  virtual bool dmaRead(uint32_t pa, void* buf, uint32_t len) = 0;
  virtual bool dmaWrite(uint32_t pa, const void* buf, uint32_t len) = 0;
};

// The environment a device runs in: its clock, interrupt sink, memory and a
// hook to tell the scheduler that its next event time has changed.
struct DeviceContext {
  uint64_t hz = 750000000;      // ticks per second (the processor clock)
  IrqSink* irq = nullptr;
  PhysMem* mem = nullptr;
  // Called when nextEvent() may have moved earlier; may be null.
  void (*eventsChanged)(void* cookie) = nullptr;
  void* cookie = nullptr;
  // Optional trace output for register accesses (text lines); may be null.
  void (*trace)(void* cookie, const char* text) = nullptr;
  void* traceCookie = nullptr;
};

class Device {
 public:
  Device(const char* name, uint32_t base, uint32_t size) : name_(name), base_(base), size_(size) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const char* name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }

  void attach(const DeviceContext& ctx) { ctx_ = ctx; }
  const DeviceContext& context() const { return ctx_; }

  // Register access at `off` within the block; size 1, 2 or 4 bytes.
  virtual uint32_t read(uint32_t off, unsigned size, Ticks now) = 0;
  virtual void write(uint32_t off, uint32_t value, unsigned size, Ticks now) = 0;

  // The next absolute time at which advance() has work to do.
  virtual Ticks nextEvent() const { return kNever; }
  // Bring the device's state up to `now` (fire due events).
  virtual void advance(Ticks now) { (void)now; }

 protected:
  void eventsChanged() {
    if (ctx_.eventsChanged) ctx_.eventsChanged(ctx_.cookie);
  }
  // Ticks of the processor clock for `n` periods of a clock of `hz` Hz.
  Ticks ticksFor(uint64_t n, uint64_t hz) const { return muldiv64(n, ctx_.hz, hz); }
  void trace(const char* text) const {
    if (ctx_.trace) ctx_.trace(ctx_.traceCookie, text);
  }

  DeviceContext ctx_;

 private:
  const char* name_;
  uint32_t base_;
  uint32_t size_;
};

}  // namespace boardsim
