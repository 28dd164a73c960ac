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

// Control-character indices.
constexpr int VINTR = 0;
constexpr int VQUIT = 1;
constexpr int VERASE = 2;
constexpr int VKILL = 3;
constexpr int VMIN = 4;
constexpr int VTIME = 5;
constexpr int VEOL2 = 6;
constexpr int VSWTC = 7;
constexpr int VSTART = 8;
constexpr int VSTOP = 9;
constexpr int VSUSP = 10;
constexpr int VREPRINT = 12;
constexpr int VDISCARD = 13;
constexpr int VWERASE = 14;
constexpr int VLNEXT = 15;
constexpr int VEOF = 16;
constexpr int VEOL = 17;
// A control character of this value is disabled.
constexpr u8 __DISABLED_CHAR = 0;

// Input flags.
constexpr u32 ICRNL = 0x100;
constexpr u32 IXON = 0x400;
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
// Local flags.
constexpr u32 ISIG = 0x1;
constexpr u32 ICANON = 0x2;
constexpr u32 ECHO = 0x8;
constexpr u32 ECHOE = 0x10;
constexpr u32 ECHOK = 0x20;
constexpr u32 IEXTEN = 0x100;
constexpr u32 ECHOCTL = 0x200;
constexpr u32 ECHOKE = 0x800;

// The settings as user space reads and writes them: the short form with
// 16-bit flag words (only its first 8 control characters are ever
// copied), the record without its speeds, and the whole record.
constexpr int NCC = 8;
struct termio {
  u16 c_iflag;
  u16 c_oflag;
  u16 c_cflag;
  u16 c_lflag;
  u8 c_line;
  u8 c_cc[NCCS];
};
static_assert(sizeof(termio) == 32, "termio is 32 bytes");
constexpr size_t TERMIO_COPIED = __builtin_offsetof(termio, c_cc) + NCC;  // 17 bytes
constexpr size_t TERMIOS_OLD_SIZE = 40;  // the record up to its speeds
typedef termios termios2;

// The legacy forms: speeds, erase and kill characters and mode flags; and
// the job-control characters.
struct sgttyb {
  u8 sg_ispeed;
  u8 sg_ospeed;
  u8 sg_erase;
  u8 sg_kill;
  u32 sg_flags;
};
static_assert(sizeof(sgttyb) == 8, "sgttyb is 8 bytes");
constexpr u32 SG_CBREAK = 0x02;
constexpr u32 SG_ECHO = 0x08;
constexpr u32 SG_CRMOD = 0x10;
constexpr u32 SG_RAW = 0x20;
struct ltchars {
  u8 t_suspc;
  u8 t_dsuspc;
  u8 t_rprntc;
  u8 t_flushc;
  u8 t_werasc;
  u8 t_lnextc;
};
static_assert(sizeof(ltchars) == 6, "ltchars is 6 bytes");

// The default settings of a new line.
extern const termios tty_std_termios;

// The other input, output and local flags the line discipline tests.
constexpr u32 IGNBRK = 0x1;
constexpr u32 BRKINT = 0x2;
constexpr u32 IGNPAR = 0x4;
constexpr u32 PARMRK = 0x8;
constexpr u32 INPCK = 0x10;
constexpr u32 ISTRIP = 0x20;
constexpr u32 INLCR = 0x40;
constexpr u32 IGNCR = 0x80;
constexpr u32 IUCLC = 0x200;
constexpr u32 IXANY = 0x800;
constexpr u32 IUTF8 = 0x4000;
constexpr u32 OLCUC = 0x2;
constexpr u32 OCRNL = 0x8;
constexpr u32 ONOCR = 0x10;
constexpr u32 ONLRET = 0x20;
constexpr u32 TABDLY = 0x1800;
constexpr u32 XTABS = 0x1800;
constexpr u32 ECHONL = 0x40;
constexpr u32 NOFLSH = 0x80;
constexpr u32 ECHOPRT = 0x400;
constexpr u32 TOSTOP = 0x8000;
constexpr u32 EXTPROC = 0x10000;

// The speed a settings record encodes (the output and the input speed).
speed_t tty_termios_baud_rate(const termios *t);
speed_t tty_termios_input_baud_rate(const termios *t);
// Stores the speeds and the codes that select them (the nearest table
// speed within 2%, else the exact-speed code).
void tty_termios_encode_baud_rate(termios *t, speed_t ibaud, speed_t obaud);
// Keeps the new record's HUPCL, CREAD and CLOCAL and takes the rest of the
// control flags and the speeds from the old one.
void tty_termios_copy_hw(termios *nw, const termios *old);
// True when the hardware settings (speeds, control flags other than HUPCL,
// CREAD and CLOCAL) differ.
bool tty_termios_hw_change(const termios *a, const termios *b);

}  // namespace varnu
