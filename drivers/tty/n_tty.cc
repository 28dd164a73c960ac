// The N_TTY line discipline: the receive side (raw and canonical input,
// the special characters, signals, the driver's error flags, throttling),
// echoes, output post-processing, and the read, write, poll and ioctl
// operations of a terminal.
//
// Positions in the read and echo buffers are free-running 32-bit counters
// masked into the 4096-byte rings.  The receive side and readers share the
// read buffer without a lock: the receive side stores bytes and then
// publishes commit_head / canon_head with release ordering; readers copy
// and then publish read_tail with release ordering.
#include <varnu/errno.h>
#include <varnu/fasync.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/jiffies.h>
#include <varnu/n_tty.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

#include "tty_internal.h"

namespace varnu {

namespace {

// Ring size for both read_buf and echo_buf; a power of two, so a free-running u32 position maps to
// a slot by masking, and head minus tail stays right across wraparound (head 5, tail 4294967295
// gives 6 bytes).
constexpr u32 N_TTY_BUF_SIZE = 4096;
// Turns a position into a slot, e.g. 4100 & 4095 = 4.
constexpr u32 BUF_MASK = N_TTY_BUF_SIZE - 1;

// Echo-buffer operations (after the escape byte 255).
constexpr unsigned char ECHO_OP_START = 0xff;
// Operation bytes that may follow ECHO_OP_START in echo_buf; __process_echoes reads any other byte
// after the escape as a control character to print in caret form, and a second 255 as a literal
// 255.
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;

// commit_echoes sends nothing in the middle of a receive batch until at least this many echo bytes
// are pending.
constexpr u32 ECHO_COMMIT_WATERMARK = 256;
constexpr u32 ECHO_BLOCK = 256;
// 4096 - (256 + 32) = 3808; once this many committed echo bytes are still unsent, __process_echoes
// drops the oldest entries.
constexpr u32 ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

// n_tty_check_throttle throttles once free space in the read ring falls below 128 bytes.
constexpr u32 TTY_THRESHOLD_THROTTLE = 128;
// n_tty_check_unthrottle unthrottles only when 128 or fewer readable bytes remain.
constexpr u32 TTY_THRESHOLD_UNTHROTTLE = 128;
// n_tty_poll reports POLLOUT only while the driver holds fewer than 256 queued output bytes.
constexpr int WAKEUP_CHARS = 256;

// Flag bytes the flip buffer hands in with each received byte.
constexpr char TTY_NORMAL = 0;
// Any other nonzero flag reaches the pr_err branch of n_tty_receive_char_flagged and the byte is
// not stored.
constexpr char TTY_BREAK = 1;
constexpr char TTY_FRAME = 2;
constexpr char TTY_PARITY = 3;
constexpr char TTY_OVERRUN = 4;

// A control character set to this value is disabled; it is also the
// end-of-file marker in the read buffer.
constexpr unsigned char DISABLED_CHAR = 0;

// Values that set_flow_change stores in tty->flow_change while a throttle or unthrottle is being
// tried; set back to 0 afterwards.
constexpr int TTY_THROTTLE_SAFE = 1;
constexpr int TTY_UNTHROTTLE_SAFE = 2;

// Handled directly by n_tty_ioctl; every other command goes to n_tty_ioctl_helper.
constexpr unsigned int TIOCOUTQ = 0x7472;
constexpr unsigned int TIOCINQ = 0x467f;

// Bits per word of the char_map and read_flags bitmaps; with a 64-bit unsigned long, char_map is
// 256 / 64 = 4 words.
constexpr unsigned long LONG_BITS = 8 * sizeof(unsigned long);

}  // namespace

// Per-terminal state, zeroed and set up by n_tty_open and freed by n_tty_close; the fields are
// grouped by the side that writes them.
struct n_tty_data {
  // Producer (receive side) published.
  u32 read_head;
  // End of the bytes non-canonical readers may take; moved up to read_head with release ordering
  // in __receive_buf and directly in n_tty_set_termios.
  u32 commit_head;
  // End of the last complete canonical line; the bytes from here to read_head are the line still
  // being edited, which eraser may take back.
  u32 canon_head;
  // Next free echo slot, advanced only by add_echo_byte.
  u32 echo_head;
  // Echoes from echo_tail up to here may be sent by __process_echoes.
  u32 echo_commit;
  // echo_head as of the last commit_echoes; process_echoes commits only up to this point.
  u32 echo_mark;
  // One bit per byte value; a set bit sends the byte through n_tty_receive_char_special. Rebuilt
  // by n_tty_set_termios.
  unsigned long char_map[256 / LONG_BITS];

  // Time of the last overrun report and the overruns counted since it.
  unsigned long overrun_time;
  int num_overrun;

  // Non-atomic mode state; each in its own byte, because the receive side
  // and readers change different ones concurrently.
  unsigned char no_room;
  // Set by the LNEXT character; the next byte is taken literally, even when it arrives in a later
  // receive call.
  unsigned char lnext;
  // Set while an ECHOPRT erase is open: '\\' has been echoed and finish_erasing still owes the
  // closing '/'.
  unsigned char erasing;
  // No per-byte processing is needed; bytes and flags go through n_tty_receive_buf_raw.
  unsigned char raw;
  // Stronger than raw: error flags are ignored too and bytes are copied with memcpy.
  unsigned char real_raw;
  // Cached ICANON, refreshed in n_tty_set_termios.
  unsigned char icanon;
  // Set when n_tty_set_termios turned pending bytes into a line; the read that finishes that line
  // clears it instead of moving line_start.
  unsigned char push;

  // Received bytes between read_tail and read_head, indexed through read_buf() and
  // read_buf_addr().
  unsigned char read_buf[N_TTY_BUF_SIZE];
  // One bit per slot, set by end_line (or n_tty_set_termios) on a byte that ends a canonical line:
  // newline, EOL, EOL2 or the EOF marker.
  unsigned long read_flags[N_TTY_BUF_SIZE / LONG_BITS];
  // Echo bytes and escape sequences between echo_tail and echo_head.
  unsigned char echo_buf[N_TTY_BUF_SIZE];

  // Consumer (reader) published.
  u32 read_tail;
  // Set to read_tail when a reader finishes a line not made by n_tty_set_termios, and when the
  // canonical mode is reset.
  u32 line_start;

  // Protected by output_lock.
  u32 column;
  u32 canon_column;
  // Next echo byte to send; only __process_echoes moves it (apart from resets).
  u32 echo_tail;

  // Held for a whole n_tty_read so two readers' copies never interleave.
  mutex atomic_read_lock;
  // Serializes driver writes from the echo and write paths and guards column, canon_column and
  // echo_tail.
  mutex output_lock;
};

namespace {

// disc_data is set by n_tty_open and cleared by n_tty_close.
n_tty_data *ld_of(tty_struct *tty) { return static_cast<n_tty_data *>(tty->disc_data); }

// Settings tests.
inline bool I_(const tty_struct *t, u32 f) { return t->termios_.c_iflag & f; }
inline bool O_(const tty_struct *t, u32 f) { return t->termios_.c_oflag & f; }
inline bool L_(const tty_struct *t, u32 f) { return t->termios_.c_lflag & f; }
// A slot holding DISABLED_CHAR never matches as a special character, because n_tty_set_termios
// clears that bit in char_map.
inline unsigned char CC(const tty_struct *t, int slot) { return t->termios_.c_cc[slot]; }

// The kernel's ISO 8859-1 character classes.
inline bool is_cntrl(unsigned char c) { return c < 32 || c == 127; }
inline bool is_upper(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 222 && c != 215); }
inline bool is_lower(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 223 && c != 247); }
inline bool is_alnum(unsigned char c) { return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9'); }
// e.g. 'A' (65) becomes 'a' (97); bytes that are not upper case pass through unchanged.
inline unsigned char to_lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c + 32) : c; }
inline unsigned char to_upper(unsigned char c) { return is_lower(c) ? static_cast<unsigned char>(c - 32) : c; }

// UTF-8 continuation bytes have the form 10xxxxxx, 0x80 to 0xbf.
inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }
// Only under IUTF8; then column counting and erasing treat a multi-byte character as one unit.
inline bool is_continuation(unsigned char c, const tty_struct *tty) {
  return I_(tty, IUTF8) && is_utf8_continuation(c);
}

// Stored bytes not yet read, including an unfinished canonical line; u32 subtraction keeps it
// right across wraparound.
inline u32 read_cnt(const n_tty_data *ldata) { return ldata->read_head - ldata->read_tail; }
inline unsigned char read_buf(const n_tty_data *ldata, u32 i) { return ldata->read_buf[i & BUF_MASK]; }
inline unsigned char *read_buf_addr(n_tty_data *ldata, u32 i) { return &ldata->read_buf[i & BUF_MASK]; }
inline unsigned char echo_buf(const n_tty_data *ldata, u32 i) { return ldata->echo_buf[i & BUF_MASK]; }

// The full barrier makes the flow_change store visible before the caller goes on to check buffer
// levels.
inline void set_flow_change(tty_struct *tty, int val) {
  tty->flow_change = val;
  smp_mb();
}

// No room check here; n_tty_receive_buf_common sizes each batch so the stores it allows stay
// within the ring.
void put_tty_queue(unsigned char c, n_tty_data *ldata) {
  *read_buf_addr(ldata, ldata->read_head) = c;
  ldata->read_head++;
}

// Each warning is printed at most 10 times per 5 seconds.
DEFINE_RATELIMIT_STATE(itty_warn, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(halted_warn, 5 * HZ, 10);

// Lets the flip buffer offer again what the receive side left for lack
// of room.
void n_tty_kick_worker(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // no_room is set only by n_tty_receive_buf_common for receive_buf2 callers; when it is clear,
  // the flip buffer is not waiting for room.
  if (!ldata->no_room) return;
  ldata->no_room = 0;
  // The warnings below only report odd state; the buffer work is restarted in every case that
  // reaches here.
  if (!tty->port) return;
  if (!tty->port->itty) {
    if (__ratelimit(&itty_warn)) pr_warn("scheduling with invalid itty\n");
  } else if (test_bit(TTY_LDISC_HALTED, &tty->flags)) {
    if (__ratelimit(&halted_warn)) pr_warn("scheduling buffer work for halted ldisc\n");
  }
  tty_buffer_restart_work(tty->port);
}

// Bytes a reader could take (for unthrottling).
u32 chars_in_buffer(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // Canonical mode counts only complete lines: canon_head 110, read_tail 100 and read_head 150
  // give 10.
  return (ldata->icanon ? ldata->canon_head : ldata->commit_head) - ldata->read_tail;
}

void n_tty_write_wakeup(tty_struct *tty) {
  // Clears the request n_tty_write leaves when output remains, then signals async writers.
  clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

void n_tty_check_throttle(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // A canonical line with no end yet is never throttled: the reader could
  // not take it, so throttling would hang the line for ever.
  if (ldata->icanon && ldata->canon_head == ldata->read_tail) return;
  // Each round sets flow_change and rechecks free space; it leaves once 128 or more bytes are free
  // or tty_throttle_safe returns 0. E.g. 4000 stored bytes leave 96 free, so the tty is throttled.
  for (;;) {
    set_flow_change(tty, TTY_THROTTLE_SAFE);
    if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE) break;
    if (!tty_throttle_safe(tty)) break;
  }
  // Marks that no flow change is in progress any more.
  set_flow_change(tty, 0);
}

void n_tty_check_unthrottle(tty_struct *tty) {
  // A pty is not unthrottled here; once few enough bytes remain, the flip buffer is restarted and
  // the linked side's writer is woken.
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
    if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE) return;
    n_tty_kick_worker(tty);
    if (tty->link) tty_wakeup(tty->link);
    return;
  }
  for (;;) {
    set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
    // e.g. 129 readable bytes keep the tty throttled.
    if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE) break;
    // Kicked on every round so bytes left for lack of room come in while unthrottling.
    n_tty_kick_worker(tty);
    if (!tty_unthrottle_safe(tty)) break;
  }
  set_flow_change(tty, 0);
}

void reset_buffer_flags(n_tty_data *ldata) {
  // Empties both rings and clears all line-end marks; column, canon_column, lnext and no_room are
  // left as they are.
  ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
  ldata->echo_head = ldata->echo_tail = ldata->echo_commit = 0;
  ldata->commit_head = 0;
  ldata->echo_mark = 0;
  ldata->line_start = 0;
  ldata->erasing = 0;
  memset(ldata->read_flags, 0, sizeof(ldata->read_flags));
  ldata->push = 0;
}

void n_tty_packet_mode_flush(tty_struct *tty) {
  // In packet mode the linked side learns through ctrl_status that the read queue was flushed; the
  // wakeup lets its n_tty_read return that status byte.
  if (tty->link->packet) {
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    tty->ctrl_status |= TIOCPKT_FLUSHREAD;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    wake_up_interruptible(&tty->link->read_wait);
  }
}

void n_tty_flush_buffer(tty_struct *tty) {
  // The write lock keeps out the receive side and readers, which hold it for reading, so heads and
  // tail are zeroed together.
  down_write(&tty->termios_rwsem);
  reset_buffer_flags(ld_of(tty));
  // The flush freed the whole ring, so input held back for lack of room may resume.
  n_tty_kick_worker(tty);
  if (tty->link) n_tty_packet_mode_flush(tty);
  up_write(&tty->termios_rwsem);
}

// ---- Output post-processing -------------------------------------------------

// Outputs c with the given driver room; the room used, or -1 when c does
// not fit and must be retried.  Caller holds output_lock.
int do_output_char(unsigned char c, tty_struct *tty, int space) {
  n_tty_data *ldata = ld_of(tty);
  // No room at all: the caller retries the character later.
  if (!space) return -1;
  switch (c) {
    case '\n':
      // ONLRET: a newline also returns the carriage, so the column restarts.
      if (O_(tty, ONLRET)) ldata->column = 0;
      if (O_(tty, ONLCR)) {
        // CR LF is written as a pair or not at all.
        if (space < 2) return -1;
        ldata->canon_column = ldata->column = 0;
        tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\r\n"), 2);
        return 2;
      }
      ldata->canon_column = ldata->column;
      break;
    case '\r':
      // ONOCR drops a carriage return at column 0; 0 means no room used and nothing to retry.
      if (O_(tty, ONOCR) && ldata->column == 0) return 0;
      if (O_(tty, OCRNL)) {
        c = '\n';
        // OCRNL sends a newline instead; the column restarts only under ONLRET.
        if (O_(tty, ONLRET)) ldata->canon_column = ldata->column = 0;
        break;
      }
      ldata->canon_column = ldata->column = 0;
      break;
    case '\t': {
      // e.g. column 13: 13 & 7 = 5, so 3 spaces reach the tab stop at 16.
      int spaces = 8 - static_cast<int>(ldata->column & 7);
      // XTABS expands the tab to spaces, all of them or none.
      if ((tty->termios_.c_oflag & TABDLY) == XTABS) {
        if (space < spaces) return -1;
        ldata->column += static_cast<u32>(spaces);
        tty->ops->write(tty, reinterpret_cast<const unsigned char *>("        "), spaces);
        return spaces;
      }
      // The tab is passed through, but the column still moves to the next stop.
      ldata->column += static_cast<u32>(spaces);
      break;
    }
    case '\b':
      if (ldata->column > 0) ldata->column--;
      break;
    default:
      // Control characters not handled above and UTF-8 continuation bytes leave the column
      // unchanged.
      if (!is_cntrl(c)) {
        if (O_(tty, OLCUC)) c = to_upper(c);
        if (!is_continuation(c, tty)) ldata->column++;
      }
      break;
  }
  tty_put_char(tty, c);
  return 1;
}

// One character through post-processing; 0, or -1 when it must wait.
int process_output(unsigned char c, tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  mutex_lock(&ldata->output_lock);
  int space = tty_write_room(tty);
  int retval = do_output_char(c, tty, space);
  mutex_unlock(&ldata->output_lock);
  // The room used is folded to 0; only "must wait" (-1) matters to n_tty_write.
  return retval < 0 ? -1 : 0;
}

// Passes the leading run of bytes that post-processing leaves unchanged
// to the driver in one call; what the driver accepted, or its error.
ssize_t process_output_block(tty_struct *tty, const unsigned char *buf, size_t nr) {
  n_tty_data *ldata = ld_of(tty);
  mutex_lock(&ldata->output_lock);
  int space = tty_write_room(tty);
  // 0 means nothing written; n_tty_write then calls process_output, which gets -1 and waits.
  if (space <= 0) {
    mutex_unlock(&ldata->output_lock);
    return 0;
  }
  // Never scan more bytes than the driver can take now.
  if (nr > static_cast<size_t>(space)) nr = static_cast<size_t>(space);
  size_t i;
  // Advances the column for each byte that passes unchanged and stops at the first byte needing a
  // change, which process_output then handles alone; "ab\tc" writes "ab" here and leaves the tab.
  for (i = 0; i < nr; i++) {
    unsigned char c = buf[i];
    bool stop = false;
    switch (c) {
      case '\n':
        if (O_(tty, ONLRET)) ldata->column = 0;
        if (O_(tty, ONLCR)) {
          // ONLCR expands the newline to two bytes, so it stops the run.
          stop = true;
          break;
        }
        ldata->canon_column = ldata->column;
        break;
      case '\r':
        // A carriage return that would be dropped or turned into a newline stops the run.
        if ((O_(tty, ONOCR) && ldata->column == 0) || O_(tty, OCRNL)) {
          stop = true;
          break;
        }
        ldata->canon_column = ldata->column = 0;
        break;
      case '\t':
        // Tabs always go through do_output_char, which owns tab expansion.
        stop = true;
        break;
      case '\b':
        if (ldata->column > 0) ldata->column--;
        break;
      default:
        if (!is_cntrl(c)) {
          if (O_(tty, OLCUC)) {
            // Case conversion changes the byte, so it stops the run.
            stop = true;
            break;
          }
          if (!is_continuation(c, tty)) ldata->column++;
        }
        break;
    }
    if (stop) break;
  }
  ssize_t written = 0;
  // The whole scanned run goes to the driver in a single call.
  if (i) written = tty->ops->write(tty, buf, static_cast<int>(i));
  mutex_unlock(&ldata->output_lock);
  return written;
}

// ---- Echoes -----------------------------------------------------------------

// Sends committed echoes as far as the driver's room allows; the room
// used.  Caller holds output_lock.
int __process_echoes(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // Snapshot of the driver's room; the return value is how much of it was used.
  int old_space = tty_write_room(tty);
  int space = old_space;
  u32 tail = ldata->echo_tail;

  // Sends entries from echo_tail to echo_commit; the first entry that does not fit ends the loop
  // and waits whole for the next call.
  while (ldata->echo_commit != tail) {
    unsigned char c = echo_buf(ldata, tail);
    if (c == ECHO_OP_START) {
      unsigned char op = echo_buf(ldata, tail + 1);
      if (op == ECHO_OP_ERASE_TAB) {
        unsigned int num_chars = echo_buf(ldata, tail + 2);
        // Without an earlier tab on the line the count is relative to
        // where the line began.
        if (!(num_chars & 0x80)) num_chars += ldata->canon_column;
        // e.g. the line began at column 3 with 2 characters before the tab: 2 + 3 = 5, so 3
        // backspaces. With the after-tab bit, 0x82 & 7 = 2 gives 6.
        int num_bs = 8 - static_cast<int>(num_chars & 7);
        // The tab is erased completely or not yet.
        if (num_bs > space) break;
        space -= num_bs;
        while (num_bs--) {
          tty_put_char(tty, '\b');
          if (ldata->column > 0) ldata->column--;
        }
        tail += 3;
      } else if (op == ECHO_OP_SET_CANON_COL) {
        // Records where the line starts on screen; nothing is sent.
        ldata->canon_column = ldata->column;
        tail += 2;
      } else if (op == ECHO_OP_MOVE_BACK_COL) {
        // Lowers the tracked column for a byte that took no column; nothing is sent.
        if (ldata->column > 0) ldata->column--;
        tail += 2;
      } else if (op == ECHO_OP_START) {
        // A doubled 255 sends one literal 255.
        if (!space) break;
        tty_put_char(tty, ECHO_OP_START);
        ldata->column++;
        space--;
        tail += 2;
      } else {
        // A control character in caret form.
        if (space < 2) break;
        tty_put_char(tty, '^');
        // e.g. 0x03 is sent as '^' 'C' and takes two columns.
        tty_put_char(tty, op ^ 0x40);
        ldata->column += 2;
        space -= 2;
        tail += 2;
      }
    } else {
      if (O_(tty, OPOST)) {
        // With OPOST, plain echo bytes get the same post-processing as written output.
        int retval = do_output_char(c, tty, space);
        if (retval < 0) break;
        space -= retval;
      } else {
        if (!space) break;
        tty_put_char(tty, c);
        space -= 1;
      }
      tail += 1;
    }
  }

  // When the driver is slow, keep room for new echoes: drop the oldest
  // whole entries once the committed backlog nears the ring's size.
  while (ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
    if (echo_buf(ldata, tail) == ECHO_OP_START) {
      tail += echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
    } else {
      tail++;
    }
  }

  ldata->echo_tail = tail;
  return old_space - space;
}

void commit_echoes(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  u32 head = ldata->echo_head;
  // process_echoes later commits up to this mark, i.e. only what has passed through here.
  ldata->echo_mark = head;
  u32 old = ldata->echo_commit - ldata->echo_tail;
  // Echoes are sent at the end of the receive batch, or in blocks of 256.
  u32 nr = head - ldata->echo_tail;
  // e.g. old 0 and nr 256: 0 > 0 is false, so the echoes are sent; with 256 still unsent and nr
  // 300, 44 > 0 waits until nr reaches 512.
  if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) return;
  mutex_lock(&ldata->output_lock);
  ldata->echo_commit = head;
  int echoed = __process_echoes(tty);
  mutex_unlock(&ldata->output_lock);
  // flush_chars is called only when something went to the driver.
  if (echoed && tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

void process_echoes(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // Nothing marked beyond what has already been sent; used after start_tty and at the start of a
  // write so echoes held while stopped go out.
  if (ldata->echo_mark == ldata->echo_tail) return;
  mutex_lock(&ldata->output_lock);
  ldata->echo_commit = ldata->echo_mark;
  int echoed = __process_echoes(tty);
  mutex_unlock(&ldata->output_lock);
  if (echoed && tty->ops->flush_chars) tty->ops->flush_chars(tty);
}

void flush_echoes(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // Called at the end of a receive batch; commits everything up to echo_head, but not when neither
  // ECHO nor ECHONL is set.
  if ((!L_(tty, ECHO) && !L_(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head) return;
  mutex_lock(&ldata->output_lock);
  ldata->echo_commit = ldata->echo_head;
  __process_echoes(tty);
  mutex_unlock(&ldata->output_lock);
}

void add_echo_byte(unsigned char c, n_tty_data *ldata) {
  ldata->echo_buf[ldata->echo_head & BUF_MASK] = c;
  // The byte is stored before echo_head moves past it.
  smp_wmb();
  ldata->echo_head++;
}

void echo_move_back_col(n_tty_data *ldata) {
  // An entry that lowers the tracked output column by one and sends nothing.
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(n_tty_data *ldata) {
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_data *ldata) {
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
  // Only the low three bits matter because tab stops are 8 apart; bit 0x80 says the count starts
  // at an earlier tab, otherwise __process_echoes adds canon_column.
  num_chars &= 7;
  if (after_tab) num_chars |= 0x80;
  add_echo_byte(static_cast<unsigned char>(num_chars), ldata);
}

void echo_char_raw(unsigned char c, n_tty_data *ldata) {
  // No caret form; only 255 is escaped, so it is read back as a literal.
  if (c == ECHO_OP_START) add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(c, ldata);
}

void echo_char(unsigned char c, tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // 255 is doubled so __process_echoes sends it once as data.
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_START, ldata);
    return;
  }
  // With ECHOCTL, control characters other than tab are escaped so they print as caret pairs; a
  // tab stays plain to be expanded.
  if (L_(tty, ECHOCTL) && is_cntrl(c) && c != '\t') add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(c, ldata);
}

void finish_erasing(n_tty_data *ldata) {
  // Closes the '\\' ... '/' bracket that ECHOPRT erasing opened.
  if (ldata->erasing) {
    echo_char_raw('/', ldata);
    ldata->erasing = 0;
  }
}

// ---- Line editing -----------------------------------------------------------

void echo_rubout(n_tty_data *ldata) {
  // Backspace, space, backspace blank out one screen column.
  echo_char_raw('\b', ldata);
  echo_char_raw(' ', ldata);
  echo_char_raw('\b', ldata);
}

// Erases with the ERASE, WERASE or KILL character c.
void eraser(unsigned char c, tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  enum class kind { erase, werase, kill } kill_type;

  // The current line is empty; completed lines cannot be erased.
  if (ldata->read_head == ldata->canon_head) return;
  if (c == CC(tty, VERASE)) {
    kill_type = kind::erase;
  } else if (c == CC(tty, VWERASE)) {
    kill_type = kind::werase;
  } else {
    if (!L_(tty, ECHO)) {
      // KILL with ECHO off drops the line silently.
      ldata->read_head = ldata->canon_head;
      return;
    }
    // Without all of ECHOK, ECHOKE and ECHOE, the KILL character itself is echoed (plus a newline
    // with ECHOK) instead of erasing the line on screen.
    if (!L_(tty, ECHOK) || !L_(tty, ECHOKE) || !L_(tty, ECHOE)) {
      ldata->read_head = ldata->canon_head;
      finish_erasing(ldata);
      echo_char(CC(tty, VKILL), tty);
      if (L_(tty, ECHOK)) echo_char_raw('\n', ldata);
      return;
    }
    kill_type = kind::kill;
  }

  int seen_alnums = 0;
  while (ldata->read_head != ldata->canon_head) {
    u32 head = ldata->read_head;
    // Step back over one whole character; a partial one is never erased.
    do {
      head--;
      c = read_buf(ldata, head);
    } while (is_continuation(c, tty) && head != ldata->canon_head);
    // Only continuation bytes back to the line start: they are left in place.
    if (is_continuation(c, tty)) break;

    if (kill_type == kind::werase) {
      // Leading separators go, then one word.
      if (is_alnum(c) || c == '_') {
        seen_alnums++;
      } else if (seen_alnums) {
        break;
      }
    }
    // Bytes in the erased character: 1, or more for a UTF-8 sequence.
    u32 cnt = ldata->read_head - head;
    ldata->read_head = head;
    if (L_(tty, ECHO)) {
      // ECHOPRT prints the erased characters themselves between '\\' and '/'.
      if (L_(tty, ECHOPRT)) {
        if (!ldata->erasing) {
          echo_char_raw('\\', ldata);
          ldata->erasing = 1;
        }
        echo_char(c, tty);
        // Echoes the remaining bytes of a multi-byte character, each followed by a move-back
        // entry.
        while (--cnt > 0) {
          head++;
          echo_char_raw(read_buf(ldata, head), ldata);
          echo_move_back_col(ldata);
        }
      } else if (kill_type == kind::erase && !L_(tty, ECHOE)) {
        // ERASE without ECHOE just echoes the ERASE character.
        echo_char(CC(tty, VERASE), tty);
      } else if (c == '\t') {
        // How far back the tab reached: the columns of the line before it
        // (from the previous tab, or from the line's start column).
        unsigned int num_chars = 0;
        bool after_tab = false;
        // Scans back from the new read_head (the tab is already removed) to the line start; e.g.
        // "ab" then a tab gives num_chars 2 with no earlier tab, so __process_echoes adds
        // canon_column.
        u32 tail = ldata->read_head;
        while (tail != ldata->canon_head) {
          tail--;
          c = read_buf(ldata, tail);
          if (c == '\t') {
            after_tab = true;
            break;
          } else if (is_cntrl(c)) {
            if (L_(tty, ECHOCTL)) num_chars += 2;
          } else if (!is_continuation(c, tty)) {
            num_chars++;
          }
        }
        echo_erase_tab(num_chars, after_tab, ldata);
      } else {
        // A control character shown as ^X took two columns and is rubbed out twice, a printable
        // one once, and a control character without ECHOCTL not at all.
        if (is_cntrl(c) && L_(tty, ECHOCTL)) echo_rubout(ldata);
        if (!is_cntrl(c) || L_(tty, ECHOCTL)) echo_rubout(ldata);
      }
    }
    // ERASE takes back only one character.
    if (kill_type == kind::erase) break;
  }
  // The line is now empty, so any open ECHOPRT bracket is closed.
  if (ldata->read_head == ldata->canon_head && L_(tty, ECHO)) finish_erasing(ldata);
}

// ---- Signals ----------------------------------------------------------------

void __isig(int sig, tty_struct *tty) {
  // The reference taken by tty_get_pgrp is dropped after the signal is sent.
  pid *tty_pgrp = tty_get_pgrp(tty);
  if (tty_pgrp) {
    kill_pgrp(tty_pgrp, sig, 1);
    put_pid(tty_pgrp);
  }
}

// Sends sig to the foreground group; unless NOFLSH, pending input, echoes
// and the driver's queued output are discarded first.  Called from the
// receive side with the settings held for reading.
void isig(int sig, tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  if (L_(tty, NOFLSH)) {
    __isig(sig, tty);
    return;
  }
  // Flushing needs the write lock; the caller's read lock is dropped first and taken again before
  // returning, so settings may change in between.
  up_read(&tty->termios_rwsem);
  down_write(&tty->termios_rwsem);
  __isig(sig, tty);
  // The echo ring is cleared under output_lock because __process_echoes walks it under that lock.
  mutex_lock(&ldata->output_lock);
  ldata->echo_head = ldata->echo_tail = 0;
  ldata->echo_mark = ldata->echo_commit = 0;
  mutex_unlock(&ldata->output_lock);
  // The driver's queued output is discarded as well.
  tty_driver_flush_buffer(tty);
  reset_buffer_flags(ldata);
  if (tty->link) n_tty_packet_mode_flush(tty);
  up_write(&tty->termios_rwsem);
  down_read(&tty->termios_rwsem);
}

void n_tty_receive_signal_char(tty_struct *tty, int signal, unsigned char c) {
  // Signalling and flushing come first, so the echoed signal character follows the flush; IXON
  // then restarts output stopped by STOP.
  isig(signal, tty);
  if (I_(tty, IXON)) start_tty(tty);
  if (L_(tty, ECHO)) {
    echo_char(c, tty);
    commit_echoes(tty);
  } else {
    // The character is not echoed, but echoes marked earlier still go out.
    process_echoes(tty);
  }
}

// ---- Receiving --------------------------------------------------------------

void n_tty_receive_break(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // IGNBRK drops the break; BRKINT stores nothing and signals; with PARMRK it is stored as 0xff 0
  // 0, otherwise as a single 0.
  if (I_(tty, IGNBRK)) return;
  if (I_(tty, BRKINT)) {
    isig(SIGINT, tty);
    return;
  }
  if (I_(tty, PARMRK)) {
    put_tty_queue(0xff, ldata);
    put_tty_queue(0, ldata);
  }
  put_tty_queue(0, ldata);
}

void n_tty_receive_overrun(tty_struct *tty) {
  n_tty_data *ldata = ld_of(tty);
  // Overruns are counted and reported at most once per second; the second test resets when
  // overrun_time lies ahead of jiffies.
  ldata->num_overrun++;
  if (time_after(jiffies, ldata->overrun_time + HZ) || time_after(ldata->overrun_time, jiffies)) {
    pr_warn("%s %s: %d input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ldata->num_overrun);
    ldata->overrun_time = jiffies;
    ldata->num_overrun = 0;
  }
}

void n_tty_receive_parity_error(tty_struct *tty, unsigned char c) {
  n_tty_data *ldata = ld_of(tty);
  // Without INPCK the byte is kept as received; IGNPAR drops it; PARMRK stores 0xff 0 byte;
  // otherwise it becomes 0.
  if (I_(tty, INPCK)) {
    if (I_(tty, IGNPAR)) return;
    if (I_(tty, PARMRK)) {
      put_tty_queue(0xff, ldata);
      put_tty_queue(0, ldata);
      put_tty_queue(c, ldata);
    } else {
      put_tty_queue(0, ldata);
    }
  } else {
    put_tty_queue(c, ldata);
  }
}

void n_tty_receive_char_flagged(tty_struct *tty, unsigned char c, char flag) {
  switch (flag) {
    case TTY_BREAK:
      n_tty_receive_break(tty);
      break;
    case TTY_PARITY:
    // Framing errors are treated exactly like parity errors.
    case TTY_FRAME:
      n_tty_receive_parity_error(tty, c);
      break;
    case TTY_OVERRUN:
      n_tty_receive_overrun(tty);
      break;
    default:
      pr_err("%s %s: unknown flag %d\n", tty_driver_name(tty), tty_name(tty), flag);
      break;
  }
}

inline bool ixany_restart(const tty_struct *tty) {
  // IXANY lets any byte restart output stopped by a STOP character, but not while flow_stopped is
  // set.
  return tty->stopped && !tty->flow_stopped && I_(tty, IXON) && I_(tty, IXANY);
}

// A byte with no special meaning.
void n_tty_receive_char(tty_struct *tty, unsigned char c) {
  n_tty_data *ldata = ld_of(tty);
  if (ixany_restart(tty)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (L_(tty, ECHO)) {
    finish_erasing(ldata);
    // The column where the line began, for erasing tabs later.
    if (ldata->canon_head == ldata->read_head) echo_set_canon_col(ldata);
    echo_char(c, tty);
    commit_echoes(tty);
  }
  // A literal 255 is doubled so that it cannot be taken for a parity mark.
  if (c == 0xff && I_(tty, PARMRK)) put_tty_queue(c, ldata);
  put_tty_queue(c, ldata);
}

void end_line(tty_struct *tty, unsigned char c) {
  n_tty_data *ldata = ld_of(tty);
  // The mark goes on the slot that receives c, and canon_head is published with release only after
  // both stores, so a reader sees the whole line.
  set_bit(ldata->read_head & BUF_MASK, ldata->read_flags);
  put_tty_queue(c, ldata);
  smp_store_release(&ldata->canon_head, ldata->read_head);
  kill_fasync(&tty->fasync, SIGIO, POLL_IN);
  wake_up_interruptible(&tty->read_wait);
}

// A byte whose bit is set in the special-character map; 1 when it armed
// literal next.
int n_tty_receive_char_special(tty_struct *tty, unsigned char c) {
  n_tty_data *ldata = ld_of(tty);

  // Bytes are tested in order: flow control, signals, CR/NL translation, then canonical editing.
  // START and STOP are consumed and never stored or echoed.
  if (I_(tty, IXON)) {
    if (c == CC(tty, VSTART)) {
      start_tty(tty);
      process_echoes(tty);
      return 0;
    }
    if (c == CC(tty, VSTOP)) {
      stop_tty(tty);
      return 0;
    }
  }

  if (L_(tty, ISIG)) {
    if (c == CC(tty, VINTR)) {
      n_tty_receive_signal_char(tty, SIGINT, c);
      return 0;
    }
    if (c == CC(tty, VQUIT)) {
      n_tty_receive_signal_char(tty, SIGQUIT, c);
      return 0;
    }
    if (c == CC(tty, VSUSP)) {
      n_tty_receive_signal_char(tty, SIGTSTP, c);
      return 0;
    }
  }

  // IXANY restart for special bytes that are neither START, STOP nor signals.
  if (ixany_restart(tty)) {
    start_tty(tty);
    process_echoes(tty);
  }

  // Translation comes before the canonical tests, so under ICRNL a CR ends the line as a newline.
  if (c == '\r') {
    if (I_(tty, IGNCR)) return 0;
    if (I_(tty, ICRNL)) c = '\n';
  } else if (c == '\n' && I_(tty, INLCR)) {
    c = '\r';
  }

  if (ldata->icanon) {
    // WERASE counts only with IEXTEN.
    if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L_(tty, IEXTEN))) {
      eraser(c, tty);
      commit_echoes(tty);
      return 0;
    }
    if (c == CC(tty, VLNEXT) && L_(tty, IEXTEN)) {
      ldata->lnext = 1;
      if (L_(tty, ECHO)) {
        finish_erasing(ldata);
        // With ECHOCTL a '^' is shown and the cursor stepped back over it, so the next echoed
        // character overwrites it.
        if (L_(tty, ECHOCTL)) {
          echo_char_raw('^', ldata);
          echo_char_raw('\b', ldata);
          commit_echoes(tty);
        }
      }
      // 1 tells the caller the next byte is literal.
      return 1;
    }
    // REPRINT echoes itself, a newline, then the unfinished line again.
    if (c == CC(tty, VREPRINT) && L_(tty, ECHO) && L_(tty, IEXTEN)) {
      finish_erasing(ldata);
      echo_char(c, tty);
      echo_char_raw('\n', ldata);
      for (u32 tail = ldata->canon_head; tail != ldata->read_head; tail++) echo_char(read_buf(ldata, tail), tty);
      commit_echoes(tty);
      return 0;
    }
    if (c == '\n') {
      // ECHONL echoes the newline even when ECHO is off.
      if (L_(tty, ECHO) || L_(tty, ECHONL)) {
        echo_char_raw('\n', ldata);
        commit_echoes(tty);
      }
      end_line(tty, c);
      return 0;
    }
    if (c == CC(tty, VEOF)) {
      // EOF stores DISABLED_CHAR as a flagged marker and echoes nothing.
      end_line(tty, DISABLED_CHAR);
      return 0;
    }
    // EOL and EOL2 are stored and echoed like data but also end the line.
    if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L_(tty, IEXTEN))) {
      if (L_(tty, ECHO)) {
        if (ldata->canon_head == ldata->read_head) echo_set_canon_col(ldata);
        echo_char(c, tty);
        commit_echoes(tty);
      }
      if (c == 0xff && I_(tty, PARMRK)) put_tty_queue(c, ldata);
      end_line(tty, c);
      return 0;
    }
  }

  // Everything else, including translated CR/NL in non-canonical mode, is stored as data.
  if (L_(tty, ECHO)) {
    finish_erasing(ldata);
    if (c == '\n') {
      echo_char_raw('\n', ldata);
    } else {
      if (ldata->canon_head == ldata->read_head) echo_set_canon_col(ldata);
      echo_char(c, tty);
    }
    commit_echoes(tty);
  }
  if (c == 0xff && I_(tty, PARMRK)) put_tty_queue(c, ldata);
  put_tty_queue(c, ldata);
  return 0;
}

void n_tty_receive_char_lnext(tty_struct *tty, unsigned char c, char flag) {
  n_tty_data *ldata = ld_of(tty);
  // Stripping and case folding still apply, but the char map is skipped, so no byte keeps a
  // special meaning; error flags are handled as usual.
  ldata->lnext = 0;
  if (flag == TTY_NORMAL) {
    if (I_(tty, ISTRIP)) c &= 0x7f;
    if (I_(tty, IUCLC) && L_(tty, IEXTEN)) c = to_lower(c);
    n_tty_receive_char(tty, c);
  } else {
    n_tty_receive_char_flagged(tty, c, flag);
  }
}

void n_tty_receive_buf_real_raw(tty_struct *tty, const unsigned char *cp, int count) {
  n_tty_data *ldata = ld_of(tty);
  // Copies up to the ring's end and then from slot 0; e.g. 10 bytes from slot 4090 go as 6 and
  // then 4. Error flags are not looked at.
  u32 head = ldata->read_head & BUF_MASK;
  u32 n = N_TTY_BUF_SIZE - head;
  if (n > static_cast<u32>(count)) n = static_cast<u32>(count);
  memcpy(read_buf_addr(ldata, head), cp, n);
  ldata->read_head += n;
  cp += n;
  count -= static_cast<int>(n);

  head = ldata->read_head & BUF_MASK;
  n = N_TTY_BUF_SIZE - head;
  if (n > static_cast<u32>(count)) n = static_cast<u32>(count);
  memcpy(read_buf_addr(ldata, head), cp, n);
  ldata->read_head += n;
}

void n_tty_receive_buf_raw(tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  n_tty_data *ldata = ld_of(tty);
  while (count--) {
    // A null flag array means every byte is normal.
    char flag = fp ? *fp++ : TTY_NORMAL;
    if (flag == TTY_NORMAL) {
      put_tty_queue(*cp++, ldata);
    } else {
      n_tty_receive_char_flagged(tty, *cp++, flag);
    }
  }
}

// The terminal is closing: only flow control still acts.
void n_tty_receive_buf_closing(tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  while (count--) {
    char flag = fp ? *fp++ : TTY_NORMAL;
    unsigned char c = *cp++;
    if (flag != TTY_NORMAL) continue;
    if (I_(tty, ISTRIP)) c &= 0x7f;
    if (I_(tty, IUCLC) && L_(tty, IEXTEN)) c = to_lower(c);
    // Without IXON the byte has no effect and is dropped.
    if (!I_(tty, IXON)) continue;
    if (c == CC(tty, VSTOP)) {
      stop_tty(tty);
    } else if (c == CC(tty, VSTART) || (tty->stopped && !tty->flow_stopped && I_(tty, IXANY) &&
                                        c != CC(tty, VINTR) && c != CC(tty, VQUIT) && c != CC(tty, VSUSP))) {
      start_tty(tty);
      process_echoes(tty);
    }
  }
}

// The per-byte loop.  The fast form skips the stripping, case and EXTPROC
// steps (the caller knows none applies).
template <bool standard>
void n_tty_receive_buf_loop(tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  n_tty_data *ldata = ld_of(tty);
  while (count--) {
    char flag = fp ? *fp++ : TTY_NORMAL;
    unsigned char c = *cp++;
    if (flag != TTY_NORMAL) {
      n_tty_receive_char_flagged(tty, c, flag);
      continue;
    }
    if (standard) {
      if (I_(tty, ISTRIP)) c &= 0x7f;
      if (I_(tty, IUCLC) && L_(tty, IEXTEN)) c = to_lower(c);
      // EXTPROC stores the byte as is, after stripping and case folding.
      if (L_(tty, EXTPROC)) {
        put_tty_queue(c, ldata);
        continue;
      }
    }
    // Bytes without a char_map bit take the plain path.
    if (!test_bit(c, ldata->char_map)) {
      n_tty_receive_char(tty, c);
    } else if (n_tty_receive_char_special(tty, c) && count) {
      // Literal next armed: the next byte goes through as it is.
      flag = fp ? *fp++ : TTY_NORMAL;
      // When LNEXT is the batch's last byte, count is 0, lnext stays set, and __receive_buf feeds
      // the next batch's first byte here.
      n_tty_receive_char_lnext(tty, *cp++, flag);
      count--;
    }
  }
}

void __receive_buf(tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  n_tty_data *ldata = ld_of(tty);
  // True when bytes must be stripped or case-folded before use.
  bool preops = I_(tty, ISTRIP) || (I_(tty, IUCLC) && L_(tty, IEXTEN));

  if (ldata->real_raw) {
    n_tty_receive_buf_real_raw(tty, cp, count);
  } else if (ldata->raw || (L_(tty, EXTPROC) && !preops)) {
    n_tty_receive_buf_raw(tty, cp, fp, count);
  } else if (tty->closing && !L_(tty, EXTPROC)) {
    n_tty_receive_buf_closing(tty, cp, fp, count);
  } else {
    // A literal next left over from the previous batch consumes this batch's first byte.
    if (ldata->lnext) {
      char flag = fp ? *fp++ : TTY_NORMAL;
      n_tty_receive_char_lnext(tty, *cp++, flag);
      count--;
    }
    // The fast loop is used only when there is no stripping, no case folding and no PARMRK.
    if (!preops && !I_(tty, PARMRK)) {
      n_tty_receive_buf_loop<false>(tty, cp, fp, count);
    } else {
      n_tty_receive_buf_loop<true>(tty, cp, fp, count);
    }
    // Echoes gathered in the batch are sent at its end.
    flush_echoes(tty);
    if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
  }

  // Canonical readers are released by end_line instead.
  if (ldata->icanon && !L_(tty, EXTPROC)) return;

  // Publish the bytes to non-canonical readers.
  smp_store_release(&ldata->commit_head, ldata->read_head);
  if (read_cnt(ldata)) {
    kill_fasync(&tty->fasync, SIGIO, POLL_IN);
    wake_up_interruptible(&tty->read_wait);
  }
}

int n_tty_receive_buf_common(tty_struct *tty, const unsigned char *cp, char *fp, int count, int flow) {
  n_tty_data *ldata = ld_of(tty);
  int room, rcvd = 0;
  bool overflow;

  // The settings stay locked for reading for the whole call; each round takes as many bytes as
  // there is room for.
  down_read(&tty->termios_rwsem);
  for (;;) {
    // The reader's copy is done before its tail moves: never overwrite
    // unread bytes.
    u32 tail = smp_load_acquire(&ldata->read_tail);
    // e.g. 100 unread bytes leave 3996; with PARMRK (3996 + 2) / 3 = 1332, and the decrement gives
    // 1331, without PARMRK 3995.
    room = static_cast<int>(N_TTY_BUF_SIZE - (ldata->read_head - tail));
    // One received byte may become three stored bytes.
    if (I_(tty, PARMRK)) room = (room + 2) / 3;
    room--;
    if (room <= 0) {
      // A canonical line fills the whole buffer with no end waiting: keep
      // accepting one byte at a time by replacing the newest, so that the
      // line can still be edited.
      overflow = ldata->icanon && ldata->canon_head == tail;
      // e.g. 4096 unread gives room -1: the newest byte is dropped and one new byte taken; 4095
      // unread gives room 0: nothing dropped, one byte taken.
      if (overflow && room < 0) ldata->read_head--;
      room = overflow;
      // Only receive_buf2 callers (flow 1) are told to wait; n_tty_kick_worker restarts them once
      // a reader frees room.
      ldata->no_room = flow && !room;
    } else {
      overflow = false;
    }

    int n = count < room ? count : room;
    // Ends when the input is used up or there is no room.
    if (!n) break;
    // Parity-flagged bytes are dropped while overflowing.
    if (!overflow || !fp || *fp != TTY_PARITY) __receive_buf(tty, cp, fp, n);
    cp += n;
    if (fp) fp += n;
    count -= n;
    rcvd += n;
  }

  // Records the last room computed for the driver layer.
  tty->receive_room = static_cast<unsigned int>(room);

  // A pty is not throttled here; while it is overflowing it is unthrottled so its writer keeps
  // flowing.
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
    if (overflow) {
      set_flow_change(tty, TTY_UNTHROTTLE_SAFE);
      tty_unthrottle_safe(tty);
      set_flow_change(tty, 0);
    }
  } else {
    n_tty_check_throttle(tty);
  }
  up_read(&tty->termios_rwsem);
  // The count includes bytes dropped while overflowing; a receive_buf2 caller keeps the bytes past
  // it.
  return rcvd;
}

void n_tty_receive_buf(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  // This form never sets no_room.
  n_tty_receive_buf_common(tty, cp, fp, count, 0);
}

int n_tty_receive_buf2(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  return n_tty_receive_buf_common(tty, cp, fp, count, 1);
}

// ---- Settings, open and close -----------------------------------------------

void n_tty_set_termios(tty_struct *tty, termios *old) {
  n_tty_data *ldata = ld_of(tty);

  // A null old (from n_tty_open) or a change of ICANON rebuilds the canonical state.
  if (!old || ((old->c_lflag ^ tty->termios_.c_lflag) & ICANON)) {
    memset(ldata->read_flags, 0, sizeof(ldata->read_flags));
    ldata->line_start = ldata->read_tail;
    // Non-canonical mode, or nothing pending: there is no current line.
    if (!L_(tty, ICANON) || !read_cnt(ldata)) {
      ldata->canon_head = ldata->read_tail;
      ldata->push = 0;
    } else {
      // The pending bytes become one line a reader may take at once.
      set_bit((ldata->read_head - 1) & BUF_MASK, ldata->read_flags);
      ldata->canon_head = ldata->read_head;
      ldata->push = 1;
    }
    // Every stored byte becomes visible to non-canonical readers.
    ldata->commit_head = ldata->read_head;
    ldata->erasing = 0;
    ldata->lnext = 0;
  }

  ldata->icanon = L_(tty, ICANON);

  // Any of these settings needs per-byte handling; otherwise the raw paths are used.
  if (I_(tty, ISTRIP) || I_(tty, IUCLC) || I_(tty, IGNCR) || I_(tty, ICRNL) || I_(tty, INLCR) ||
      L_(tty, ICANON) || I_(tty, IXON) || L_(tty, ISIG) || L_(tty, ECHO) || I_(tty, PARMRK)) {
    memset(ldata->char_map, 0, sizeof(ldata->char_map));
    if (I_(tty, IGNCR) || I_(tty, ICRNL)) set_bit('\r', ldata->char_map);
    if (I_(tty, INLCR)) set_bit('\n', ldata->char_map);
    if (L_(tty, ICANON)) {
      set_bit(CC(tty, VERASE), ldata->char_map);
      set_bit(CC(tty, VKILL), ldata->char_map);
      set_bit(CC(tty, VEOF), ldata->char_map);
      set_bit('\n', ldata->char_map);
      set_bit(CC(tty, VEOL), ldata->char_map);
      if (L_(tty, IEXTEN)) {
        set_bit(CC(tty, VWERASE), ldata->char_map);
        set_bit(CC(tty, VLNEXT), ldata->char_map);
        set_bit(CC(tty, VEOL2), ldata->char_map);
        if (L_(tty, ECHO)) set_bit(CC(tty, VREPRINT), ldata->char_map);
      }
    }
    if (I_(tty, IXON)) {
      set_bit(CC(tty, VSTART), ldata->char_map);
      set_bit(CC(tty, VSTOP), ldata->char_map);
    }
    if (L_(tty, ISIG)) {
      set_bit(CC(tty, VINTR), ldata->char_map);
      set_bit(CC(tty, VQUIT), ldata->char_map);
      set_bit(CC(tty, VSUSP), ldata->char_map);
    }
    // Disabled control characters are 0, so bit 0 is cleared and a 0 byte is never special.
    clear_bit(DISABLED_CHAR, ldata->char_map);
    ldata->raw = 0;
    ldata->real_raw = 0;
  } else {
    ldata->raw = 1;
    // real_raw only when breaks and parity errors would not change or add bytes and the driver
    // sets TTY_DRIVER_REAL_RAW.
    ldata->real_raw = (I_(tty, IGNBRK) || (!I_(tty, BRKINT) && !I_(tty, PARMRK))) &&
                      (I_(tty, IGNPAR) || !I_(tty, INPCK)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW);
  }

  // Output stopped by a STOP character must not stay stopped once IXON
  // is turned off.
  if (!I_(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
    start_tty(tty);
    process_echoes(tty);
  }

  // Waiting readers and writers recheck their conditions under the new settings.
  wake_up_interruptible(&tty->write_wait);
  wake_up_interruptible(&tty->read_wait);
}

void n_tty_close(tty_struct *tty) {
  // Reports the flush of the read queue to a packet-mode linked side.
  if (tty->link) n_tty_packet_mode_flush(tty);
  vfree(tty->disc_data);
  // Cleared so ld_of no longer reaches the freed memory.
  tty->disc_data = nullptr;
}

int n_tty_open(tty_struct *tty) {
  auto *ldata = static_cast<n_tty_data *>(vmalloc(sizeof(n_tty_data)));
  if (!ldata) return -ENOMEM;
  // Everything starts zeroed; the mutexes are set up afterwards.
  memset(ldata, 0, sizeof(*ldata));
  ldata->overrun_time = jiffies;
  mutex_init(&ldata->atomic_read_lock);
  mutex_init(&ldata->output_lock);
  // Set before the calls below, which reach the data through ld_of.
  tty->disc_data = ldata;
  reset_buffer_flags(ldata);
  ldata->column = 0;
  ldata->canon_column = 0;
  ldata->num_overrun = 0;
  ldata->no_room = 0;
  ldata->lnext = 0;
  tty->closing = 0;
  clear_bit(TTY_LDISC_HALTED, &tty->flags);
  // A null old forces the full reset of canonical state and builds char_map.
  n_tty_set_termios(tty, nullptr);
  // The tty starts unthrottled.
  tty_unthrottle(tty);
  return 0;
}

// ---- Reading ----------------------------------------------------------------

bool input_available_p(tty_struct *tty, int poll) {
  n_tty_data *ldata = ld_of(tty);
  // e.g. poll with VTIME 0 and VMIN 4 needs 4 committed bytes for POLLIN; a read (poll 0) needs 1.
  u32 amt = poll && !CC(tty, VTIME) && CC(tty, VMIN) ? CC(tty, VMIN) : 1;
  // Canonical mode needs one complete line, even a line holding only an EOF marker.
  if (ldata->icanon && !L_(tty, EXTPROC)) return ldata->canon_head != ldata->read_tail;
  return ldata->commit_head - ldata->read_tail >= amt;
}

// Non-canonical copy of what lies before the ring's end; the bytes left
// uncopied by a fault.
size_t copy_from_read_buf(tty_struct *tty, unsigned char __user **b, size_t *nr) {
  n_tty_data *ldata = ld_of(tty);
  size_t retval = 0;
  // The acquire pairs with the release in __receive_buf, so the bytes before commit_head are
  // visible.
  u32 head = smp_load_acquire(&ldata->commit_head);
  u32 tail = ldata->read_tail & BUF_MASK;
  size_t n = head - ldata->read_tail;
  // Stops at the ring's end; e.g. tail slot 4090 with 10 committed bytes copies 6 now and 4 on the
  // second call.
  if (n > N_TTY_BUF_SIZE - tail) n = N_TTY_BUF_SIZE - tail;
  if (n > *nr) n = *nr;
  if (n) {
    const unsigned char *from = read_buf_addr(ldata, tail);
    // copy_to_user returns the bytes left uncopied; read_tail advances only by the copied ones.
    retval = copy_to_user(*b, from, n);
    n -= retval;
    bool is_eof = n == 1 && *from == CC(tty, VEOF);
    smp_store_release(&ldata->read_tail, ldata->read_tail + static_cast<u32>(n));
    // With external processing a lone EOF is a zero-length read.
    if (L_(tty, EXTPROC) && ldata->icanon && is_eof && head == ldata->read_tail) n = 0;
    *b += n;
    *nr -= n;
  }
  return retval;
}

int tty_copy_to_user(n_tty_data *ldata, unsigned char __user *to, u32 tail, size_t n) {
  // tail is a slot; a span that wraps is copied in two pieces, e.g. tail 4094 and n 5 give 2 bytes
  // and then 3 from slot 0. Any shortfall is -EFAULT.
  size_t size = N_TTY_BUF_SIZE - tail;
  if (n > size) {
    if (copy_to_user(to, read_buf_addr(ldata, tail), size)) return -EFAULT;
    to += size;
    n -= size;
    tail = 0;
  }
  return copy_to_user(to, read_buf_addr(ldata, tail), n) ? -EFAULT : 0;
}

// Copies at most one line; an EOF marker ends the line without being
// copied.
int canon_copy_from_read_buf(tty_struct *tty, unsigned char __user **b, size_t *nr) {
  n_tty_data *ldata = ld_of(tty);
  // An empty user buffer copies nothing.
  if (!*nr) return 0;

  u32 canon_head = smp_load_acquire(&ldata->canon_head);
  size_t n = canon_head - ldata->read_tail;
  // One extra byte lets a line end just past the buffer be seen: with nr 5 and "abcde" plus an EOF
  // marker, c is 6 and the marker is consumed; with '\n' instead, c is capped at 5 and the newline
  // stays.
  if (n > *nr + 1) n = *nr + 1;
  u32 tail = ldata->read_tail & BUF_MASK;
  // The first search stops at the ring's end.
  size_t size = tail + n < N_TTY_BUF_SIZE ? tail + n : N_TTY_BUF_SIZE;

  size_t eol = find_next_bit(ldata->read_flags, size, tail);
  size_t more = n - (size - tail);
  bool found;
  // find_next_bit returns its bound when nothing is found; a miss that reached the ring's end
  // continues from slot 0 over the wrapped part.
  if (eol == N_TTY_BUF_SIZE && more) {
    eol = find_next_bit(ldata->read_flags, more, 0);
    found = eol != more;
  } else {
    found = eol != size;
  }

  // e.g. tail 4094 and eol 1 give 1 + 4096 - 4094 = 3.
  size_t len = eol >= tail ? eol - tail : eol + N_TTY_BUF_SIZE - tail;
  // c counts the line-end byte too, so read_tail moves past it.
  size_t c = len + found;
  // A found EOF marker keeps len short of it while c includes it: consumed but not copied.
  if (!found || read_buf(ldata, static_cast<u32>(eol)) != DISABLED_CHAR) {
    // A buffer that ends before the line end leaves the line end (and
    // its mark) for the next read: the line is not finished yet.
    if (c > *nr) {
      c = *nr;
      found = false;
    }
    len = c;
  }

  if (tty_copy_to_user(ldata, *b, tail, len)) return -EFAULT;
  *b += len;
  *nr -= len;

  // The mark is cleared before read_tail is published, so the slot carries no old line end once it
  // is reused.
  if (found) clear_bit(eol, ldata->read_flags);
  smp_store_release(&ldata->read_tail, ldata->read_tail + static_cast<u32>(c));
  if (found) {
    // A line made by n_tty_set_termios clears push instead of moving line_start.
    if (!ldata->push) {
      ldata->line_start = ldata->read_tail;
    } else {
      ldata->push = 0;
    }
  }
  return 0;
}

int job_control(tty_struct *tty, file *f) {
  // The console redirection reads as the system, not as a job.
  if (f->f_op->write == redirected_tty_write) return 0;
  // A negative result ends the read with that code.
  return __tty_check_change(tty, SIGTTIN);
}

ssize_t n_tty_read(tty_struct *tty, file *f, unsigned char __user *buf, size_t nr) {
  n_tty_data *ldata = ld_of(tty);
  unsigned char __user *b = buf;
  ssize_t retval = 0;

  int c = job_control(tty, f);
  if (c < 0) return c;

  if (f->f_flags & O_NONBLOCK) {
    // A nonblocking read does not wait for another reader.
    if (!mutex_trylock(&ldata->atomic_read_lock)) return -EAGAIN;
  } else if (mutex_lock_interruptible(&ldata->atomic_read_lock)) {
    return -ERESTARTSYS;
  }

  down_read(&tty->termios_rwsem);

  // Canonical mode keeps minimum 0, so the first copy always ends the read.
  size_t minimum = 0;
  long time = 0;
  long timeout = MAX_SCHEDULE_TIMEOUT;
  if (!ldata->icanon) {
    minimum = CC(tty, VMIN);
    // VMIN > 0: VTIME is an inter-byte timer applied only after data arrives, so the first wait is
    // unbounded. VMIN 0: VTIME is the whole timeout, e.g. VTIME 5 waits HZ / 10 * 5 jiffies and
    // VTIME 0 returns at once.
    if (minimum) {
      time = (HZ / 10) * CC(tty, VTIME);
    } else {
      timeout = (HZ / 10) * CC(tty, VTIME);
      minimum = 1;
    }
  }

  bool packet = tty->packet;
  // Compared at the end to see whether this read freed room.
  u32 tail = ldata->read_tail;

  wait_entry wait;
  init_wait_entry(&wait, 0);
  wait.func = woken_wake_function;
  // Queued before the first check, so a wakeup between a check and wait_woken is not lost.
  add_wait_queue(&tty->read_wait, &wait);
  while (nr) {
    // A packet-mode status byte is returned alone as the first byte; if data was already copied,
    // it waits for the next read.
    if (packet && tty->link && tty->link->ctrl_status) {
      if (b != buf) break;
      unsigned long flags;
      spin_lock_irqsave(&tty->link->ctrl_lock, flags);
      unsigned char cs = tty->link->ctrl_status;
      tty->link->ctrl_status = 0;
      spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
      if (put_user(cs, b)) {
        retval = -EFAULT;
        break;
      }
      b++;
      nr--;
      break;
    }

    if (!input_available_p(tty, 0)) {
      // Flushing the flip buffer work may deliver pending bytes; the lock is dropped because that
      // path takes it.
      up_read(&tty->termios_rwsem);
      if (tty->port) tty_buffer_flush_work(tty->port);
      down_read(&tty->termios_rwsem);
      if (!input_available_p(tty, 0)) {
        // The other side's close gives -EIO only when nothing is available.
        if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
          retval = -EIO;
          break;
        }
        if (tty_hung_up_p(f)) break;
        // A zero timeout (VMIN and VTIME both 0, or the timer ran out) returns what has been
        // copied.
        if (!timeout) break;
        if (f->f_flags & O_NONBLOCK) {
          retval = -EAGAIN;
          break;
        }
        if (signal_pending(current)) {
          retval = -ERESTARTSYS;
          break;
        }
        up_read(&tty->termios_rwsem);
        // wait_woken returns the time left, so repeated waits share one timeout.
        timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
        down_read(&tty->termios_rwsem);
        continue;
      }
    }

    if (ldata->icanon && !L_(tty, EXTPROC)) {
      retval = canon_copy_from_read_buf(tty, &b, &nr);
      if (retval) break;
    } else {
      // In packet mode non-canonical data is preceded by a TIOCPKT_DATA byte.
      if (packet && b == buf) {
        if (put_user(TIOCPKT_DATA, b)) {
          retval = -EFAULT;
          break;
        }
        b++;
        nr--;
      }
      // Twice: the second copy takes what lies after the ring's wrap.
      size_t uncopied = copy_from_read_buf(tty, &b, &nr);
      uncopied += copy_from_read_buf(tty, &b, &nr);
      if (uncopied) {
        retval = -EFAULT;
        break;
      }
    }

    // Reading freed room, so the sender may be unthrottled.
    n_tty_check_unthrottle(tty);

    // VMIN is met, or this was a canonical read.
    if (static_cast<size_t>(b - buf) >= minimum) break;
    // After the first data the inter-byte timer replaces the timeout.
    if (time) timeout = time;
  }
  // The flip buffer is kicked only when bytes were consumed.
  if (tail != ldata->read_tail) n_tty_kick_worker(tty);
  up_read(&tty->termios_rwsem);

  remove_wait_queue(&tty->read_wait, &wait);
  mutex_unlock(&ldata->atomic_read_lock);

  // Copied bytes take precedence over any error.
  if (b - buf) retval = b - buf;
  return retval;
}

// ---- Writing ----------------------------------------------------------------

ssize_t n_tty_write(tty_struct *tty, file *f, const unsigned char *buf, size_t nr) {
  const unsigned char *b = buf;
  ssize_t retval = 0;

  // With TOSTOP a background writer is checked, except through the redirected console.
  if (L_(tty, TOSTOP) && f->f_op->write != redirected_tty_write) {
    retval = tty_check_change(tty);
    if (retval) return retval;
  }

  down_read(&tty->termios_rwsem);
  // Pending echoes go out first so they appear before the new output.
  process_echoes(tty);

  wait_entry wait;
  init_wait_entry(&wait, 0);
  wait.func = woken_wake_function;
  add_wait_queue(&tty->write_wait, &wait);
  for (;;) {
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    // A hung-up file or a linked side with no openers ends the write with -EIO.
    if (tty_hung_up_p(f) || (tty->link && !tty->link->count)) {
      retval = -EIO;
      break;
    }
    // Unchanged runs go in blocks; each byte that stops a run goes through process_output alone.
    if (O_(tty, OPOST)) {
      bool failed = false;
      while (nr > 0) {
        ssize_t num = process_output_block(tty, b, nr);
        if (num < 0) {
          // -EAGAIN from the driver is treated as full and the write waits.
          if (num == -EAGAIN) break;
          retval = num;
          failed = true;
          break;
        }
        b += num;
        nr -= static_cast<size_t>(num);
        if (nr == 0) break;
        // -1 means no room for this byte: wait.
        if (process_output(*b, tty) < 0) break;
        b++;
        nr--;
      }
      if (failed) break;
      if (tty->ops->flush_chars) tty->ops->flush_chars(tty);
    } else {
      n_tty_data *ldata = ld_of(tty);
      bool failed = false;
      while (nr > 0) {
        mutex_lock(&ldata->output_lock);
        // Without OPOST the bytes go straight to the driver, under output_lock so they do not
        // interleave with echoes.
        int c = tty->ops->write(tty, b, static_cast<int>(nr));
        mutex_unlock(&ldata->output_lock);
        if (c < 0) {
          retval = c;
          failed = true;
          break;
        }
        // The driver took nothing: wait for room.
        if (!c) break;
        b += c;
        nr -= static_cast<size_t>(c);
      }
      if (failed) break;
    }
    if (!nr) break;
    if (f->f_flags & O_NONBLOCK) {
      retval = -EAGAIN;
      break;
    }
    up_read(&tty->termios_rwsem);
    // Sleeps until write_wait is woken, then retries with the bytes left.
    wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    down_read(&tty->termios_rwsem);
  }
  remove_wait_queue(&tty->write_wait, &wait);
  // Asks for SIGIO once room appears; n_tty_write_wakeup clears the request.
  if (nr && tty->fasync) set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  up_read(&tty->termios_rwsem);
  // A partial count is returned in preference to an error.
  return (b - buf) ? b - buf : retval;
}

// ---- Poll and ioctl ---------------------------------------------------------

unsigned int n_tty_poll(tty_struct *tty, file *f, poll_table_struct *wait) {
  unsigned int mask = 0;
  // Both queues are registered before the tests, so a later change wakes the poller.
  poll_wait(f, &tty->read_wait, wait);
  poll_wait(f, &tty->write_wait, wait);
  if (input_available_p(tty, 1)) {
    mask |= POLLIN | POLLRDNORM;
  } else {
    // Pending flip-buffer data is delivered first, then availability is tested again.
    if (tty->port) tty_buffer_flush_work(tty->port);
    if (input_available_p(tty, 1)) mask |= POLLIN | POLLRDNORM;
  }
  // A pending packet-mode status byte is reported as priority data.
  if (tty->packet && tty->link && tty->link->ctrl_status) mask |= POLLPRI | POLLIN | POLLRDNORM;
  if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) mask |= POLLHUP;
  if (tty_hung_up_p(f)) mask |= POLLHUP;
  // POLLOUT needs no writer holding atomic_write_lock, fewer than 256 bytes queued in the driver
  // and some room.
  if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
      tty_write_room(tty) > 0)
    mask |= POLLOUT | POLLWRNORM;
  return mask;
}

// Bytes of complete lines, without the EOF markers (which a read consumes
// without copying).
u32 inq_canon(n_tty_data *ldata) {
  // e.g. the lines "ab\n" and an EOF marker span 4 bytes but give 3.
  if (ldata->canon_head == ldata->read_tail) return 0;
  u32 head = ldata->canon_head;
  u32 tail = ldata->read_tail;
  u32 nr = head - tail;
  for (; tail != head; tail++) {
    if (test_bit(tail & BUF_MASK, ldata->read_flags) && read_buf(ldata, tail) == DISABLED_CHAR) nr--;
  }
  return nr;
}

int n_tty_ioctl(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg) {
  n_tty_data *ldata = ld_of(tty);
  switch (cmd) {
    case TIOCOUTQ:
      return put_user(tty_chars_in_buffer(tty), reinterpret_cast<int __user *>(arg));
    case TIOCINQ: {
      // The write lock keeps the receive side and readers out while counting.
      down_write(&tty->termios_rwsem);
      // Decided by the current ICANON setting, not the cached icanon.
      unsigned int retval = L_(tty, ICANON) ? inq_canon(ldata) : read_cnt(ldata);
      up_write(&tty->termios_rwsem);
      return put_user(retval, reinterpret_cast<unsigned int __user *>(arg));
    }
    default:
      return n_tty_ioctl_helper(tty, f, cmd, arg);
  }
}

}  // namespace

// The table through which the tty layer calls the functions above; registered under N_TTY by
// n_tty_init.
line_discipline_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .receive_buf2 = n_tty_receive_buf2,
    .owner = nullptr,
    .refcount = 0,
};

void n_tty_inherit_ops(line_discipline_ops *ops) {
  *ops = n_tty_ops;
  // A copy for another discipline to reuse; owner, refcount and flags start clear.
  ops->owner = nullptr;
  ops->refcount = ops->flags = 0;
}

// Registers the table as line discipline number N_TTY.
void n_tty_init() { tty_register_ldisc(N_TTY, &n_tty_ops); }

}  // namespace varnu
