// Hexadecimal digits, conversions and hex dumps.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

extern const char hex_asc[];        // "0123456789abcdef"
extern const char hex_asc_upper[];  // "0123456789ABCDEF"

inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }

// Two lower-case (upper-case) digits of byte; returns the position after them.
inline char *hex_byte_pack(char *p, u8 byte) {
  *p++ = hex_asc_hi(byte);
  *p++ = hex_asc_lo(byte);
  return p;
}
inline char *hex_byte_pack_upper(char *p, u8 byte) {
  *p++ = hex_asc_upper_hi(byte);
  *p++ = hex_asc_upper_lo(byte);
  return p;
}

// 0-15 for a hex digit of either case, -1 otherwise.
int hex_to_bin(char ch);
// count bytes from 2 * count hex digits; 0, or -1 at the first bad pair
// (the bytes before it are already stored).
int hex2bin(u8 *dst, const char *src, size_t count);
// 2 lower-case digits per byte, no NUL; returns the position after them.
char *bin2hex(char *dst, const void *src, size_t count);

enum { DUMP_PREFIX_NONE, DUMP_PREFIX_ADDRESS, DUMP_PREFIX_OFFSET };

// One line of a hex dump (16 or 32 bytes, grouped in 1, 2, 4 or 8 bytes,
// optionally followed by the bytes as ASCII).  Returns the length of the line,
// or the length it would need when linebuf is too small.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);
// The whole area as lines through printk, each with the level, the prefix
// and (by prefix_type) the row's address or offset.
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);

}  // namespace varnu
