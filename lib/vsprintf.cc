// Formatted output: the printf engine and the %p extensions that print
// kernel objects.
//
// The engine never allocates, never sleeps and keeps its state on the stack,
// so it runs in interrupt handlers and on the oops path.  Output positions
// are carried as plain addresses (pos_t): a character is stored only while
// the position is below the end, but the position always advances, so the
// final position minus the start is the length the whole text would have.
// Carrying them as integers keeps that arithmetic defined when the buffer is
// NULL (size 0) or the text runs past the end.
#include <mips/page.h>
#include <varnu/bug.h>
#include <varnu/hex.h>
#include <varnu/ioport.h>
#include <varnu/kallsyms.h>
#include <varnu/kernel.h>
#include <varnu/lib_placeholders.h>
#include <varnu/limits.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>
#include <varnu/uuid.h>

#include <varnu/bitops.h>
#include <varnu/ctype.h>

namespace varnu {


// Digit characters indexed by nibble value 0 to 15; number() instead ORs SMALL into hex_asc_upper
// to get lower case.
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

// Read by restricted_pointer for %pK: 0 prints the pointer, 1 prints it only to callers the hook
// allows, and any other value prints zero.
int kptr_restrict;

namespace {

using pos_t = uintptr_t;

// ---------------------------------------------------------------------------
// The conversion record: one 8-byte value passed between the steps.

enum format_type : u8 {
  FORMAT_TYPE_NONE,  // plain text
  // WIDTH and PRECISION mean a '*' was seen: the engine fetches an int argument and calls
  // format_decode again for the same conversion.
  FORMAT_TYPE_WIDTH,
  FORMAT_TYPE_PRECISION,
  FORMAT_TYPE_CHAR,
  FORMAT_TYPE_STR,
  FORMAT_TYPE_PTR,
  FORMAT_TYPE_PERCENT_CHAR,
  // An unknown conversion letter: the engine stops producing output there.
  FORMAT_TYPE_INVALID,
  FORMAT_TYPE_LONG_LONG,
  // Each unsigned kind is followed directly by its signed one (ULONG/LONG, UBYTE/BYTE,
  // USHORT/SHORT, UINT/INT), so format_decode picks the signed one by adding the SIGN bit, whose
  // value is 1.
  FORMAT_TYPE_ULONG,
  FORMAT_TYPE_LONG,
  FORMAT_TYPE_UBYTE,
  FORMAT_TYPE_BYTE,
  FORMAT_TYPE_USHORT,
  FORMAT_TYPE_SHORT,
  FORMAT_TYPE_UINT,
  FORMAT_TYPE_INT,
  FORMAT_TYPE_SIZE_T,
  FORMAT_TYPE_PTRDIFF,
};

constexpr unsigned SIGN = 0x01;     // signed conversion
constexpr unsigned LEFT = 0x02;     // left-justify
constexpr unsigned PLUS = 0x04;     // show plus
constexpr unsigned SPACE = 0x08;    // space for plus
constexpr unsigned ZEROPAD = 0x10;  // pad with zeros (pad = ' ' + ZEROPAD)
// ORing 0x20 turns 'A' to 'F' and 'X' into lower case and leaves '0' to '9' unchanged, since those
// already have that bit set.
constexpr unsigned SMALL = 0x20;    // lower-case hex (OR-ed into the digits)
constexpr unsigned SPECIAL = 0x40;  // alternate form: 0x or 0

// The largest value the 24-bit signed field_width can hold; PRECISION_MAX below is the same limit
// for the 16-bit signed precision.
constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

// Every printer takes this record by value; type holds a format_type, and field_width and
// precision keep -1 for "not given".
struct conv_record {
  unsigned int type : 8;
  signed int field_width : 24;  // -1: none
  unsigned int flags : 8;
  unsigned int base : 8;
  signed int precision : 16;  // -1: none
} __packed;
static_assert(sizeof(conv_record) == 8, "the conversion record is 8 bytes");

// Builds a record for printers that format numbers of their own rather than what the format string
// asked for.
constexpr conv_record make_conv(unsigned base, int width, unsigned flags, int precision = -1) {
  conv_record s{};
  s.type = FORMAT_TYPE_NONE;
  s.field_width = width;
  s.flags = flags;
  s.base = base;
  s.precision = precision;
  return s;
}

constexpr conv_record default_str_conv = make_conv(10, -1, 0);
constexpr conv_record default_dec_conv = make_conv(10, -1, 0);
// Lower-case hex with a "0x" prefix and no padding, as used for leftover flag bits and raw
// resource flags.
constexpr conv_record default_flag_conv = make_conv(16, -1, SPECIAL | SMALL);

// ---------------------------------------------------------------------------
// One-time warnings.  Each keeps a byte flag of its own, tested and set
// without a lock (a second report from a race is harmless).  The report is
// the warning path's, with the message.

__printf(3, 4) void warn_once(bool &done, int line, const char *fmt, ...) {
  if (done) return;
  done = true;
  va_list args;
  va_start(args, fmt);
  // %pV hands the caller's format and argument list over as one object, so the warning path
  // formats the message itself.
  va_format vaf{fmt, &args};
  __warn_printf("lib/vsprintf.cc", line, __builtin_return_address(0), "%pV", &vaf);
  va_end(args);
}

// One flag per kind of warning; vsnprintf tests and sets warned_size itself rather than through
// warn_once.
bool warned_size, warned_width, warned_precision, warned_format, warned_flags;

// ---------------------------------------------------------------------------
// Output.

__always_inline void put(pos_t &p, pos_t end, char c) {
  // A store only while below end, but the position always advances, so the final position still
  // gives the full length.
  if (p < end) *reinterpret_cast<char *>(p) = c;
  ++p;
}

void put_text(pos_t &p, pos_t end, const char *s) {
  while (*s) put(p, end, *s++);
}

// ---------------------------------------------------------------------------
// Decimal conversion without 64-bit division.  Digits are produced least
// significant first; the callers reverse them.

// Entry n: the units digit of n, then its tens digit.
constexpr struct decpair_table {
  // Two characters for each n from 0 to 99.
  char d[200];
  constexpr decpair_table() : d() {
    for (int n = 0; n < 100; ++n) {
      d[2 * n] = static_cast<char>('0' + n % 10);
      d[2 * n + 1] = static_cast<char>('0' + n / 10);
    }
  }
} decpair;

// n must be below 100; the pair is written units first, matching the least-significant-first order
// of all the digit routines.
__always_inline char *put_pair(char *p, u32 n) {
  p[0] = decpair.d[2 * n];
  p[1] = decpair.d[2 * n + 1];
  return p + 2;
}

// x / 100 for x below 100,000,000.
__always_inline u32 div100_large(u32 x) { return static_cast<u32>((static_cast<u64>(x) * 0x28f5c29) >> 32); }
// x / 100 for x below 10,000.
__always_inline u32 div100_small(u32 x) { return (x * 0x147b) >> 19; }

// The digits of x (below 100,000,000), without leading zeros.
char *put_dec_trunc8(char *p, u32 x) {
  // Trace for 12345: the first step stores "54" and leaves 123, the second stores "32" and leaves
  // 1, and the tail stores "1"; the buffer holds "54321", which the caller reverses.
  if (x >= 100) {
    u32 q = div100_large(x);
    p = put_pair(p, x - 100 * q);
    x = q;
    if (x >= 100) {
      q = div100_large(x);
      p = put_pair(p, x - 100 * q);
      x = q;
      // By this point x is below 10,000, so the cheaper division is exact.
      if (x >= 100) {
        q = div100_small(x);
        p = put_pair(p, x - 100 * q);
        x = q;
      }
    }
  }
  // The units digit is always written, so 0 gives "0"; the tens digit only from 10 up, so no
  // leading zero appears.
  p[0] = decpair.d[2 * x];
  if (x < 10) return p + 1;
  p[1] = decpair.d[2 * x + 1];
  return p + 2;
}

// Four digits of x mod 10,000 (leading zeros kept); returns x / 10,000.
__always_inline u32 put_dec_group4(char *p, u32 x) {
  // q is x / 10,000 by multiply and shift; r, the low four digits, is then split into two pairs
  // with the small division.
  u32 q = static_cast<u32>((static_cast<u64>(x) * 0x346dc5d7) >> 43);
  u32 r = x - q * 10000;
  u32 hi = div100_small(r);
  put_pair(put_pair(p, r - 100 * hi), hi);
  return q;
}

// The digits of n.  From 100,000,000 up the value is rebuilt in base 10,000
// from its four 16-bit parts (2^16 = 6,5536; 2^32 = 42,9496,7296;
// 2^48 = 281,4749,7671,0656).
char *put_dec(char *p, u64 n) {
  if (n < 100000000) return put_dec_trunc8(p, static_cast<u32>(n));
  // n = d0 + d1·2^16 + d2·2^32 + d3·2^48; with each power split into base-10,000 groups as above,
  // each group's sum takes the matching coefficients plus the carry q from the group below.
  u32 d0 = n & 0xffff, d1 = (n >> 16) & 0xffff, d2 = (n >> 32) & 0xffff, d3 = n >> 48;
  u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
  q = put_dec_group4(p, q);
  q += 7671 * d3 + 9496 * d2 + 6 * d1;
  q = put_dec_group4(p + 4, q);
  q += 4749 * d3 + 42 * d2;
  q = put_dec_group4(p + 8, q);
  q += 281 * d3;
  p += 12;
  // Any carry left after twelve digits gives the top digits without leading zeros; otherwise the
  // zeros at the top of the twelve-digit block are dropped.
  if (q) return put_dec_trunc8(p, q);
  while (p[-1] == '0') --p;
  return p;
}

// ---------------------------------------------------------------------------
// The number routine.

pos_t number(pos_t buf, pos_t end, u64 num, conv_record conv) {
  // 24 bytes: enough for the 20 decimal or 22 octal digits of the largest u64.
  char digits[3 * sizeof(num)];
  unsigned flags = conv.flags;
  int width = conv.field_width;
  int precision = conv.precision;
  unsigned base = conv.base;
  char locase = static_cast<char>(flags & SMALL);
  // Decimal never takes a prefix, even with '#'.
  bool prefix = (flags & SPECIAL) && base != 10;
  bool is_zero = num == 0;

  // Left justification wins over zero padding: the padding goes after the digits, and zeros there
  // would change the value.
  if (flags & LEFT) flags &= ~ZEROPAD;

  char sign = 0;
  if (flags & SIGN) {
    // A signed value arrives sign-extended in the u64; 0 - num gives the magnitude without
    // overflow, even for the most negative value.
    if (static_cast<s64>(num) < 0) {
      sign = '-';
      num = 0 - num;
    } else if (flags & PLUS) {
      sign = '+';
    } else if (flags & SPACE) {
      sign = ' ';
    }
    // The sign takes one column of the width; the prefix below takes two for "0x" and one for
    // octal.
    if (sign) width--;
  }
  if (prefix) {
    if (base == 16)
      width -= 2;
    else if (!is_zero)
      width--;
  }

  int n;
  // A single digit needs no loop, and also covers zero in every base.
  if (num < base) {
    digits[0] = hex_asc_upper[num] | locase;
    n = 1;
  } else if (base != 10) {
    // Only bases 8 and 16 reach here, so each digit is a group of 3 or 4 bits.
    unsigned shift = base == 16 ? 4 : 3;
    unsigned mask = base - 1;
    n = 0;
    do {
      digits[n++] = hex_asc_upper[num & mask] | locase;
      num >>= shift;
    } while (num);
  } else {
    n = static_cast<int>(put_dec(digits, num) - digits);
  }

  // Precision is the minimum digit count; width then keeps only the columns that padding must
  // fill.
  if (n > precision) precision = n;
  width -= precision;

  // Right justification with spaces goes before the sign and prefix; zero padding goes after them
  // (below).
  if (!(flags & (ZEROPAD | LEFT)))
    while (--width >= 0) put(buf, end, ' ');
  if (sign) put(buf, end, sign);
  if (prefix) {
    if (base == 16 || !is_zero) put(buf, end, '0');
    if (base == 16) put(buf, end, static_cast<char>('X' | locase));
  }
  if (!(flags & LEFT)) {
    // ' ' + ZEROPAD is '0' (0x20 + 0x10). Trace for "%#06x" of 0x1f: the width is 6 - 2 = 4, two
    // digits leave 2, so "0x", "00", "1f" gives "0x001f".
    char pad = static_cast<char>(' ' + (flags & ZEROPAD));
    while (--width >= 0) put(buf, end, pad);
  }
  while (n <= --precision) put(buf, end, '0');
  while (--n >= 0) put(buf, end, digits[n]);
  while (--width >= 0) put(buf, end, ' ');
  return buf;
}

// The fixed-width hex form: "0x" and twice size digits.
pos_t special_hex_number(pos_t buf, pos_t end, u64 num, int size) {
  // size counts bytes: size 4 gives width 10, so 0x1f prints as "0x0000001f".
  return number(buf, end, num, make_conv(16, 2 + 2 * size, SPECIAL | SMALL | ZEROPAD));
}

// ---------------------------------------------------------------------------
// Strings.

// Moves the len characters just written at start right by spaces columns
// (what would cross end is dropped) and fills the gap with spaces.
void move_right(pos_t start, pos_t end, size_t len, size_t spaces) {
  // Nothing to move when the text started at or past end; room counts only the bytes that can
  // still be stored.
  if (start >= end) return;
  size_t room = end - start;
  char *p = reinterpret_cast<char *>(start);
  // When the padding alone fills the room, every stored byte becomes a space and the text is lost.
  if (room <= spaces) {
    memset(p, ' ', room);
    return;
  }
  // The text is cut so that text and padding end at end; memmove is needed because source and
  // destination overlap.
  if (len > room - spaces) len = room - spaces;
  if (len) memmove(p + spaces, p, len);
  memset(p, ' ', spaces);
}

// Pads the n characters just written before buf to the field width.
pos_t widen_string(pos_t buf, int n, pos_t end, conv_record conv) {
  // Example: width 5 and "ab" (n 2) move "ab" right by 3 and give "   ab"; with LEFT, three spaces
  // follow instead.
  if (n >= conv.field_width) return buf;
  size_t spaces = conv.field_width - n;
  if (!(conv.flags & LEFT)) {
    move_right(buf - n, end, n, spaces);
    // The position advances by the full padding even when move_right stored less, which keeps the
    // length count right.
    return buf + spaces;
  }
  while (spaces--) put(buf, end, ' ');
  return buf;
}

pos_t string(pos_t buf, pos_t end, const char *s, conv_record conv) {
  // Every pointer below PAGE_SIZE, not only null, prints as "(null)".
  if (reinterpret_cast<uintptr_t>(s) < PAGE_SIZE) s = "(null)";
  // Without a precision the limit is the largest size_t, so only the terminator stops the copy.
  size_t lim = conv.precision < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(conv.precision);
  int n = 0;
  for (; lim; --lim, ++n) {
    char c = *s++;
    if (!c) break;
    put(buf, end, c);
  }
  return widen_string(buf, n, end, conv);
}

// A bounded work area for the printers that build their text first and then
// print it as a string: writes stop at its last byte, which keeps the NUL.
struct work_area {
  // The size given must be at least 1, since end is set one byte before the buffer's last byte.
  char *start;
  pos_t p, end;
  work_area(char *buf, size_t size)
      : start(buf), p(reinterpret_cast<pos_t>(buf)), end(reinterpret_cast<pos_t>(buf) + size - 1) {}
  void put(char c) { varnu::put(p, end, c); }
  void text(const char *s) { put_text(p, end, s); }
  void number(u64 num, conv_record conv) { p = varnu::number(p, end, num, conv); }
  // The NUL goes at the position, or at end if the text ran out of room.
  const char *finish() {
    *reinterpret_cast<char *>(p < end ? p : end) = '\0';
    return start;
  }
};

// ---------------------------------------------------------------------------
// Pointer extensions.

constexpr int default_ptr_width = 2 * sizeof(void *);

// The default width is two hex digits per pointer byte, zero-padded; no "0x" unless the conversion
// carries '#'.
pos_t plain_pointer(pos_t buf, pos_t end, const void *ptr, conv_record conv) {
  conv.flags |= SMALL;
  if (conv.field_width == -1) {
    conv.field_width = default_ptr_width;
    conv.flags |= ZEROPAD;
  }
  conv.base = 16;
  return number(buf, end, reinterpret_cast<uintptr_t>(ptr), conv);
}

pos_t symbol_string(pos_t buf, pos_t end, const void *ptr, conv_record conv, const char *fmt) {
  unsigned long value = reinterpret_cast<unsigned long>(ptr);
  // For 'R' as second letter, bit 0 of the value is cleared before the look-up.
  if (fmt[1] == 'R') value &= ~1UL;
  char sym[KSYM_SYMBOL_LEN];
  // S/F: name+offset/size [module]; s/f: without offset and size; B: the
  // look-up for value - 1 with the offset of value itself.
  if (fmt[0] == 'B') sprint_backtrace(sym, value);
  else if (fmt[0] == 's' || fmt[0] == 'f') sprint_symbol_no_offset(sym, value);
  else sprint_symbol(sym, value);
  return string(buf, end, sym, conv);
}

pos_t resource_string(pos_t buf, pos_t end, const resource *res, conv_record conv, const char *fmt) {
  static constexpr conv_record io_conv = make_conv(16, 6, SPECIAL | SMALL | ZEROPAD);
  static constexpr conv_record mem_conv = make_conv(16, 10, SPECIAL | SMALL | ZEROPAD);
  static constexpr conv_record bus_conv = make_conv(16, 2, SMALL | ZEROPAD);
  static constexpr conv_record dec_conv = make_conv(10, -1, 0);

  char text[59];
  work_area w(text, sizeof(text));
  // Only %pR decodes the type-specific flags; %pr prints the raw flags word.
  bool decode = fmt[0] == 'R';
  u32 flags = res->flags;
  const conv_record *nconv;
  const char *type;
  if (flags & IORESOURCE_IO) {
    type = "io  ";
    nconv = &io_conv;
  } else if (flags & IORESOURCE_MEM) {
    type = "mem ";
    nconv = &mem_conv;
  } else if (flags & IORESOURCE_IRQ) {
    type = "irq ";
    nconv = &dec_conv;
  } else if (flags & IORESOURCE_DMA) {
    type = "dma ";
    nconv = &dec_conv;
  } else if (flags & IORESOURCE_BUS) {
    type = "bus ";
    nconv = &bus_conv;
  } else {
    type = "??? ";
    nconv = &mem_conv;
    // With no known type, the flags are always printed raw.
    decode = false;
  }
  w.put('[');
  w.text(type);
  // A decoded resource without an assigned address prints its size: start 0x1000 and end 0x1fff
  // give "size 0x00001000" in the memory format.
  if (decode && (flags & IORESOURCE_UNSET)) {
    w.text("size ");
    w.number(static_cast<u64>(res->end) - res->start + 1, *nconv);
  } else {
    w.number(res->start, *nconv);
    // A one-address resource prints a single number instead of a range.
    if (res->start != res->end) {
      w.put('-');
      w.number(res->end, *nconv);
    }
  }
  if (decode) {
    if (flags & IORESOURCE_MEM_64) w.text(" 64bit");
    if (flags & IORESOURCE_PREFETCH) w.text(" pref");
    if (flags & IORESOURCE_WINDOW) w.text(" window");
    if (flags & IORESOURCE_DISABLED) w.text(" disabled");
  } else {
    w.text(" flags ");
    w.number(flags, default_flag_conv);
  }
  w.put(']');
  return string(buf, end, w.finish(), conv);
}

// Pointers this low are never objects: hex strings and escaped text print
// them as "(null)".
__always_inline bool zero_or_null(const void *p) { return reinterpret_cast<uintptr_t>(p) <= 16; }

pos_t hex_string(pos_t buf, pos_t end, const u8 *addr, conv_record conv, const char *fmt) {
  // A width of 0 prints nothing at all, not even "(null)".
  if (conv.field_width == 0) return buf;
  if (zero_or_null(addr)) return string(buf, end, nullptr, conv);
  char separator;
  switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
  }
  // The field width gives the byte count: 1 when none was given, at most 64.
  int len = conv.field_width < 0 ? 1 : min(static_cast<int>(conv.field_width), 64);
  for (int i = 0; i < len; ++i) {
    put(buf, end, hex_asc_hi(addr[i]));
    put(buf, end, hex_asc_lo(addr[i]));
    if (separator && i != len - 1) put(buf, end, separator);
  }
  return buf;
}

constexpr int BITS_PER_WORD = 32;

pos_t bitmap_string(pos_t buf, pos_t end, const unsigned long *bitmap, conv_record conv) {
  // The field width gives the number of bits; a negative width counts as 0 and prints nothing.
  int nr_bits = max(static_cast<int>(conv.field_width), 0);
  // The most significant chunk holds nr_bits mod 32 bits (32 when a multiple).
  int chunk_bits = nr_bits % BITS_PER_WORD;
  if (!chunk_bits) chunk_bits = BITS_PER_WORD;
  // The conversion is rebuilt: the caller's flags and width have no effect on the chunks.
  conv = make_conv(16, 0, SMALL | ZEROPAD);
  bool first = true;
  for (int word = (nr_bits + BITS_PER_WORD - 1) / BITS_PER_WORD - 1; word >= 0; --word) {
    u32 mask = chunk_bits == BITS_PER_WORD ? ~0U : (1U << chunk_bits) - 1;
    if (!first) put(buf, end, ',');
    first = false;
    // Each chunk's width is its bit count rounded up to whole hex digits. Trace for 40 bits all
    // set: the top chunk has 8 bits and prints "ff", then 32 bits print "ffffffff", giving
    // "ff,ffffffff".
    conv.field_width = (chunk_bits + 3) / 4;
    buf = number(buf, end, static_cast<u32>(bitmap[word]) & mask, conv);
    chunk_bits = BITS_PER_WORD;
  }
  return buf;
}

pos_t bitmap_list_string(pos_t buf, pos_t end, const unsigned long *bitmap, conv_record conv) {
  int nr_bits = max(static_cast<int>(conv.field_width), 0);
  bool first = true;
  // Runs of set bits print as ranges: bits 0 to 3 and 8 give "0-3,8" (top comes from the next
  // clear bit after bot, less one).
  for (int bot = static_cast<int>(find_first_bit(bitmap, nr_bits)); bot < nr_bits;) {
    int top = static_cast<int>(find_next_zero_bit(bitmap, nr_bits, bot + 1)) - 1;
    if (!first) put(buf, end, ',');
    first = false;
    buf = number(buf, end, bot, default_dec_conv);
    if (top > bot) {
      put(buf, end, '-');
      buf = number(buf, end, top, default_dec_conv);
    }
    // The next run starts at the first set bit after top; a search that finds none returns nr_bits
    // and ends the loop.
    bot = static_cast<int>(find_next_bit(bitmap, nr_bits, top + 1));
  }
  return buf;
}

pos_t mac_address_string(pos_t buf, pos_t end, const u8 *addr, conv_record conv, const char *fmt) {
  // Twelve digits, five separators and the NUL.
  char text[6 * 3];
  char *p = text;
  // 'M' separates with ':' ('-' for MF), 'm' prints the digits run together; MR and mR print the
  // bytes in reverse order.
  char separator = fmt[1] == 'F' ? '-' : ':';
  bool reversed = fmt[1] == 'R';
  for (int i = 0; i < 6; ++i) {
    p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
    if (fmt[0] == 'M' && i != 5) *p++ = separator;
  }
  *p = '\0';
  return string(buf, end, text, conv);
}

// fmt: "I4" or "i4" and an optional byte-order letter (h and l reverse the
// stored bytes).  i prints three digits per octet.
char *ip4_text(char *p, const u8 *addr, const char *fmt) {
  bool leading_zeros = fmt[0] == 'i';
  bool reversed = fmt[2] == 'h' || fmt[2] == 'l';
  for (int i = 0; i < 4; ++i) {
    char digits[3];
    // Octets are below 100,000,000, so put_dec_trunc8 applies; its digits are least significant
    // first.
    int n = static_cast<int>(put_dec_trunc8(digits, addr[reversed ? 3 - i : i]) - digits);
    // Padding is appended at the high end of the reversed digits: 10 with 'i' becomes "010".
    if (leading_zeros)
      while (n < 3) digits[n++] = '0';
    while (n) *p++ = digits[--n];
    if (i != 3) *p++ = '.';
  }
  *p = '\0';
  return p;
}

// Eight groups of four digits, ":"-separated for I, run together for i.
char *ip6_text(char *p, const u8 *addr, const char *fmt) {
  for (int i = 0; i < 8; ++i) {
    p = hex_byte_pack(p, addr[2 * i]);
    p = hex_byte_pack(p, addr[2 * i + 1]);
    if (fmt[0] == 'I' && i != 7) *p++ = ':';
  }
  *p = '\0';
  return p;
}

bool ipv6_addr_v4mapped(const u8 *a) {
  for (int i = 0; i < 10; ++i)
    if (a[i]) return false;
  // All ten leading bytes zero and then two 0xff bytes.
  return a[10] == 0xff && a[11] == 0xff;
}

bool ipv6_addr_is_isatap(const u8 *a) {
  return (a[8] == 0x00 || a[8] == 0x02) && a[9] == 0x00 && a[10] == 0x5e && a[11] == 0xfe;
}

// The compressed form: the longest run of two or more zero groups (the first
// on a tie) becomes "::", other groups lose their leading zeros, and
// IPv4-mapped and ISATAP addresses end in a dotted quad.
char *ip6_compressed_text(char *p, const u8 *addr) {
  u16 group[8];
  for (int i = 0; i < 8; ++i) group[i] = static_cast<u16>(addr[2 * i] << 8 | addr[2 * i + 1]);
  bool with_ipv4 = ipv6_addr_v4mapped(addr) || ipv6_addr_is_isatap(addr);
  int ngroups = with_ipv4 ? 6 : 8;

  // run_len starts at 1, so only runs of two or more zero groups qualify, and the strict
  // comparison keeps the first of equal runs.
  int run_start = -1, run_len = 1;
  // With a trailing IPv4 part only the first six groups are considered.
  for (int i = 0; i < ngroups;) {
    if (group[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < ngroups && !group[j]) ++j;
    if (j - i > run_len) {
      run_start = i;
      run_len = j - i;
    }
    i = j;
  }

  bool need_colon = false;
  for (int i = 0; i < ngroups; ++i) {
    // After "::" no colon is owed. Example: 2001:db8:0:0:1:0:0:1 has equal runs at groups 2 and 5;
    // the first wins, giving "2001:db8::1:0:0:1".
    if (i == run_start) {
      *p++ = ':';
      *p++ = ':';
      need_colon = false;
      i += run_len - 1;
      continue;
    }
    if (need_colon) *p++ = ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (group[i] >> shift) & 0xf;
      // Leading zero digits are skipped, but the last digit always prints, so a zero group prints
      // "0".
      if (digit || started || shift == 0) {
        *p++ = hex_asc[digit];
        started = true;
      }
    }
    need_colon = true;
  }
  if (with_ipv4) {
    if (need_colon) *p++ = ':';
    p = ip4_text(p, addr + 12, "I4");
  }
  *p = '\0';
  return p;
}

pos_t ip4_addr_string(pos_t buf, pos_t end, const u8 *addr, conv_record conv, const char *fmt) {
  char text[sizeof("255.255.255.255")];
  ip4_text(text, addr, fmt);
  return string(buf, end, text, conv);
}

pos_t ip6_addr_string(pos_t buf, pos_t end, const u8 *addr, conv_record conv, const char *fmt) {
  char text[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
  // The compressed form is only for "I6c"; all other forms print eight full groups.
  if (fmt[0] == 'I' && fmt[2] == 'c')
    ip6_compressed_text(text, addr);
  else
    ip6_text(text, addr, fmt);
  return string(buf, end, text, conv);
}

// The socket addresses as the system-call interface lays them out.
constexpr u16 AF_INET = 2;
constexpr u16 AF_INET6 = 10;
struct sockaddr_in_view {
  u16 family;
  be16 port;
  u8 addr[4];
  // Padding that fills the IPv4 view to the 16 bytes the assertion checks.
  u8 zero[8];
};
struct sockaddr_in6_view {
  u16 family;
  be16 port;
  // Stored in network order; only its low 28 bits are printed.
  be32 flowinfo;
  u8 addr[16];
  u32 scope_id;
};
static_assert(sizeof(sockaddr_in_view) == 16 && sizeof(sockaddr_in6_view) == 28);

// Reverse the byte order of a 16-bit or 32-bit value, as applied to the stored port and flow
// label.
__always_inline u16 net16(be16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
__always_inline u32 net32(be32 v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// The numbers inside the address text use the conversion's own settings; a
// width large enough to overflow the work area cuts the text there.
constexpr size_t SOCKADDR_TEXT_LEN = 128;

pos_t ip4_sockaddr_string(pos_t buf, pos_t end, const sockaddr_in_view *sa, conv_record conv,
                          const char *fmt) {
  // The options follow "IS"; the byte-order letters are passed to ip4_text through fmt4, where
  // only h and l change the output.
  char fmt4[3] = {fmt[0], '4', 0};
  bool have_port = false;
  // The options end at the first character that is not a letter, which is also where the engine
  // stops skipping.
  for (const char *o = fmt + 2; isalpha(*o); ++o) {
    switch (*o) {
      case 'p': have_port = true; break;
      case 'h': case 'l': case 'n': case 'b': fmt4[2] = *o; break;
    }
  }
  char addr[sizeof("255.255.255.255")];
  ip4_text(addr, sa->addr, fmt4);
  char text[SOCKADDR_TEXT_LEN];
  work_area w(text, sizeof(text));
  w.text(addr);
  if (have_port) {
    w.put(':');
    w.number(net16(sa->port), conv);
  }
  return string(buf, end, w.finish(), conv);
}

pos_t ip6_sockaddr_string(pos_t buf, pos_t end, const sockaddr_in6_view *sa, conv_record conv,
                          const char *fmt) {
  bool have_p = false, have_f = false, have_s = false, have_c = false;
  for (const char *o = fmt + 2; isalpha(*o); ++o) {
    switch (*o) {
      case 'p': have_p = true; break;
      case 'f': have_f = true; break;
      case 's': have_s = true; break;
      case 'c': have_c = true; break;
    }
  }
  char addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
  if (fmt[0] == 'I' && have_c)
    ip6_compressed_text(addr, sa->addr);
  else
    ip6_text(addr, sa->addr, fmt);
  // Any port, flow label or scope forces brackets around the address, so the ':' before the port
  // can be told apart.
  bool bracket = have_p || have_f || have_s;
  char text[SOCKADDR_TEXT_LEN];
  work_area w(text, sizeof(text));
  if (bracket) w.put('[');
  w.text(addr);
  if (bracket) w.put(']');
  if (have_p) {
    w.put(':');
    w.number(net16(sa->port), conv);
  }
  if (have_f) {
    w.put('/');
    // The four bits above the 28 kept ones are dropped.
    w.number(net32(sa->flowinfo) & 0x0fffffff, conv);
  }
  if (have_s) {
    w.put('%');
    w.number(sa->scope_id, conv);
  }
  return string(buf, end, w.finish(), conv);
}

pos_t ip_addr_string(pos_t buf, pos_t end, const void *ptr, conv_record conv, const char *fmt) {
  switch (fmt[1]) {
    case '4': return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), conv, fmt);
    case '6': return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), conv, fmt);
    case 'S': {
      // The family is read from the first two bytes before choosing which view to lay over the
      // address.
      u16 family = *static_cast<const u16 *>(ptr);
      if (family == AF_INET)
        return ip4_sockaddr_string(buf, end, static_cast<const sockaddr_in_view *>(ptr), conv, fmt);
      if (family == AF_INET6)
        return ip6_sockaddr_string(buf, end, static_cast<const sockaddr_in6_view *>(ptr), conv, fmt);
      return string(buf, end, "(invalid address)", conv);
    }
  }
  // Any other second letter prints the pointer value itself.
  return plain_pointer(buf, end, ptr, conv);
}

pos_t escaped_string(pos_t buf, pos_t end, const u8 *addr, conv_record conv, const char *fmt) {
  if (conv.field_width == 0) return buf;
  if (zero_or_null(addr)) return string(buf, end, nullptr, conv);
  unsigned flags = 0;
  // The letters after 'E' are each read into an escape flag; the first other character ends the
  // list.
  for (const char *o = fmt + 1;; ++o) {
    unsigned f;
    switch (*o) {
      case 'a': f = ESCAPE_ANY; break;
      case 'c': f = ESCAPE_SPECIAL; break;
      case 'h': f = ESCAPE_HEX; break;
      case 'n': f = ESCAPE_NULL; break;
      case 'o': f = ESCAPE_OCTAL; break;
      case 'p': f = ESCAPE_NP; break;
      case 's': f = ESCAPE_SPACE; break;
      default: f = 0; break;
    }
    if (!f) break;
    flags |= f;
  }
  // With no letters, every byte is escaped except printable ones.
  if (!flags) flags = ESCAPE_ANY_NP;
  // The field width gives the input length, 1 when none was given; room is 0 once the output
  // already passed end, and then the bytes are only counted.
  size_t len = conv.field_width < 0 ? 1 : conv.field_width;
  size_t room = buf < end ? end - buf : 0;
  // string_escape_mem returns the full escaped length even when it stored less, so the position
  // advances as put() would.
  return buf + string_escape_mem(reinterpret_cast<const char *>(addr), len,
                                 reinterpret_cast<char *>(buf), room, flags, nullptr);
}

pos_t uuid_string(pos_t buf, pos_t end, const u8 *addr, conv_record conv, const char *fmt) {
  const u8 *index = uuid_be_index;
  bool upper = false;
  switch (fmt[1]) {
    // 'L' and 'l' reorder the first three fields little-endian; 'L' and 'B' print upper-case
    // digits.
    case 'L': upper = true; [[fallthrough]];
    case 'l': index = uuid_le_index; break;
    case 'B': upper = true; break;
  }
  char text[UUID_STRING_LEN + 1];
  char *p = text;
  for (int i = 0; i < 16; ++i) {
    p = upper ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
    // The dashes after bytes 3, 5, 7 and 9 give the 8-4-4-4-12 layout.
    if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
  }
  *p = '\0';
  return string(buf, end, text, conv);
}

pos_t va_format_string(pos_t buf, pos_t end, const va_format *vaf) {
  va_list va;
  // The copy is consumed, so the va_list in the va_format is not advanced and could be printed
  // again.
  va_copy(va, *vaf->va);
  size_t room = buf < end ? end - buf : 0;
  // The nested call returns the full length, so the position keeps counting past end as everywhere
  // else.
  buf += vsnprintf(reinterpret_cast<char *>(buf), room, vaf->fmt, va);
  va_end(va);
  return buf;
}

pos_t restricted_pointer(pos_t buf, pos_t end, const void *ptr, conv_record conv) {
  switch (kptr_restrict) {
    case 0:
      break;
    case 1: {
      // Interrupt handlers cannot tell who reads the text: refuse there.
      if (lib_placeholders.in_irq_softirq_or_nmi && lib_placeholders.in_irq_softirq_or_nmi()) {
        if (conv.field_width == -1) conv.field_width = default_ptr_width;
        // The error text is padded to a pointer's width.
        return string(buf, end, "pK-error", conv);
      }
      if (!lib_placeholders.current_may_read_kernel_pointers ||
          !lib_placeholders.current_may_read_kernel_pointers())
        ptr = nullptr;
      break;
    }
    default:
      // Every value other than 0 and 1 prints a zero pointer.
      ptr = nullptr;
      break;
  }
  return plain_pointer(buf, end, ptr, conv);
}

struct flag_name {
  unsigned long mask;
  const char *name;
};

// Table order is the printing order; the entry with a null name ends the table.
const flag_name pageflag_names[] = {
    {0x1, "locked"},          {0x80, "waiters"},       {0x2, "error"},
    {0x4, "referenced"},      {0x8, "uptodate"},       {0x10, "dirty"},
    {0x20, "lru"},            {0x40, "active"},        {0x100, "slab"},
    {0x200, "owner_priv_1"},  {0x400, "arch_1"},       {0x800, "reserved"},
    {0x1000, "private"},      {0x2000, "private_2"},   {0x4000, "writeback"},
    {0x8000, "head"},         {0x10000, "mappedtodisk"}, {0x20000, "reclaim"},
    {0x40000, "swapbacked"},  {0x80000, "unevictable"}, {0x100000, "mlocked"},
    {0, nullptr},
};

const flag_name vmaflag_names[] = {
    {0x1, "read"},           {0x2, "write"},          {0x4, "exec"},
    {0x8, "shared"},         {0x10, "mayread"},       {0x20, "maywrite"},
    {0x40, "mayexec"},       {0x80, "mayshare"},      {0x100, "growsdown"},
    {0x200, "uffd_missing"}, {0x400, "pfnmap"},       {0x800, "denywrite"},
    {0x1000, "uffd_wp"},     {0x2000, "locked"},      {0x4000, "io"},
    {0x8000, "seqread"},     {0x10000, "randread"},   {0x20000, "dontcopy"},
    {0x40000, "dontexpand"}, {0x80000, "lockonfault"}, {0x100000, "account"},
    {0x200000, "noreserve"}, {0x400000, "hugetlb"},   {0x1000000, "arch_1"},
    {0x2000000, "arch_2"},   {0x4000000, "dontdump"}, {0x10000000, "mixedmap"},
    {0x20000000, "hugepage"}, {0x40000000, "nohugepage"}, {0x80000000, "mergeable"},
    {0, nullptr},
};

// Multi-bit entries come before the single bits, so a value holding all the bits of one prints its
// name and those bits are not named again.
const flag_name gfpflag_names[] = {
    {0x4342ca, "GFP_TRANSHUGE"},
    {0x342ca, "GFP_TRANSHUGE_LIGHT"},
    {0x14200ca, "GFP_HIGHUSER_MOVABLE"},
    {0x14200c2, "GFP_HIGHUSER"},
    {0x14200c0, "GFP_USER"},
    {0x14000d0, "GFP_TEMPORARY"},
    {0x15000c0, "GFP_KERNEL_ACCOUNT"},
    {0x14000c0, "GFP_KERNEL"},
    {0x1400040, "GFP_NOFS"},
    {0x1080020, "GFP_ATOMIC"},
    {0x1400000, "GFP_NOIO"},
    {0x1000000, "GFP_NOWAIT"},
    {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"},
    {0x4, "GFP_DMA32"},
    {0x20, "__GFP_HIGH"},
    {0x80000, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"},
    {0x80, "__GFP_FS"},
    {0x100, "__GFP_COLD"},
    {0x200, "__GFP_NOWARN"},
    {0x400, "__GFP_REPEAT"},
    {0x800, "__GFP_NOFAIL"},
    {0x1000, "__GFP_NORETRY"},
    {0x4000, "__GFP_COMP"},
    {0x8000, "__GFP_ZERO"},
    {0x10000, "__GFP_NOMEMALLOC"},
    {0x2000, "__GFP_MEMALLOC"},
    {0x20000, "__GFP_HARDWALL"},
    {0x40000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"},
    {0x8, "__GFP_MOVABLE"},
    {0x100000, "__GFP_ACCOUNT"},
    {0x200000, "__GFP_NOTRACK"},
    {0x800000, "__GFP_WRITE"},
    {0x1400000, "__GFP_RECLAIM"},
    {0x400000, "__GFP_DIRECT_RECLAIM"},
    {0x1000000, "__GFP_KSWAPD_RECLAIM"},
    {0, nullptr},
};

pos_t format_flags(pos_t buf, pos_t end, unsigned long flags, const flag_name *names) {
  // A name is printed only when every bit of its mask is set; its bits are then cleared. Example:
  // with entries {0x1, "a"} and {0x4, "b"}, 0x5 prints "a|b", and 0x9 prints "a|0x8".
  for (; flags && names->name; ++names) {
    unsigned long mask = names->mask;
    if ((flags & mask) != mask) continue;
    buf = string(buf, end, names->name, default_str_conv);
    flags &= ~mask;
    if (flags) put(buf, end, '|');
  }
  // Bits no entry names print together as one hex number after the names.
  if (flags) buf = number(buf, end, flags, default_flag_conv);
  return buf;
}

// Keeps the low 21 bits; the highest mask in pageflag_names, 0x100000, is bit 20.
constexpr unsigned long PAGE_FLAG_BITS = (1UL << 21) - 1;

pos_t flags_string(pos_t buf, pos_t end, const void *ptr, const char *fmt) {
  switch (fmt[1]) {
    case 'p':
      return format_flags(buf, end, *static_cast<const unsigned long *>(ptr) & PAGE_FLAG_BITS,
                          pageflag_names);
    case 'v':
      return format_flags(buf, end, *static_cast<const unsigned long *>(ptr), vmaflag_names);
    case 'g':
      return format_flags(buf, end, *static_cast<const gfp_t *>(ptr), gfpflag_names);
    default:
      // An unknown second letter prints nothing beyond the warning.
      warn_once(warned_flags, __LINE__, "Unsupported flags modifier: %c\n", fmt[1]);
      return buf;
  }
}

// The printer for a %p conversion; fmt points at the extension letters.
pos_t pointer(const char *fmt, pos_t buf, pos_t end, void *ptr, conv_record conv) {
  // A null pointer prints "(null)" padded to pointer width for every letter but 'K', which prints
  // zeros through restricted_pointer.
  if (!ptr && *fmt != 'K') {
    if (conv.field_width == -1) conv.field_width = default_ptr_width;
    return string(buf, end, "(null)", conv);
  }
  switch (*fmt) {
    case 'F': case 'f': case 'S': case 's': case 'B':
      return symbol_string(buf, end, ptr, conv, fmt);
    case 'R': case 'r':
      return resource_string(buf, end, static_cast<const resource *>(ptr), conv, fmt);
    case 'h':
      return hex_string(buf, end, static_cast<const u8 *>(ptr), conv, fmt);
    case 'b':
      if (fmt[1] == 'l') return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), conv);
      return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), conv);
    case 'M': case 'm':
      return mac_address_string(buf, end, static_cast<const u8 *>(ptr), conv, fmt);
    case 'I': case 'i':
      return ip_addr_string(buf, end, ptr, conv, fmt);
    case 'E':
      return escaped_string(buf, end, static_cast<const u8 *>(ptr), conv, fmt);
    case 'U':
      return uuid_string(buf, end, static_cast<const u8 *>(ptr), conv, fmt);
    case 'V':
      return va_format_string(buf, end, static_cast<const va_format *>(ptr));
    case 'K':
      return restricted_pointer(buf, end, ptr, conv);
    case 'N':
      // NF reads a u64 through the pointer and prints 16 digits; any other N prints the pointer's
      // own value with 8 digits.
      if (fmt[1] == 'F') return special_hex_number(buf, end, *static_cast<const u64 *>(ptr), 8);
      return special_hex_number(buf, end, reinterpret_cast<uintptr_t>(ptr), 4);
    case 'a':
      // Reads a u32 through the pointer and prints "0x" with 8 digits.
      return special_hex_number(buf, end, *static_cast<const u32 *>(ptr), 4);
    case 'C':
      // PLACEHOLDER for Cr: the clock framework (clk_get_rate) is not built;
      // until it is, Cr prints the pointer itself like an unknown letter.
      if (fmt[1] == 'r') break;
      // Other C forms print the pointer value as "0x" and 8 digits.
      return special_hex_number(buf, end, reinterpret_cast<uintptr_t>(ptr), 4);
    case 'G':
      return flags_string(buf, end, ptr, fmt);
    // PLACEHOLDER for d, D (directory entries and files) and g (block
    // devices): those objects do not exist yet; until they do these letters
    // print the pointer itself like an unknown letter.
    default:
      break;
  }
  return plain_pointer(buf, end, ptr, conv);
}

// ---------------------------------------------------------------------------
// Format decoding.

// Decimal digits at *s, saturating far above every limit.
int skip_atoi(const char **s) {
  // Digits are always consumed, but once v reaches 100,000,000 it stops growing, so the result
  // stays below 1,000,000,000 and fits an int.
  unsigned v = 0;
  while (isdigit(**s)) {
    if (v < 100000000) v = v * 10 + (**s - '0');
    ++*s;
  }
  return static_cast<int>(v);
}

void set_field_width(conv_record *conv, int width) {
  // A negative width from an argument means left justification; format_decode makes it positive on
  // the next call.
  conv->field_width = width;
  if (width > FIELD_WIDTH_MAX || width < -FIELD_WIDTH_MAX) {
    warn_once(warned_width, __LINE__, "field width %d too large", width);
    conv->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
  }
}

void set_precision(conv_record *conv, int prec) {
  conv->precision = prec;
  // A negative precision from an argument also warns and becomes 0.
  if (prec < 0 || prec > PRECISION_MAX) {
    warn_once(warned_precision, __LINE__, "precision %d too large", prec);
    conv->precision = clamp(prec, 0, PRECISION_MAX);
  }
}

// Decodes the next segment of fmt into conv and returns the number of format
// characters it took.  After a width or precision taken from an argument,
// the decoder is called again for the same conversion and carries on where
// it stopped (conv keeps the state).
int format_decode(const char *fmt, conv_record *conv) {
  const char *p = fmt;
  // The type left by the previous call tells whether a '*' width or precision has just been filled
  // in.
  unsigned prev = conv->type;
  conv->type = FORMAT_TYPE_NONE;

  if (prev == FORMAT_TYPE_WIDTH) {
    if (conv->field_width < 0) {
      // A negative width from the argument sets LEFT and uses its magnitude, so -5 means "%-5".
      conv->field_width = -conv->field_width;
      conv->flags |= LEFT;
    }
  } else if (prev == FORMAT_TYPE_PRECISION) {
    if (conv->precision < 0) conv->precision = 0;
  } else {
    while (*p && *p != '%') ++p;
    // Plain text up to the next '%' is returned as one NONE run; at a '%' parsing goes on, and at
    // the end of the string 0 is returned.
    if (p != fmt || !*p) return static_cast<int>(p - fmt);

    // Flags are cleared only when a new conversion starts, not on the calls that continue one.
    conv->flags = 0;
    for (;;) {
      ++p;
      if (*p == '-') conv->flags |= LEFT;
      else if (*p == '+') conv->flags |= PLUS;
      else if (*p == ' ') conv->flags |= SPACE;
      else if (*p == '#') conv->flags |= SPECIAL;
      else if (*p == '0') conv->flags |= ZEROPAD;
      else break;
    }

    conv->field_width = -1;
    if (isdigit(*p)) {
      // A literal width is capped at FIELD_WIDTH_MAX without a warning.
      conv->field_width = min(skip_atoi(&p), FIELD_WIDTH_MAX);
    } else if (*p == '*') {
      conv->type = FORMAT_TYPE_WIDTH;
      // The count includes the '*', so the next call starts just after it.
      return static_cast<int>(p + 1 - fmt);
    }
  }

  // After a precision from an argument, the precision is already set and parsing resumes at the
  // qualifier.
  if (prev != FORMAT_TYPE_PRECISION) {
    conv->precision = -1;
    if (*p == '.') {
      ++p;
      if (isdigit(*p)) {
        int prec = skip_atoi(&p);
        // A literal precision above PRECISION_MAX becomes 0, whereas one from an argument is
        // clamped to the maximum.
        conv->precision = prec > PRECISION_MAX ? 0 : prec;
      } else if (*p == '*') {
        conv->type = FORMAT_TYPE_PRECISION;
        return static_cast<int>(p + 1 - fmt);
      }
    }
  }

  char qualifier = 0;
  if (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'z' || *p == 'Z' || *p == 't') {
    qualifier = *p++;
    // "hh" becomes 'H' and "ll" becomes 'L'; a single 'L' also means long long.
    if (qualifier == *p && (qualifier == 'l' || qualifier == 'h')) {
      qualifier = qualifier == 'l' ? 'L' : 'H';
      ++p;
    }
  }

  conv->base = 10;
  switch (*p) {
    // These four types ignore any qualifier.
    case 'c': conv->type = FORMAT_TYPE_CHAR; return static_cast<int>(p + 1 - fmt);
    case 's': conv->type = FORMAT_TYPE_STR; return static_cast<int>(p + 1 - fmt);
    case 'p': conv->type = FORMAT_TYPE_PTR; return static_cast<int>(p + 1 - fmt);
    case '%': conv->type = FORMAT_TYPE_PERCENT_CHAR; return static_cast<int>(p + 1 - fmt);
    case 'o': conv->base = 8; break;
    case 'x': conv->flags |= SMALL; [[fallthrough]];
    case 'X': conv->base = 16; break;
    case 'd': case 'i': conv->flags |= SIGN; break;
    case 'u': break;
    default:
      // A lone '%' at the end of the string also lands here, since *p is then the terminator.
      warn_once(warned_format, __LINE__, "Please remove unsupported %%%c in format string\n", *p);
      conv->type = FORMAT_TYPE_INVALID;
      // The count leaves out the bad letter.
      return static_cast<int>(p - fmt);
  }

  // sign is 0 or 1 and picks the signed type of each pair.
  unsigned sign = conv->flags & SIGN;
  switch (qualifier) {
    case 'L': conv->type = FORMAT_TYPE_LONG_LONG; break;
    case 'l': conv->type = FORMAT_TYPE_ULONG + sign; break;
    case 'z': case 'Z': conv->type = FORMAT_TYPE_SIZE_T; break;
    case 't': conv->type = FORMAT_TYPE_PTRDIFF; break;
    case 'H': conv->type = FORMAT_TYPE_UBYTE + sign; break;
    case 'h': conv->type = FORMAT_TYPE_USHORT + sign; break;
    default: conv->type = FORMAT_TYPE_UINT + sign; break;
  }
  return static_cast<int>(p + 1 - fmt);
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine.

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  // The size is rejected before any byte is written: a warning once, and 0 is returned.
  if (unlikely(size > static_cast<size_t>(INT_MAX))) {
    if (!warned_size) {
      warned_size = true;
      __warn("lib/vsprintf.cc", __LINE__, __builtin_return_address(0));
    }
    return 0;
  }

  pos_t start = reinterpret_cast<pos_t>(buf);
  pos_t str = start;
  pos_t end = start + size;
  // The end is pinned to the top address so that end - start cannot wrap.
  if (end < start) {  // the buffer reaches the top of the address space
    end = ~static_cast<pos_t>(0);
    size = end - start;
  }

  conv_record conv{};
  while (*fmt) {
    const char *text = fmt;
    int read = format_decode(fmt, &conv);
    fmt += read;

    switch (conv.type) {
      case FORMAT_TYPE_NONE:
        // read counts the text that format_decode found before the next '%'.
        for (int i = 0; i < read; ++i) put(str, end, text[i]);
        break;
      case FORMAT_TYPE_WIDTH:
        set_field_width(&conv, va_arg(args, int));
        break;
      case FORMAT_TYPE_PRECISION:
        set_precision(&conv, va_arg(args, int));
        break;
      case FORMAT_TYPE_CHAR: {
        int width = conv.field_width;
        // width is -1 when none was given, so no padding is added; width 3 gives two spaces and
        // the character.
        if (!(conv.flags & LEFT))
          while (--width > 0) put(str, end, ' ');
        put(str, end, static_cast<char>(va_arg(args, int)));
        while (--width > 0) put(str, end, ' ');
        break;
      }
      case FORMAT_TYPE_STR:
        str = string(str, end, va_arg(args, const char *), conv);
        break;
      case FORMAT_TYPE_PTR:
        // fmt points at the extension letters after 'p'; they are skipped afterwards so they are
        // not printed as text.
        str = pointer(fmt, str, end, va_arg(args, void *), conv);
        while (isalnum(*fmt)) ++fmt;
        break;
      case FORMAT_TYPE_PERCENT_CHAR:
        put(str, end, '%');
        break;
      case FORMAT_TYPE_INVALID:
        goto out;
      default: {
        u64 num;
        switch (conv.type) {
          // Signed kinds are sign-extended into the u64; number() looks at the sign again only
          // when SIGN is set.
          case FORMAT_TYPE_LONG_LONG: num = va_arg(args, long long); break;
          case FORMAT_TYPE_ULONG: num = va_arg(args, unsigned long); break;
          case FORMAT_TYPE_LONG: num = static_cast<s64>(va_arg(args, long)); break;
          case FORMAT_TYPE_SIZE_T:
            // With a signed conversion, z reads an ssize_t rather than a size_t.
            if (conv.flags & SIGN)
              num = static_cast<s64>(va_arg(args, ssize_t));
            else
              num = va_arg(args, size_t);
            break;
          case FORMAT_TYPE_PTRDIFF: num = static_cast<s64>(va_arg(args, ptrdiff_t)); break;
          case FORMAT_TYPE_UBYTE: num = static_cast<u8>(va_arg(args, int)); break;
          case FORMAT_TYPE_BYTE: num = static_cast<s64>(static_cast<s8>(va_arg(args, int))); break;
          case FORMAT_TYPE_USHORT: num = static_cast<u16>(va_arg(args, int)); break;
          case FORMAT_TYPE_SHORT: num = static_cast<s64>(static_cast<s16>(va_arg(args, int))); break;
          case FORMAT_TYPE_INT: num = static_cast<s64>(va_arg(args, int)); break;
          default: num = va_arg(args, unsigned int); break;
        }
        str = number(str, end, num, conv);
        break;
      }
    }
  }

out:
  // The terminator goes after the text, or over the last byte when truncated; size 0 writes
  // nothing. snprintf(buf, 4, "hello") stores "hel" and returns 5.
  if (size > 0) {
    if (str < end)
      *reinterpret_cast<char *>(str) = '\0';
    else
      *(reinterpret_cast<char *>(end) - 1) = '\0';
  }
  // The length the whole text would have, not what was stored.
  return static_cast<int>(str - start);
}

int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  int n = vsnprintf(buf, size, fmt, args);
  // Returns what was stored, without the NUL: the example above gives 3, and size 0 gives 0.
  if (likely(n >= 0 && static_cast<size_t>(n) < size)) return n;
  return size ? static_cast<int>(size - 1) : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

// INT_MAX sets no practical bound: the buffer must hold the whole text and its NUL.
int vsprintf(char *buf, const char *fmt, va_list args) { return vsnprintf(buf, INT_MAX, fmt, args); }

int sprintf(char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, INT_MAX, fmt, args);
  va_end(args);
  return n;
}

// The digits come reversed into buf with no NUL; a number longer than size stores nothing and
// returns 0, so 12345 with size 4 gives 0.
int num_to_str(char *buf, int size, unsigned long long num) {
  char digits[sizeof(num) * 3];
  int len = static_cast<int>(put_dec(digits, num) - digits);
  if (len > size) return 0;
  for (int i = 0; i < len; ++i) buf[i] = digits[len - 1 - i];
  return len;
}

}  // namespace varnu
