// Fixed-width and size types.  Built from the compiler's own predefined
// macros so kernel code needs no library header, and identical to the host C
// library's typedefs so host test programs can include both.
#pragma once

typedef __INT8_TYPE__ int8_t;
typedef __INT16_TYPE__ int16_t;
typedef __INT32_TYPE__ int32_t;
typedef __INT64_TYPE__ int64_t;
typedef __UINT8_TYPE__ uint8_t;
typedef __UINT16_TYPE__ uint16_t;
typedef __UINT32_TYPE__ uint32_t;
typedef __UINT64_TYPE__ uint64_t;
typedef __INTPTR_TYPE__ intptr_t;
typedef __UINTPTR_TYPE__ uintptr_t;
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;

namespace varnu {

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef __PTRDIFF_TYPE__ ssize_t;
typedef s64 loff_t;
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef u32 gfp_t;

// Byte-order annotated types: the target is little-endian; these names only
// document what a field holds on the wire or on disk.
typedef u16 le16;
typedef u32 le32;
typedef u64 le64;
typedef u16 be16;
typedef u32 be32;
typedef u64 be64;

}  // namespace varnu

#ifdef __mips__
static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "o32 target");
#endif
