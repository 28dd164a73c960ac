// Host port: memory-mapped registers that tests program.  A device model
// is mapped at a physical address; the window it gets is a reserved range
// of host addresses that the port's register accessors (mips/io.h: ioread32,
// iowrite32, ...) send to the model.  Touching the window directly, without
// the accessors, faults.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include <varnu/types.h>

namespace varnu::host {

using varnu::u32;

class mmio_device {
 public:
  virtual ~mmio_device() = default;
  // offset from the window's start; width 1, 2 or 4 bytes
  virtual u32 read(u32 offset, unsigned width) = 0;
  virtual void write(u32 offset, u32 value, unsigned width) = 0;
};

// A device mapped at physical `phys` for `size` bytes while this object
// lives.
class mmio_window {
 public:
  mmio_window(varnu::phys_addr_t phys, u32 size, mmio_device *dev);
  ~mmio_window();
  mmio_window(const mmio_window &) = delete;
  mmio_window &operator=(const mmio_window &) = delete;
  // The kernel address of the registers (what ioremap would give).
  void *addr() const { return base_; }
  varnu::phys_addr_t phys() const { return phys_; }

 private:
  void *base_;
  varnu::phys_addr_t phys_;
  u32 size_;
};

// The window address of a physical register address, or nullptr when no
// window maps it.
void *mmio_address(varnu::phys_addr_t phys);

// A bank of 32-bit registers: plain storage that records every write, with
// optional per-register behaviour.
class register_bank : public mmio_device {
 public:
  explicit register_bank(u32 size) : regs_(size / 4) {}
  u32 read(u32 offset, unsigned width) override;
  void write(u32 offset, u32 value, unsigned width) override;

  u32 &reg(u32 offset) { return regs_.at(offset / 4); }
  // The register's value as a read sees it: on_read(stored value).
  void on_read(u32 offset, std::function<u32(u32 stored)> fn) { read_hooks_[offset] = std::move(fn); }
  // Runs after a write was stored, with the stored value (reg() can change it).
  void on_write(u32 offset, std::function<void(u32 value)> fn) { write_hooks_[offset] = std::move(fn); }
  struct access {
    u32 offset, value;
    unsigned width;
  };
  const std::vector<access> &writes() const { return writes_; }

 private:
  std::vector<u32> regs_;
  std::map<u32, std::function<u32(u32)>> read_hooks_;
  std::map<u32, std::function<void(u32)>> write_hooks_;
  std::vector<access> writes_;
};

}  // namespace varnu::host
