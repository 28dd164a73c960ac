// Host port: memory-mapped register access.  An address inside a register
// window that a test mapped (tests/host/mmio.h) reaches that window's
// device model; any other address is plain memory, read and written with
// one access of the given width.  Same routines as the target: no barrier,
// no byte swap except in the "be" forms.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace varnu {

u32 __host_mmio_read(const volatile void __iomem *addr, unsigned width);
void __host_mmio_write(volatile void __iomem *addr, u32 value, unsigned width);

__always_inline u8 ioread8(const volatile void __iomem *a) { return static_cast<u8>(__host_mmio_read(a, 1)); }
__always_inline u16 ioread16(const volatile void __iomem *a) { return static_cast<u16>(__host_mmio_read(a, 2)); }
__always_inline u32 ioread32(const volatile void __iomem *a) { return __host_mmio_read(a, 4); }
__always_inline void iowrite8(u8 v, volatile void __iomem *a) { __host_mmio_write(a, v, 1); }
__always_inline void iowrite16(u16 v, volatile void __iomem *a) { __host_mmio_write(a, v, 2); }
__always_inline void iowrite32(u32 v, volatile void __iomem *a) { __host_mmio_write(a, v, 4); }

__always_inline u16 ioread16be(const volatile void __iomem *a) { return __builtin_bswap16(ioread16(a)); }
__always_inline u32 ioread32be(const volatile void __iomem *a) { return __builtin_bswap32(ioread32(a)); }
__always_inline void iowrite16be(u16 v, volatile void __iomem *a) { iowrite16(__builtin_bswap16(v), a); }
__always_inline void iowrite32be(u32 v, volatile void __iomem *a) { iowrite32(__builtin_bswap32(v), a); }

inline void ioread8_rep(const volatile void __iomem *a, void *buf, unsigned long count) {
  for (u8 *p = static_cast<u8 *>(buf); count--;) *p++ = ioread8(a);
}
inline void ioread16_rep(const volatile void __iomem *a, void *buf, unsigned long count) {
  for (u16 *p = static_cast<u16 *>(buf); count--;) *p++ = ioread16(a);
}
inline void ioread32_rep(const volatile void __iomem *a, void *buf, unsigned long count) {
  for (u32 *p = static_cast<u32 *>(buf); count--;) *p++ = ioread32(a);
}
inline void iowrite8_rep(volatile void __iomem *a, const void *buf, unsigned long count) {
  for (const u8 *p = static_cast<const u8 *>(buf); count--;) iowrite8(*p++, a);
}
inline void iowrite16_rep(volatile void __iomem *a, const void *buf, unsigned long count) {
  for (const u16 *p = static_cast<const u16 *>(buf); count--;) iowrite16(*p++, a);
}
inline void iowrite32_rep(volatile void __iomem *a, const void *buf, unsigned long count) {
  for (const u32 *p = static_cast<const u32 *>(buf); count--;) iowrite32(*p++, a);
}

}  // namespace varnu
