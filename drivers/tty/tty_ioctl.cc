// Terminal settings: the speed codes and their table, installing new
// settings under the locked mask, the settings ioctls in their termio,
// termios, termios2 and legacy forms, flow control and flushing, waiting
// for output to drain, and input throttling toward the driver.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/tty.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

#include "tty_internal.h"

namespace varnu {

// The speed code 0xf in c_cflag is baud_bits[15], which selects baud_table[15], 38400, matching
// c_ispeed and c_ospeed.
const termios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = 0xf | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x01, 0x00, 0x00, 0x00, 0x11, 0x13, 0x1a, 0x00, 0x12, 0x0f, 0x17, 0x16, 0x04},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {

// Set-request options.
constexpr int TERMIOS_FLUSH = 1;
constexpr int TERMIOS_WAIT = 2;
// TERMIOS_TERMIO reads the 16-bit termio form and TERMIOS_OLD only TERMIOS_OLD_SIZE bytes; with
// neither, a full termios2 is read.
constexpr int TERMIOS_TERMIO = 4;
constexpr int TERMIOS_OLD = 8;

// Paired with baud_bits by index: baud_bits[i] is the cflag code of baud_table[i], plain codes 0x0
// to 0xf for indexes 0 to 15, extended ones for 16 to 30.
constexpr speed_t baud_table[] = {0,       50,      75,      110,     134,     150,     200,     300,
                                  600,     1200,    1800,    2400,    4800,    9600,    19200,   38400,
                                  57600,   115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                                  1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr u32 baud_bits[] = {0x0,    0x1,    0x2,    0x3,    0x4,    0x5,    0x6,    0x7,
                             0x8,    0x9,    0xa,    0xb,    0xc,    0xd,    0xe,    0xf,
                             0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008,
                             0x1009, 0x100a, 0x100b, 0x100c, 0x100d, 0x100e, 0x100f};
constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31 && sizeof(baud_bits) / sizeof(baud_bits[0]) == 31, "31 speeds");

// The speed a code selects; the exact-speed code gives the stored speed.
speed_t decode_speed(u32 code, speed_t exact) {
  if (code == BOTHER) return exact;
  // With the extended bit the low four bits count on from index 15: low bits 2 give
  // baud_table[17], 115200, whose code in baud_bits is 0x1002. Other codes index the table
  // directly, so 0xd gives 9600.
  if (code & CBAUDEX) return baud_table[15 + (code & 0xf)];
  return baud_table[code];
}

// Each locked bit, discipline number and control character keeps its old
// value.
void unset_locked_termios(tty_struct *tty, const termios *old) {
  termios *t = &tty->termios_;
  const termios *locked = &tty->termios_locked;
  // If locked c_cflag has CLOCAL and old had it set, a request clearing CLOCAL gets it back;
  // unlocked bits keep the requested values.
  t->c_iflag = (t->c_iflag & ~locked->c_iflag) | (old->c_iflag & locked->c_iflag);
  t->c_oflag = (t->c_oflag & ~locked->c_oflag) | (old->c_oflag & locked->c_oflag);
  t->c_cflag = (t->c_cflag & ~locked->c_cflag) | (old->c_cflag & locked->c_cflag);
  t->c_lflag = (t->c_lflag & ~locked->c_lflag) | (old->c_lflag & locked->c_lflag);
  if (locked->c_line) t->c_line = old->c_line;
  for (int i = 0; i < NCCS; i++)
    if (locked->c_cc[i]) t->c_cc[i] = old->c_cc[i];
}

bool is_pty_master(const tty_struct *tty) {
  return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// A copy taken under the read lock, so callers format or compare it without holding the lock.
termios read_termios(tty_struct *tty, const termios *which) {
  down_read(&tty->termios_rwsem);
  termios t = *which;
  up_read(&tty->termios_rwsem);
  return t;
}

// The short form: 16-bit flag words, the discipline and the first
// control characters; the rest of the caller's record is left alone.
int kernel_termios_to_user_termio(termio __user *u, const termios *k) {
  // Zeroed so no stale stack bytes reach the user; the high 16 bits of each flag word are dropped.
  termio tmp{};
  tmp.c_iflag = static_cast<u16>(k->c_iflag);
  tmp.c_oflag = static_cast<u16>(k->c_oflag);
  tmp.c_cflag = static_cast<u16>(k->c_cflag);
  tmp.c_lflag = static_cast<u16>(k->c_lflag);
  tmp.c_line = k->c_line;
  memcpy(tmp.c_cc, k->c_cc, NCC);
  return copy_to_user(u, &tmp, TERMIO_COPIED) ? -EFAULT : 0;
}

// Reads the user's form into a staging copy first: a partly read request
// changes nothing.
int read_user_settings(termios *t, const void __user *u, int opt) {
  if (opt & TERMIOS_TERMIO) {
    termio tmp;
    if (copy_from_user(&tmp, u, TERMIO_COPIED)) return -EFAULT;
    // Only the low 16 bits of each flag word change: an iflag of 0x12345 with a request of 0x0100
    // becomes 0x10100.
    t->c_iflag = (t->c_iflag & 0xffff0000u) | tmp.c_iflag;
    t->c_oflag = (t->c_oflag & 0xffff0000u) | tmp.c_oflag;
    t->c_cflag = (t->c_cflag & 0xffff0000u) | tmp.c_cflag;
    t->c_lflag = (t->c_lflag & 0xffff0000u) | tmp.c_lflag;
    t->c_line = tmp.c_line;
    memcpy(t->c_cc, tmp.c_cc, NCC);
    return 0;
  }
  // Starts from the current settings so a TERMIOS_OLD request leaves the bytes past
  // TERMIOS_OLD_SIZE as they were.
  termios tmp = *t;
  size_t size = (opt & TERMIOS_OLD) ? TERMIOS_OLD_SIZE : sizeof(termios2);
  if (copy_from_user(&tmp, u, size)) return -EFAULT;
  *t = tmp;
  return 0;
}

int set_termios(tty_struct *tty, void __user *arg, int opt) {
  // Any nonzero answer from tty_check_change refuses the request before anything is read.
  int retval = tty_check_change(tty);
  if (retval) return retval;
  termios tmp = read_termios(tty, &tty->termios_);
  retval = read_user_settings(&tmp, arg, opt);
  if (retval) return retval;
  // Speeds are recomputed from the codes just read; only the exact-speed code keeps the speed the
  // record carries.
  tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
  tmp.c_ospeed = tty_termios_baud_rate(&tmp);

  // Input is discarded before the drain; a signal during the drain ends the request with
  // -ERESTARTSYS and no change.
  if (opt & TERMIOS_FLUSH) {
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
      tty_ldisc_deref(ld);
    }
  }
  if (opt & TERMIOS_WAIT) {
    tty_wait_until_sent(tty, 0);
    if (signal_pending(current)) return -ERESTARTSYS;
  }
  tty_set_termios(tty, &tmp);
  return 0;
}

int get_termio(tty_struct *tty, termio __user *u) {
  termios t = read_termios(tty, &tty->termios_);
  return kernel_termios_to_user_termio(u, &t);
}

int copy_termios_out(tty_struct *tty, const termios *which, void __user *u, size_t size) {
  termios t = read_termios(tty, which);
  return copy_to_user(u, &t, size) ? -EFAULT : 0;
}

int set_locked_termios(tty_struct *tty, const void __user *u) {
  // Only TERMIOS_OLD_SIZE bytes of the mask are replaced; each set flag bit, nonzero discipline
  // number or nonzero control character pins that field in unset_locked_termios.
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  termios tmp;
  if (copy_from_user(&tmp, u, TERMIOS_OLD_SIZE)) return -EFAULT;
  down_write(&tty->termios_rwsem);
  memcpy(&tty->termios_locked, &tmp, TERMIOS_OLD_SIZE);
  up_write(&tty->termios_rwsem);
  return 0;
}

int tty_change_softcar(tty_struct *tty, int arg) {
  // Only CLOCAL changes; the driver hook sees the old record and may leave CLOCAL as it was,
  // reported as -EINVAL. Unlike tty_set_termios, neither the lock mask nor the discipline is
  // consulted.
  u32 bit = arg ? CLOCAL : 0;
  int ret = 0;
  down_write(&tty->termios_rwsem);
  termios old = tty->termios_;
  tty->termios_.c_cflag = (tty->termios_.c_cflag & ~CLOCAL) | bit;
  if (tty->ops->set_termios) tty->ops->set_termios(tty, &old);
  if ((tty->termios_.c_cflag & CLOCAL) != bit) ret = -EINVAL;
  up_write(&tty->termios_rwsem);
  return ret;
}

u32 get_sgflags(const termios *t) {
  u32 flags = 0;
  // Non-canonical input is cbreak while signals stay on and raw when they are off.
  if (!(t->c_lflag & ICANON)) flags |= (t->c_lflag & ISIG) ? SG_CBREAK : SG_RAW;
  if (t->c_lflag & ECHO) flags |= SG_ECHO;
  if ((t->c_oflag & OPOST) && (t->c_oflag & ONLCR)) flags |= SG_CRMOD;
  return flags;
}

int get_sgttyb(tty_struct *tty, sgttyb __user *u) {
  termios t = read_termios(tty, &tty->termios_);
  sgttyb tmp{};
  tmp.sg_ispeed = static_cast<u8>((t.c_cflag >> IBSHIFT) & CBAUD);
  tmp.sg_ospeed = static_cast<u8>(t.c_cflag & CBAUD);
  tmp.sg_erase = t.c_cc[VERASE];
  tmp.sg_kill = t.c_cc[VKILL];
  tmp.sg_flags = get_sgflags(&t);
  return copy_to_user(u, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

void set_sgflags(termios *t, u32 flags) {
  // Each call starts from a fixed base, not the current flags, so bits the legacy form cannot
  // express are dropped. RAW comes after CBREAK and so also clears ISIG: SG_CBREAK | SG_ECHO gives
  // iflag 0 and lflag ISIG plus the echo bits, without ICANON.
  t->c_iflag = ICRNL | IXON;
  t->c_oflag = 0;
  t->c_lflag = ISIG | ICANON;
  if (flags & SG_CBREAK) {
    t->c_iflag = 0;
    t->c_lflag &= ~ICANON;
  }
  if (flags & SG_ECHO) t->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  if (flags & SG_CRMOD) t->c_oflag |= OPOST | ONLCR;
  if (flags & SG_RAW) {
    t->c_iflag = 0;
    t->c_lflag &= ~(ISIG | ICANON);
  }
  // Non-canonical reads then return as soon as one byte arrives, with no timer.
  if (!(t->c_lflag & ICANON)) {
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
  }
}

int set_sgttyb(tty_struct *tty, const sgttyb __user *u) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  sgttyb tmp;
  if (copy_from_user(&tmp, u, sizeof(tmp))) return -EFAULT;
  down_write(&tty->termios_rwsem);
  termios t = tty->termios_;
  t.c_cc[VERASE] = tmp.sg_erase;
  t.c_cc[VKILL] = tmp.sg_kill;
  set_sgflags(&t, tmp.sg_flags);
  // The speed bytes of the request are not used: the codes follow the
  // speeds the line has now.
  tty_termios_encode_baud_rate(&t, t.c_ispeed, t.c_ospeed);
  // Released first because tty_set_termios takes the same semaphore for writing.
  up_write(&tty->termios_rwsem);
  tty_set_termios(tty, &t);
  return 0;
}

int get_ltchars(tty_struct *tty, ltchars __user *u) {
  termios t = read_termios(tty, &tty->termios_);
  ltchars tmp;
  tmp.t_suspc = t.c_cc[VSUSP];
  // Both suspend characters come from VSUSP; set_ltchars ignores t_dsuspc.
  tmp.t_dsuspc = t.c_cc[VSUSP];
  tmp.t_rprntc = t.c_cc[VREPRINT];
  tmp.t_flushc = t.c_cc[VEOL2];
  tmp.t_werasc = t.c_cc[VWERASE];
  tmp.t_lnextc = t.c_cc[VLNEXT];
  return copy_to_user(u, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int set_ltchars(tty_struct *tty, const ltchars __user *u) {
  ltchars tmp;
  if (copy_from_user(&tmp, u, sizeof(tmp))) return -EFAULT;
  // Written straight into the live record, without tty_check_change and without telling the driver
  // or the discipline.
  down_write(&tty->termios_rwsem);
  tty->termios_.c_cc[VSUSP] = tmp.t_suspc;
  tty->termios_.c_cc[VREPRINT] = tmp.t_rprntc;
  tty->termios_.c_cc[VEOL2] = tmp.t_flushc;
  tty->termios_.c_cc[VWERASE] = tmp.t_werasc;
  tty->termios_.c_cc[VLNEXT] = tmp.t_lnextc;
  up_write(&tty->termios_rwsem);
  return 0;
}

// The flush itself, with the caller holding a discipline reference.
int __tty_perform_flush(tty_struct *tty, unsigned long arg) {
  tty_ldisc *ld = tty->ldisc;
  switch (arg) {
    case TCIFLUSH:
      if (ld && ld->ops->flush_buffer) {
        ld->ops->flush_buffer(tty);
        // Emptying the discipline's input lets a throttled driver resume sending.
        tty_unthrottle(tty);
      }
      break;
    case TCIOFLUSH:
      if (ld && ld->ops->flush_buffer) {
        ld->ops->flush_buffer(tty);
        tty_unthrottle(tty);
      }
      tty_driver_flush_buffer(tty);
      break;
    case TCOFLUSH:
      tty_driver_flush_buffer(tty);
      break;
    default:
      return -EINVAL;
  }
  return 0;
}

}  // namespace

speed_t tty_termios_baud_rate(const termios *t) { return decode_speed(t->c_cflag & CBAUD, t->c_ospeed); }

speed_t tty_termios_input_baud_rate(const termios *t) {
  // An input field of 0 means input follows the output speed.
  u32 code = (t->c_cflag >> IBSHIFT) & CBAUD;
  if (code == 0) return tty_termios_baud_rate(t);
  return decode_speed(code, t->c_ispeed);
}

void tty_termios_encode_baud_rate(termios *t, speed_t ibaud, speed_t obaud) {
  if (obaud == 0) ibaud = 0;  // hang up: no input either
  t->c_ispeed = ibaud;
  t->c_ospeed = obaud;
  // A caller that asked for the exact-speed code gets the exact speed.
  speed_t oclose = (t->c_cflag & CBAUD) == BOTHER ? 0 : obaud / 50;
  speed_t iclose = ((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER ? 0 : ibaud / 50;
  bool ibinput = ((t->c_cflag >> IBSHIFT) & CBAUD) != 0;
  // The input field is cleared as well as the output one: ORing a new
  // input code into an old one would make a code for a third speed.
  t->c_cflag &= ~(CBAUD | CIBAUD);
  int ifound = -1, ofound = -1;
  for (int i = 0; i < n_baud_table; i++) {
    // A table speed matches within a fiftieth of the request: 115000 gives 112700 to 117300, which
    // holds only 115200, so code 0x1002 is set. For the exact-speed code the window is zero.
    if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
      t->c_cflag |= baud_bits[i];
      ofound = i;
    }
    if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
      // The same speed in both directions needs no input code unless the
      // record carried one.
      if (ofound == i && !ibinput) {
        ifound = i;
      } else {
        ifound = i;
        t->c_cflag |= baud_bits[i] << IBSHIFT;
      }
    }
  }
  // No table speed close enough: BOTHER marks the output speed as exact, kept in c_ospeed.
  if (ofound == -1) t->c_cflag |= BOTHER;
  // An unmatched input speed needs its own BOTHER only when it differs from output or the record
  // carried an input code; otherwise the empty input field already means the same as output.
  if (ifound == -1 && (ibaud != obaud || ibinput)) t->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty_struct *tty, speed_t ibaud, speed_t obaud) {
  tty_termios_encode_baud_rate(&tty->termios_, ibaud, obaud);
}

void tty_termios_copy_hw(termios *nw, const termios *old) {
  // Keeps only HUPCL, CREAD and CLOCAL from the request; other cflag bits and both speeds revert,
  // since a driver without a set_termios hook never applies them.
  nw->c_cflag &= HUPCL | CREAD | CLOCAL;
  nw->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
  nw->c_ispeed = old->c_ispeed;
  nw->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const termios *a, const termios *b) {
  if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed) return true;
  // Changes limited to HUPCL, CREAD or CLOCAL do not count.
  return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

int tty_set_termios(tty_struct *tty, termios *new_termios) {
  WARN_ON(is_pty_master(tty));
  down_write(&tty->termios_rwsem);
  termios old = tty->termios_;
  // The request replaces the record, locked fields are restored, the driver applies or refuses the
  // hardware parts, and the discipline is told last, all under the write lock so readers never see
  // a partly applied record.
  tty->termios_ = *new_termios;
  unset_locked_termios(tty, &old);
  if (tty->ops->set_termios)
    tty->ops->set_termios(tty, &old);
  else
    tty_termios_copy_hw(&tty->termios_, &old);
  tty_ldisc *ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->set_termios) ld->ops->set_termios(tty, &old);
    tty_ldisc_deref(ld);
  }
  up_write(&tty->termios_rwsem);
  return 0;
}

int tty_mode_ioctl(tty_struct *tty, file *, unsigned int cmd, unsigned long arg) {
  void __user *p = reinterpret_cast<void __user *>(arg);
  // Every settings command acts on the record tty_pair_get_tty returns.
  tty_struct *real_tty = tty_pair_get_tty(tty);
  switch (cmd) {
    case TIOCGETP:
      return get_sgttyb(real_tty, static_cast<sgttyb __user *>(p));
    case TIOCSETP:
    case TIOCSETN:
      return set_sgttyb(real_tty, static_cast<const sgttyb __user *>(p));
    case TIOCGLTC:
      return get_ltchars(real_tty, static_cast<ltchars __user *>(p));
    case TIOCSLTC:
      return set_ltchars(real_tty, static_cast<const ltchars __user *>(p));
    // F forms flush and drain, W forms drain, plain forms apply at once; S takes the termios form,
    // S2 termios2, A termio.
    case TCSETSF:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
      return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
      return set_termios(real_tty, p, TERMIOS_OLD);
    case TCGETS:
      return copy_termios_out(real_tty, &real_tty->termios_, p, TERMIOS_OLD_SIZE);
    case TCGETS2:
      return copy_termios_out(real_tty, &real_tty->termios_, p, sizeof(termios2));
    case TCSETSF2:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
      return set_termios(real_tty, p, TERMIOS_WAIT);
    case TCSETS2:
      return set_termios(real_tty, p, 0);
    case TCGETA:
      return get_termio(real_tty, static_cast<termio __user *>(p));
    case TCSETAF:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
      return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
      return set_termios(real_tty, p, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
      return copy_termios_out(real_tty, &real_tty->termios_locked, p, TERMIOS_OLD_SIZE);
    case TIOCSLCKTRMIOS:
      return set_locked_termios(real_tty, p);
    case TIOCGSOFTCAR: {
      termios t = read_termios(real_tty, &real_tty->termios_);
      return put_user((t.c_cflag & CLOCAL) ? 1 : 0, static_cast<int __user *>(p)) ? -EFAULT : 0;
    }
    case TIOCSSOFTCAR: {
      int val;
      if (get_user(val, static_cast<int __user *>(p))) return -EFAULT;
      return tty_change_softcar(real_tty, val);
    }
    default:
      // Tells the caller the command is not a settings command.
      return -ENOIOCTLCMD;
  }
}

int tty_perform_flush(tty_struct *tty, unsigned long arg) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  retval = __tty_perform_flush(tty, arg);
  if (ld) tty_ldisc_deref(ld);
  return retval;
}

int n_tty_ioctl_helper(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg) {
  int retval;
  switch (cmd) {
    case TCXONC:
      retval = tty_check_change(tty);
      if (retval) return retval;
      switch (arg) {
        case TCOOFF:
          spin_lock_irq(&tty->flow_lock);
          // Acting only when flow_stopped changes keeps repeated requests from stopping or
          // starting output twice.
          if (!tty->flow_stopped) {
            tty->flow_stopped = 1;
            __stop_tty(tty);
          }
          spin_unlock_irq(&tty->flow_lock);
          break;
        case TCOON:
          spin_lock_irq(&tty->flow_lock);
          if (tty->flow_stopped) {
            tty->flow_stopped = 0;
            __start_tty(tty);
          }
          spin_unlock_irq(&tty->flow_lock);
          break;
        case TCIOFF:
          // Sends the stop or start character unless it is disabled; with nothing sent, retval
          // stays tty_check_change's 0.
          if (tty->termios_.c_cc[VSTOP] != __DISABLED_CHAR)
            retval = tty_send_xchar(tty, static_cast<char>(tty->termios_.c_cc[VSTOP]));
          break;
        case TCION:
          if (tty->termios_.c_cc[VSTART] != __DISABLED_CHAR)
            retval = tty_send_xchar(tty, static_cast<char>(tty->termios_.c_cc[VSTART]));
          break;
        default:
          return -EINVAL;
      }
      return retval;
    case TCFLSH:
      retval = tty_check_change(tty);
      if (retval) return retval;
      return __tty_perform_flush(tty, arg);
    default:
      return tty_mode_ioctl(tty, f, cmd, arg);
  }
}

// Without the hook the driver counts as empty, so drain waits end at once.
int tty_chars_in_buffer(tty_struct *tty) { return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0; }

// A driver without write_room is treated as always having 2048 bytes free.
int tty_write_room(tty_struct *tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

void tty_driver_flush_buffer(tty_struct *tty) {
  if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
}

void tty_wait_until_sent(tty_struct *tty, long timeout) {
  // Zero means wait without limit.
  if (!timeout) timeout = MAX_SCHEDULE_TIMEOUT;
  timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
  if (timeout <= 0) return;  // a signal or the time ran out
  // The driver's own wait gets what is left, 0 meaning no limit: a 100-jiffy limit with the buffer
  // empty after 30 passes 70.
  if (timeout == MAX_SCHEDULE_TIMEOUT) timeout = 0;
  if (tty->ops->wait_until_sent) tty->ops->wait_until_sent(tty, static_cast<int>(timeout));
}

void tty_throttle(tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  // The test makes the driver hook run only when the flag changes, however often input fills.
  if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle) tty->ops->throttle(tty);
  tty->flow_change = 0;
  up_write(&tty->termios_rwsem);
}

void tty_unthrottle(tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle) tty->ops->unthrottle(tty);
  tty->flow_change = 0;
  up_write(&tty->termios_rwsem);
}

int tty_throttle_safe(tty_struct *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  if (!tty_throttled(tty)) {
    // The safe forms act only while flow_change holds the matching request; otherwise 1 tells the
    // caller nothing was done. An already throttled line returns 0.
    if (tty->flow_change != TTY_THROTTLE_SAFE) {
      ret = 1;
    } else {
      set_bit(TTY_THROTTLED, &tty->flags);
      if (tty->ops->throttle) tty->ops->throttle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

int tty_unthrottle_safe(tty_struct *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  if (tty_throttled(tty)) {
    // Mirrors tty_throttle_safe: an unthrottled line returns 0 and a stale request returns 1.
    if (tty->flow_change != TTY_UNTHROTTLE_SAFE) {
      ret = 1;
    } else {
      clear_bit(TTY_THROTTLED, &tty->flags);
      if (tty->ops->unthrottle) tty->ops->unthrottle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

}  // namespace varnu
