// The terminal settings record as a terminal keeps it (48 bytes), and the
// flag values the terminal core itself tests.
#pragma once

#include <varnu/types.h>

namespace varnu {

typedef unsigned int speed_t;

constexpr int NCCS = 23;

struct termios {
  u32 c_iflag;
  u32 c_oflag;
  u32 c_cflag;
  u32 c_lflag;
  u8 c_line;
  u8 c_cc[NCCS];
  u32 c_ispeed;
  u32 c_ospeed;
};
static_assert(sizeof(termios) == 48, "termios is 48 bytes");
static_assert(__builtin_offsetof(termios, c_line) == 16 && __builtin_offsetof(termios, c_ispeed) == 40,
              "termios layout");

// Output flags.
constexpr u32 OPOST = 0x1;
constexpr u32 ONLCR = 0x4;
// Control flags.
constexpr u32 CBAUD = 0x100f;
constexpr u32 CBAUDEX = 0x1000;
constexpr u32 BOTHER = 0x1000;
constexpr u32 CS8 = 0x30;
constexpr u32 CREAD = 0x80;
constexpr u32 HUPCL = 0x400;
constexpr u32 CLOCAL = 0x800;
constexpr u32 CIBAUD = 0x100f0000;
constexpr int IBSHIFT = 16;

// The speed a settings record encodes (the output and the input speed).
speed_t tty_termios_baud_rate(const termios *t);
speed_t tty_termios_input_baud_rate(const termios *t);

}  // namespace varnu
