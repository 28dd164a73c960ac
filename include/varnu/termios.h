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

// Input, output and local flags and the control-character slots the line
// discipline tests.
constexpr u32 IGNBRK = 0x1;
constexpr u32 BRKINT = 0x2;
constexpr u32 IGNPAR = 0x4;
constexpr u32 PARMRK = 0x8;
constexpr u32 INPCK = 0x10;
constexpr u32 ISTRIP = 0x20;
constexpr u32 INLCR = 0x40;
constexpr u32 IGNCR = 0x80;
constexpr u32 ICRNL = 0x100;
constexpr u32 IUCLC = 0x200;
constexpr u32 IXON = 0x400;
constexpr u32 IXANY = 0x800;
constexpr u32 IUTF8 = 0x4000;
constexpr u32 OLCUC = 0x2;
constexpr u32 OCRNL = 0x8;
constexpr u32 ONOCR = 0x10;
constexpr u32 ONLRET = 0x20;
constexpr u32 TABDLY = 0x1800;
constexpr u32 XTABS = 0x1800;
constexpr u32 ISIG = 0x1;
constexpr u32 ICANON = 0x2;
constexpr u32 ECHO = 0x8;
constexpr u32 ECHOE = 0x10;
constexpr u32 ECHOK = 0x20;
constexpr u32 ECHONL = 0x40;
constexpr u32 NOFLSH = 0x80;
constexpr u32 IEXTEN = 0x100;
constexpr u32 ECHOCTL = 0x200;
constexpr u32 ECHOPRT = 0x400;
constexpr u32 ECHOKE = 0x800;
constexpr u32 TOSTOP = 0x8000;
constexpr u32 EXTPROC = 0x10000;
constexpr int VINTR = 0;
constexpr int VQUIT = 1;
constexpr int VERASE = 2;
constexpr int VKILL = 3;
constexpr int VMIN = 4;
constexpr int VTIME = 5;
constexpr int VEOL2 = 6;
constexpr int VSTART = 8;
constexpr int VSTOP = 9;
constexpr int VSUSP = 10;
constexpr int VREPRINT = 12;
constexpr int VWERASE = 14;
constexpr int VLNEXT = 15;
constexpr int VEOF = 16;
constexpr int VEOL = 17;

// The speed a settings record encodes (the output and the input speed).
speed_t tty_termios_baud_rate(const termios *t);
speed_t tty_termios_input_baud_rate(const termios *t);

}  // namespace varnu
