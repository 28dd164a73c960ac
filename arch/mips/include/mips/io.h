// Memory-mapped register access: single loads and stores of the given
// width, with no barrier and no byte swap (the devices' registers are
// little-endian like the processor); the "be" forms swap the bytes of the
// value; the "rep" forms move count elements between one device address
// and consecutive buffer elements.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace varnu {

// Base address added to I/O port numbers; -1 (no port space) until the
// platform sets one.
extern unsigned long mips_io_port_base;

__always_inline u8 ioread8(const volatile void __iomem *a) { return *static_cast<const volatile u8 *>(a); }
__always_inline u16 ioread16(const volatile void __iomem *a) { return *static_cast<const volatile u16 *>(a); }
__always_inline u32 ioread32(const volatile void __iomem *a) { return *static_cast<const volatile u32 *>(a); }
__always_inline void iowrite8(u8 v, volatile void __iomem *a) { *static_cast<volatile u8 *>(a) = v; }
__always_inline void iowrite16(u16 v, volatile void __iomem *a) { *static_cast<volatile u16 *>(a) = v; }
__always_inline void iowrite32(u32 v, volatile void __iomem *a) { *static_cast<volatile u32 *>(a) = v; }

// Byte swaps in shifts and masks: this processor has no swap instruction
// and the compiler's built-in would call a helper.
__always_inline u16 __io_swab16(u16 x) { return static_cast<u16>((x << 8) | (x >> 8)); }
__always_inline u32 __io_swab32(u32 x) {
  return (x << 24) | ((x & 0xff00) << 8) | ((x >> 8) & 0xff00) | (x >> 24);
}

__always_inline u16 ioread16be(const volatile void __iomem *a) { return __io_swab16(ioread16(a)); }
__always_inline u32 ioread32be(const volatile void __iomem *a) { return __io_swab32(ioread32(a)); }
__always_inline void iowrite16be(u16 v, volatile void __iomem *a) { iowrite16(__io_swab16(v), a); }
__always_inline void iowrite32be(u32 v, volatile void __iomem *a) { iowrite32(__io_swab32(v), a); }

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

// The address of I/O port `port` (count ports), or NULL for ports at or
// above 0x10000 and while no port base is set.
void __iomem *ioport_map(unsigned long port, unsigned int count);
// Nothing to undo.
void ioport_unmap(void __iomem *addr);

}  // namespace varnu
