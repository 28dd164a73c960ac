// Hexadecimal conversions and the hex dumps drivers print for packets and
// registers.
#include <varnu/hex.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include <varnu/ctype.h>

namespace varnu {

int hex_to_bin(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  char lower = static_cast<char>(ch | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count) {
  while (count--) {
    // The second character is looked at only after the first proved a
    // digit, so a text that ends early is never read past its NUL.
    int hi = hex_to_bin(*src++);
    if (hi < 0) return -1;
    int lo = hex_to_bin(*src++);
    if (lo < 0) return -1;
    *dst++ = static_cast<u8>(hi << 4 | lo);
  }
  return 0;
}

char *bin2hex(char *dst, const void *src, size_t count) {
  const u8 *s = static_cast<const u8 *>(src);
  while (count--) dst = hex_byte_pack(dst, *s++);
  return dst;
}

namespace {

template <typename T>
T load_unaligned(const u8 *p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii) {
  const u8 *ptr = static_cast<const u8 *>(buf);

  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  if (len > static_cast<size_t>(rowsize)) len = rowsize;
  if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) groupsize = 1;
  if (len % groupsize) groupsize = 1;

  const int ngroups = static_cast<int>(len) / groupsize;
  const int ascii_column = rowsize * 2 + rowsize / groupsize + 1;
  // What a full line needs (returned when the buffer is too small).
  const int full = ascii ? ascii_column + static_cast<int>(len) : (groupsize * 2 + 1) * ngroups - 1;

  // An empty line is 0 long, whatever the room (the formula above would
  // give -1 without the ASCII column).
  if (!len) {
    if (linebuflen) linebuf[0] = '\0';
    return 0;
  }
  if (!linebuflen) return full;

  size_t lx = 0;
  if (groupsize > 1) {
    // Each group is read in the processor's byte order and must fit whole.
    for (int j = 0; j < ngroups; ++j) {
      const u8 *g = ptr + j * groupsize;
      const char *sep = j ? " " : "";
      size_t room = linebuflen - lx;
      int n;
      if (groupsize == 8)
        n = snprintf(linebuf + lx, room, "%s%16.16llx", sep, load_unaligned<unsigned long long>(g));
      else if (groupsize == 4)
        n = snprintf(linebuf + lx, room, "%s%8.8x", sep, load_unaligned<u32>(g));
      else
        n = snprintf(linebuf + lx, room, "%s%4.4x", sep, load_unaligned<u16>(g));
      if (static_cast<size_t>(n) >= room) return full;
      lx += n;
    }
  } else {
    // Byte by byte: every character needs room for itself and a NUL.
    for (size_t j = 0; j < len; ++j) {
      const char out[3] = {hex_asc_hi(ptr[j]), hex_asc_lo(ptr[j]), ' '};
      for (char c : out) {
        if (linebuflen < lx + 2) goto overflow;
        linebuf[lx++] = c;
      }
    }
    --lx;  // no space after the last byte
  }

  if (ascii) {
    while (lx < static_cast<size_t>(ascii_column)) {
      if (linebuflen < lx + 2) goto overflow;
      linebuf[lx++] = ' ';
    }
    for (size_t j = 0; j < len; ++j) {
      if (linebuflen < lx + 2) goto overflow;
      char c = static_cast<char>(ptr[j]);
      linebuf[lx++] = (ptr[j] < 0x80 && isprint(c)) ? c : '.';
    }
  }
  linebuf[lx] = '\0';
  return static_cast<int>(lx);

overflow:
  linebuf[lx] = '\0';
  return full;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii) {
  const u8 *ptr = static_cast<const u8 *>(buf);
  char linebuf[32 * 3 + 2 + 32 + 1];

  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  for (size_t i = 0; i < len; i += rowsize) {
    size_t linelen = min(len - i, static_cast<size_t>(rowsize));
    hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
    switch (prefix_type) {
      case DUMP_PREFIX_ADDRESS:
        printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
        break;
      case DUMP_PREFIX_OFFSET:
        printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned int>(i), linebuf);
        break;
      default:
        printk("%s%s%s\n", level, prefix_str, linebuf);
        break;
    }
  }
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len) {
  print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

}  // namespace varnu
