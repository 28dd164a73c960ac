// Host port: register windows and the register accessors (see mmio.h).
#include "host/mmio.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "host/machine.h"

#include <mips/io.h>

namespace varnu::host {

namespace {

// One mapped range: its host base, length, physical start, and the model that receives its
// accesses.
struct window {
  uintptr_t base;
  u32 size;
  varnu::phys_addr_t phys;
  mmio_device *dev;
};
// Every live mmio_window is listed here; find and mmio_address scan it in order.
std::vector<window> windows;

const window *find(uintptr_t a) {
  for (const window &w : windows)
    if (a - w.base < w.size) return &w;
  return nullptr;
}

}  // namespace

mmio_window::mmio_window(varnu::phys_addr_t phys, u32 size, mmio_device *dev) : phys_(phys), size_(size) {
  // Reserved and inaccessible: only the accessors may use it.
  void *m = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A failed reservation stops the program instead of leaving a window without a range.
  if (m == MAP_FAILED) fatal("cannot reserve a %u-byte register window", size);
  base_ = m;
  windows.push_back({reinterpret_cast<uintptr_t>(m), size, phys, dev});
}

mmio_window::~mmio_window() {
  // The entry is removed before the range is unmapped, so accessor calls on those addresses are no
  // longer routed to the device.
  for (size_t i = 0; i < windows.size(); i++) {
    if (windows[i].base == reinterpret_cast<uintptr_t>(base_)) {
      windows.erase(windows.begin() + i);
      break;
    }
  }
  munmap(base_, size_);
}

void *mmio_address(varnu::phys_addr_t phys) {
  for (const window &w : windows)
    if (phys - w.phys < w.size) return reinterpret_cast<void *>(w.base + (phys - w.phys));
  return nullptr;
}

u32 register_bank::read(u32 offset, unsigned width) {
  // The whole 32-bit word holding the offset is read, and at() throws for offsets past the bank;
  // hooks are keyed by the aligned word, so a byte read at 0x22 also runs the hook for 0x20.
  u32 v = regs_.at(offset / 4);
  auto h = read_hooks_.find(offset & ~3u);
  if (h != read_hooks_.end()) v = h->second(v);
  unsigned shift = (offset & 3) * 8;
  // Width 4 is special-cased because shifting 1u by 32 is undefined; width 2 at offset 0x12 gives
  // shift 16 and mask 0xffff.
  u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  return (v >> shift) & mask;
}

void register_bank::write(u32 offset, u32 value, unsigned width) {
  u32 &r = regs_.at(offset / 4);
  unsigned shift = (offset & 3) * 8;
  // The mask is moved to the accessed bytes: width 1 at offset 0x31 gives mask 0xff00, so only
  // those bits of the stored word change.
  u32 mask = width == 4 ? 0xffffffffu : ((1u << (8 * width)) - 1) << shift;
  r = (r & ~mask) | ((value << shift) & mask);
  // The log keeps the value and width as written, not the merged register.
  writes_.push_back({offset, value, width});
  auto h = write_hooks_.find(offset & ~3u);
  // The hook receives the merged register value, not the raw value written.
  if (h != write_hooks_.end()) h->second(r);
}

}  // namespace varnu::host

namespace varnu {

u32 __host_mmio_read(const volatile void *addr, unsigned width) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  // Offsets passed to the model count from the window's base; outside any window the access is a
  // direct load, and any width other than 1 or 2 reads 32 bits.
  if (const host::window *w = host::find(a)) return w->dev->read(static_cast<u32>(a - w->base), width);
  switch (width) {
    case 1:
      return *static_cast<const volatile u8 *>(addr);
    case 2:
      return *static_cast<const volatile u16 *>(addr);
    default:
      return *static_cast<const volatile u32 *>(addr);
  }
}

void __host_mmio_write(volatile void *addr, u32 value, unsigned width) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  if (const host::window *w = host::find(a)) {
    w->dev->write(static_cast<u32>(a - w->base), value, width);
    return;
  }
  switch (width) {
    case 1:
      *static_cast<volatile u8 *>(addr) = static_cast<u8>(value);
      break;
    case 2:
      *static_cast<volatile u16 *>(addr) = static_cast<u16>(value);
      break;
    default:
      *static_cast<volatile u32 *>(addr) = value;
      break;
  }
}

}  // namespace varnu
