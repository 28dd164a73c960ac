// The N_TTY line discipline on a loopback terminal: received bytes and
// termios settings against what a read returns and what the driver is
// sent (echoes and post-processed output).
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/user_memory.h"

#include "drivers/tty/tty_env.h"

#include <varnu/fcntl.h>
#include <varnu/n_tty.h>
#include <varnu/poll.h>
#include <varnu/uaccess.h>

namespace varnu::test {
namespace {

// User address of the buffer each ntty maps; reads land here and the ioctl writes its value here.
constexpr u32 UBUF = 0x400000;
constexpr u32 ULEN = 0x3000;

// Input flags, local flags and control characters a login shell's
// terminal has (ICRNL IXON; ISIG ICANON ECHO ECHOE ECHOK IEXTEN ECHOCTL
// ECHOKE).
constexpr u32 DEF_I = ICRNL | IXON;
// OPOST with ONLCR turns each output newline into carriage return and newline, which is why echoed
// line ends appear as "\r\n".
constexpr u32 DEF_O = OPOST | ONLCR;
constexpr u32 DEF_L = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;

// Driver callbacks are capture-less lambdas, so they reach the instance through the static self,
// which the constructor sets and the destructor clears; only one ntty may be live at a time.
class ntty {
 public:
  tty_env env;
  tty_struct *tty = nullptr;
  host::user_space us;
  int room = -1;  // driver write room; -1 unlimited
  // One entry per driver call, in order: 1 for throttle, 0 for unthrottle.
  std::vector<int> throttles;

  static inline ntty *self = nullptr;

  ntty() {
    self = this;
    us.map(UBUF, ULEN);
    // Unregistering first lets the registration below return 0 whatever an earlier instance left
    // registered.
    tty_unregister_ldisc(N_TTY);
    EXPECT_EQ(tty_register_ldisc(N_TTY, &n_tty_ops), 0);
    env.ops.write_room = [](tty_struct *) { return self->room < 0 ? 4096 : self->room; };
    // With a limited room the write takes at most room bytes and lowers room by that many;
    // everything taken is appended to env.drv.written, the text echoes returns.
    env.ops.write = [](tty_struct *, const unsigned char *buf, int count) {
      if (self->room >= 0) {
        if (count > self->room) count = self->room;
        self->room -= count;
      }
      self->env.drv.written.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(count));
      return count;
    };
    env.ops.throttle = [](tty_struct *) { self->throttles.push_back(1); };
    env.ops.unthrottle = [](tty_struct *) { self->throttles.push_back(0); };
    // init_termios is set before init_dev, so the terminal opens with these flags and control
    // characters.
    env.driver->init_termios.c_iflag = DEF_I;
    env.driver->init_termios.c_oflag = DEF_O;
    env.driver->init_termios.c_lflag = DEF_L;
    u8 *cc = env.driver->init_termios.c_cc;
    cc[VINTR] = 3;
    cc[VQUIT] = 0x1c;
    cc[VERASE] = 0x7f;
    cc[VKILL] = 0x15;
    cc[VEOF] = 4;
    cc[VMIN] = 1;
    cc[VSTART] = 0x11;
    cc[VSTOP] = 0x13;
    cc[VSUSP] = 0x1a;
    cc[VREPRINT] = 0x12;
    cc[VWERASE] = 0x17;
    cc[VLNEXT] = 0x16;
    tty = env.init_dev(0);
    EXPECT_FALSE(IS_ERR_OR_NULL(tty));
    EXPECT_NE(tty->disc_data, nullptr);
  }
  ~ntty() {
    env.release(tty);
    self = nullptr;
  }

  // Runs fn as a task on the simulated machine with the user memory installed for its accesses,
  // and returns in_task's result, which every caller expects to be true.
  bool task(std::function<void()> fn, u64 ms = 20000) {
    return env.w.in_task(
        [this, fn] {
          host::user_thread_scope s(us);
          fn();
        },
        ms);
  }

  // New settings as an ioctl would apply them.
  void set(u32 iflag, u32 oflag, u32 lflag, std::vector<std::pair<int, u8>> cc = {}) {
    // The old settings are copied before the change and passed to set_termios so the discipline
    // can compare them; control characters not listed keep their current values.
    EXPECT_TRUE(task([&] {
      down_write(&tty->termios_rwsem);
      termios old = tty->termios_;
      tty->termios_.c_iflag = iflag;
      tty->termios_.c_oflag = oflag;
      tty->termios_.c_lflag = lflag;
      for (auto [slot, v] : cc) tty->termios_.c_cc[slot] = v;
      n_tty_ops.set_termios(tty, &old);
      up_write(&tty->termios_rwsem);
    }));
  }

  // The flip buffer hands in bytes (and flag bytes); the number taken.
  int feed(const std::string &s, std::vector<char> flags = {}) {
    int n = -1;
    EXPECT_TRUE(task([&] {
      std::vector<char> f = flags;
      // Empty flags pass a null flag pointer; the count returned can be smaller than the input
      // when the read buffer is full.
      n = n_tty_ops.receive_buf2(tty, reinterpret_cast<const unsigned char *>(s.data()), f.empty() ? nullptr : f.data(),
                                 static_cast<int>(s.size()));
    }));
    return n;
  }

  // One read of up to len bytes (non-blocking unless asked).
  ssize_t read(std::string *out, size_t len = 4096, unsigned flags = O_NONBLOCK) {
    // Non-blocking by default, so with nothing readable the read returns -EAGAIN instead of
    // waiting.
    ssize_t r = 0;
    EXPECT_TRUE(task([&] { r = read_in_task(out, len, flags); }));
    return r;
  }
  ssize_t read_in_task(std::string *out, size_t len, unsigned flags) {
    file f{};
    f.f_op = &tty_fops;
    f.f_flags = flags;
    // The discipline copies into UBUF; only the r bytes it returns are copied back out.
    ssize_t r = n_tty_ops.read(tty, &f, reinterpret_cast<unsigned char __user *>(UBUF), len);
    if (out) {
      out->clear();
      if (r > 0) {
        out->resize(static_cast<size_t>(r));
        us.peek(UBUF, out->data(), static_cast<size_t>(r));
      }
    }
    return r;
  }
  // Everything readable now, read after read.
  std::string drain() {
    std::string all, part;
    while (read(&part) > 0) all += part;
    return all;
  }

  ssize_t write(const std::string &s, unsigned flags = O_NONBLOCK) {
    ssize_t r = 0;
    EXPECT_TRUE(task([&] {
      file f{};
      f.f_op = &tty_fops;
      f.f_flags = flags;
      // The text is handed to the discipline's write as a kernel pointer, not through user memory.
      r = n_tty_ops.write(tty, &f, reinterpret_cast<const unsigned char *>(s.data()), s.size());
    }));
    return r;
  }

  int ioctl_u32(unsigned cmd, u32 *v) {
    int r = 0;
    EXPECT_TRUE(task([&] {
      file f{};
      f.f_op = &tty_fops;
      r = n_tty_ops.ioctl(tty, &f, cmd, UBUF);
    }));
    // The value is read back from UBUF whether or not the ioctl succeeded.
    us.peek(UBUF, v, 4);
    return r;
  }

  std::string echoes() {
    // Everything the driver has been sent, echoes and written output alike, is returned and then
    // cleared.
    std::string e = env.drv.written;
    env.drv.written.clear();
    return e;
  }
};

// ---- Canonical input and echo ------------------------------------------------

struct canon_case {
  const char *name;
  // iset and iclear are applied to DEF_I, lset and lclear to DEF_L; output flags are always DEF_O.
  u32 iset, iclear, lset, lclear;
  std::string input;
  std::string read;  // every line readable afterwards, concatenated
  std::string echo;
};

// After "ab" a tab runs from column 2 to 8, so erasing it echoes 8 - 2 = 6 backspaces; after
// "\tabc", at column 11, the tab runs to 16, giving 5. Erase under ECHOE echoes backspace, space,
// backspace.
const canon_case canon_cases[] = {
    {"line", 0, 0, 0, 0, "abc\n", "abc\n", "abc\r\n"},
    {"erase", 0, 0, 0, 0, "ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n"},
    {"erase on empty line", 0, 0, 0, 0, "\x7f" "a\n", "a\n", "a\r\n"},
    {"erase without ECHOE echoes the character", 0, 0, 0, ECHOE, "ab\x7f\n", "a\n", "ab^?\r\n"},
    {"kill erases visually with ECHOKE", 0, 0, 0, 0, "abc\x15xy\n", "xy\n", "abc\b \b\b \b\b \bxy\r\n"},
    {"kill without ECHOKE echoes it and a newline", 0, 0, 0, ECHOKE, "abc\x15xy\n", "xy\n", "abc^U\r\nxy\r\n"},
    {"kill without echo", 0, 0, 0, ECHO, "abc\x15xy\n", "xy\n", ""},
    {"word erase keeps separators before the word", 0, 0, 0, 0, "ab  cd  \x17\n", "ab  \n",
     "ab  cd  \b \b\b \b\b \b\b \b\r\n"},
    {"word erase needs IEXTEN", 0, 0, 0, IEXTEN, "ab\x17\n", "ab\x17\n", "ab^W\r\n"},
    {"reprint", 0, 0, 0, 0, "ab\x12" "c\n", "abc\n", "ab^R\r\nabc\r\n"},
    {"literal next", 0, 0, 0, 0, "\x16\x03\x16\x7f\n", "\x03\x7f\n", "^\b^C^\b^?\r\n"},
    {"EOF after two letters", 0, 0, 0, 0, "ab\x04", "ab", "ab"},
    {"carriage return becomes newline", 0, 0, 0, 0, "ab\r", "ab\n", "ab\r\n"},
    {"IGNCR drops carriage returns", IGNCR, 0, 0, 0, "a\rb\n", "ab\n", "ab\r\n"},
    {"INLCR turns newline into carriage return", INLCR, ICRNL, 0, ICANON, "a\nb\n", "a\rb\r", "a^Mb^M"},
    {"control character erase under ECHOCTL", 0, 0, 0, 0, "a\x01\x7f\n", "a\n", "a^A\b \b\b \b\r\n"},
    {"control character erase without ECHOCTL", 0, 0, 0, ECHOCTL, "a\x01\x7f\n", "a\n", "a\x01\r\n"},
    {"tab erase goes back to where the tab began", 0, 0, 0, 0, "ab\t\x7f\n", "ab\n", "ab\t\b\b\b\b\b\b\r\n"},
    {"tab erase after an earlier tab", 0, 0, 0, 0, "\tabc\t\x7f\n", "\tabc\n", "\tabc\t\b\b\b\b\b\r\n"},
    {"ECHOPRT shows erased characters", 0, 0, ECHOPRT, 0, "abc\x7f\x7f" "d\n", "ad\n", "abc\\cb/d\r\n"},
    {"UTF-8 character erased whole", IUTF8, 0, 0, 0, "a\xc3\xa9\x7f\n", "a\n", "a\xc3\xa9\b \b\r\n"},
    {"without IUTF8 one byte erased", 0, 0, 0, 0, "a\xc3\xa9\x7f\n", "a\xc3\n", "a\xc3\xa9\b \b\r\n"},
    {"lone continuation byte not erased", IUTF8, 0, 0, 0, "\xa9\x7f\n", "\xa9\n", "\xa9\r\n"},
    {"INTR flushes input and pending echoes", 0, 0, 0, 0, "ab\x03" "cd\n", "cd\n", "^Ccd\r\n"},
    {"INTR with NOFLSH keeps input", 0, 0, NOFLSH, 0, "ab\x03" "cd\n", "abcd\n", "ab^Ccd\r\n"},
    {"INTR without ISIG is data", 0, 0, 0, ISIG, "a\x03\n", "a\x03\n", "a^C\r\n"},
    {"255 doubled under PARMRK", PARMRK, 0, 0, 0, "\xff\n", "\xff\xff\n", "\xff\r\n"},
    {"ISTRIP", ISTRIP, 0, 0, 0, "\xe1\n", "a\n", "a\r\n"},
    {"IUCLC with IEXTEN", IUCLC, 0, 0, 0, "AbC\n", "abc\n", "abc\r\n"},
    {"ECHONL without ECHO", 0, 0, ECHONL, ECHO, "ab\n", "ab\n", "\r\n"},
    {"STOP and START are not stored", 0, 0, 0, 0, "a\x13" "b\x11\n", "ab\n", "ab\r\n"},
};

TEST(NTty, CanonicalInputAndEcho) {
  for (const canon_case &c : canon_cases) {
    SCOPED_TRACE(c.name);
    ntty t;
    // Each case gets a fresh terminal, and the echoes call drops anything produced while setting
    // up.
    t.set((DEF_I | c.iset) & ~c.iclear, DEF_O, (DEF_L | c.lset) & ~c.lclear);
    t.echoes();
    EXPECT_EQ(t.feed(c.input), static_cast<int>(c.input.size()));
    EXPECT_EQ(t.drain(), c.read);
    EXPECT_EQ(t.echoes(), c.echo);
  }
}

TEST(NTty, CanonicalReadsStopAtLineEndsAndEof) {
  ntty t;
  std::string s;
  // A read with a 5-byte buffer takes the letters; the next the newline.
  t.feed("abcde\nxy\n");
  // A canonical read returns at most the buffer length and leaves the rest of the line for the
  // next read.
  EXPECT_EQ(t.read(&s, 5), 5);
  EXPECT_EQ(s, "abcde");
  EXPECT_EQ(t.read(&s, 5), 1);
  EXPECT_EQ(s, "\n");
  EXPECT_EQ(t.read(&s), 3);
  EXPECT_EQ(s, "xy\n");
  // An incomplete line is not readable.
  t.feed("pq");
  EXPECT_EQ(t.read(&s), -EAGAIN);
  // EOF at the start of a line: a zero-length read, then nothing.
  t.feed("\x15\x04");
  EXPECT_EQ(t.read(&s), 0);
  EXPECT_EQ(t.read(&s), -EAGAIN);
  // The bytes-waiting ioctl does not count EOF markers.
  t.feed("ab\x04" "cd\n\x04");
  u32 inq = 0;
  EXPECT_EQ(t.ioctl_u32(0x467f, &inq), 0);
  // Of "ab", EOF, "cd\n", EOF only the 5 data bytes of "ab" and "cd\n" count.
  EXPECT_EQ(inq, 5u);
  // The first EOF ends a read at "ab", the newline ends the next at "cd\n", and the trailing EOF
  // gives a read of 0.
  EXPECT_EQ(t.read(&s), 2);
  EXPECT_EQ(s, "ab");
  EXPECT_EQ(t.read(&s), 3);
  EXPECT_EQ(t.read(&s), 0);
  EXPECT_EQ(t.ioctl_u32(0x467f, &inq), 0);
  EXPECT_EQ(inq, 0u);
}

// ---- Switching modes --------------------------------------------------------

TEST(NTty, TurningIcanonOnMakesPendingBytesOneLineAndOffPublishesThem) {
  ntty t;
  std::string s;
  // All input and local flags clear: raw input with no echo and no signals.
  t.set(0, DEF_O, 0);
  t.feed("abc");
  // Switching ICANON on makes the waiting "abc" a readable line even without a newline.
  t.set(DEF_I, DEF_O, DEF_L);
  EXPECT_EQ(t.read(&s), 3);
  EXPECT_EQ(s, "abc");
  t.feed("de");
  // "de" is an unfinished line under ICANON, so nothing is readable yet.
  EXPECT_EQ(t.read(&s), -EAGAIN);
  // Switching ICANON off makes the unfinished bytes readable at once.
  t.set(0, DEF_O, DEF_L & ~ICANON);
  EXPECT_EQ(t.read(&s), 2);
  EXPECT_EQ(s, "de");
}

// ---- Error flags ------------------------------------------------------------

struct flag_case {
  const char *name;
  // Applied alone, with all local flags clear.
  u32 iflag;
  // Flag byte given with the second input byte, 'x'.
  char flag;
  // What a read returns after the first byte, 'a'.
  std::string read;
};

const flag_case flag_cases[] = {
    {"break ignored", IGNBRK, 1, ""},
    {"break marked", PARMRK, 1, std::string("\xff\0\0", 3)},
    {"break as NUL", 0, 1, std::string("\0", 1)},
    {"break signals and flushes", BRKINT, 1, ""},
    {"parity without INPCK", 0, 3, "x"},
    {"parity as NUL", INPCK, 3, std::string("\0", 1)},
    {"parity ignored", INPCK | IGNPAR, 3, ""},
    {"parity marked", INPCK | PARMRK, 3, std::string("\xff\0x", 3)},
    {"framing marked", INPCK | PARMRK, 2, std::string("\xff\0x", 3)},
    {"unknown flag dropped", 0, 9, ""},
};

TEST(NTty, ErrorFlagsFromTheDriver) {
  for (const flag_case &c : flag_cases) {
    SCOPED_TRACE(c.name);
    ntty t;
    t.set(c.iflag, DEF_O, 0);
    // 'a' arrives with flag 0, 'x' with the case's flag.
    EXPECT_EQ(t.feed("ax", {0, c.flag}), 2);
    // A break under BRKINT flushes the whole input, the earlier 'a' included, so nothing is
    // readable; every other case reads 'a' and then the case's bytes.
    std::string want = c.flag == 1 && (c.iflag & BRKINT) ? std::string() : "a" + c.read;
    EXPECT_EQ(t.drain(), want);
  }
  // The dropped unknown flag is logged with the terminal's name.
  EXPECT_TRUE(host::printk_contains("ttyL ttyL0: unknown flag 9"));
}

TEST(NTty, OverrunsAreReportedAtMostOnceASecond) {
  ntty t;
  t.set(0, DEF_O, 0);
  host::printk_clear();
  // Every feed here carries the same flag on its one byte; the first is counted but not reported
  // at once.
  t.feed("a", {4});
  EXPECT_FALSE(host::printk_contains("input overrun"));
  // 1100 ms of simulated time pass, so the next one is reported with the count of both.
  t.env.w.h.run_for(1100 * MS);
  t.feed("b", {4});
  EXPECT_TRUE(host::printk_contains("ttyL ttyL0: 2 input overrun(s)"));
  host::printk_clear();
  // Within a second of the last report nothing is printed.
  t.feed("c", {4});
  EXPECT_FALSE(host::printk_contains("input overrun"));
}

// ---- Buffer limits ----------------------------------------------------------

TEST(NTty, ReadBufferLimits) {
  {
    SCOPED_TRACE("PARMRK reserves three bytes per byte");
    ntty t;
    t.set(PARMRK, DEF_O, 0);
    // (4096 + 2) / 3 - 1 = 1365 in the first step, then a third of what is
    // left each step, until three bytes are free.
    EXPECT_EQ(t.feed(std::string(5000, 'a')), 4093);
  }
  {
    SCOPED_TRACE("raw input fills all but one byte");
    ntty t;
    t.set(0, DEF_O, 0);
    // 4095 bytes are taken and one place stays free, so the next byte is refused.
    EXPECT_EQ(t.feed(std::string(5000, 'a')), 4095);
    EXPECT_EQ(t.feed("b"), 0);
    std::string s;
    EXPECT_EQ(t.read(&s, 100), 100);
    // The reader made room: the bytes left behind are offered again.
    EXPECT_EQ(t.feed(std::string(200, 'c')), 100);
  }
  {
    SCOPED_TRACE("an overlong canonical line keeps accepting edits");
    ntty t;
    t.set(DEF_I, DEF_O, DEF_L & ~ECHO);
    EXPECT_EQ(t.feed(std::string(4095, 'a')), 4095);
    // After 4095 'a', each of x, y and z replaces the last byte, leaving 4094 'a' and 'z'; the two
    // erases remove 'z' and one 'a', and the newline ends a line of 4093 'a' plus newline, 4094
    // bytes.
    EXPECT_EQ(t.feed("xyz"), 3);  // each replaces the newest byte
    EXPECT_EQ(t.feed("\x7f\x7f"), 2);
    EXPECT_EQ(t.feed("\n"), 1);
    std::string s;
    EXPECT_EQ(t.read(&s), 4094);
    EXPECT_EQ(s, std::string(4093, 'a') + "\n");
    // A newline on a full line still ends it: 4095 bytes and the newline.
    EXPECT_EQ(t.feed(std::string(4095, 'b')), 4095);
    EXPECT_EQ(t.feed("\n"), 1);
    EXPECT_EQ(t.read(&s), 4096);
    EXPECT_EQ(s, std::string(4095, 'b') + "\n");
  }
}

TEST(NTty, ThrottlesNearFullAndUnthrottlesOnRead) {
  ntty t;
  t.set(0, DEF_O, 0);
  // 3900 bytes do not throttle; the next 100 cross the throttle point.
  t.feed(std::string(3900, 'a'));
  EXPECT_TRUE(t.throttles.empty());
  t.feed(std::string(100, 'a'));
  ASSERT_EQ(t.throttles, std::vector<int>({1}));
  std::string s;
  EXPECT_EQ(t.read(&s, 3800), 3800);
  EXPECT_EQ(t.read(&s, 100), 100);
  // After both reads, with 3900 bytes gone, one unthrottle follows the one throttle.
  EXPECT_EQ(t.throttles, std::vector<int>({1, 0}));
}

// ---- Non-canonical reads: MIN and TIME --------------------------------------

struct timed_read {
  // Stays -1 until the read returns.
  ssize_t result = -1;
  // Simulated time from the start to the read's return.
  u64 done_ns = 0;
  std::string got;
};

// Starts a blocking read; input arrives at the given times (ms).
timed_read min_time(u8 vmin, u8 vtime, std::vector<std::pair<u64, std::string>> input) {
  ntty t;
  t.set(0, DEF_O, 0, {{VMIN, vmin}, {VTIME, vtime}});
  timed_read r;
  bool done = false;
  u64 start = host::now();
  // The reader's file has flags 0, so this is a blocking read of up to 100 bytes.
  t.env.w.h.spawn("reader", [&] {
    host::user_thread_scope s(t.us);
    r.result = t.read_in_task(&r.got, 100, 0);
    r.done_ns = host::now() - start;
    done = true;
  });
  for (auto &[ms, bytes] : input) {
    // Advances simulated time until ms milliseconds have passed since the start; feeding stops
    // once the read has returned.
    t.env.w.h.run_until([&] { return host::now() - start >= ms * MS; }, start + ms * MS);
    if (done) break;
    t.feed(bytes);
  }
  // Waits at most 5000 ms from the start for the read to finish.
  t.env.w.h.run_until([&] { return done; }, start + 5000 * MS);
  EXPECT_TRUE(done);
  return r;
}

TEST(NTty, MinAndTime) {
  // MIN 0, TIME 0: returns at once.
  timed_read r = min_time(0, 0, {});
  EXPECT_EQ(r.result, 0);
  EXPECT_LT(r.done_ns, 10 * MS);
  // MIN 0, TIME 5: waits up to 500 ms for the first byte...
  r = min_time(0, 5, {});
  EXPECT_EQ(r.result, 0);
  EXPECT_GE(r.done_ns, 500 * MS);
  EXPECT_LT(r.done_ns, 520 * MS);
  // ...and returns as soon as one comes.
  r = min_time(0, 5, {{100, "ab"}});
  EXPECT_EQ(r.got, "ab");
  EXPECT_LT(r.done_ns, 120 * MS);
  // MIN 3, TIME 2: three bytes...
  r = min_time(3, 2, {{50, "a"}, {100, "b"}, {150, "c"}});
  EXPECT_EQ(r.got, "abc");
  EXPECT_LT(r.done_ns, 170 * MS);
  // ...or 200 ms after the last byte once one has come.
  r = min_time(3, 2, {{50, "a"}, {100, "b"}});
  EXPECT_EQ(r.got, "ab");
  // The timer restarts with each byte: "b" at 100 ms plus 200 ms gives the return near 300 ms.
  EXPECT_GE(r.done_ns, 300 * MS);
  EXPECT_LT(r.done_ns, 330 * MS);
  // MIN 2, TIME 0: no timer at all.
  r = min_time(2, 0, {{50, "a"}, {1000, "b"}});
  EXPECT_EQ(r.got, "ab");
  // With TIME 0 the read waits the full second for the second byte.
  EXPECT_GE(r.done_ns, 1000 * MS);
}

TEST(NTty, PollReportsInputAtMinWhenTimeIsZero) {
  ntty t;
  t.set(0, DEF_O, 0, {{VMIN, 4}, {VTIME, 0}});
  auto poll = [&] {
    unsigned m = 0;
    EXPECT_TRUE(t.task([&] {
      file f{};
      f.f_op = &tty_fops;
      m = n_tty_ops.poll(t.tty, &f, nullptr);
    }));
    return m;
  };
  t.feed("abc");
  // Three bytes are below MIN 4, so no input is reported; output is reported while the driver has
  // room.
  EXPECT_EQ(poll() & (POLLIN | POLLRDNORM), 0u);
  EXPECT_TRUE(poll() & POLLOUT);
  t.feed("d");
  EXPECT_EQ(poll() & (POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
  // No driver room removes POLLOUT.
  t.room = 0;
  EXPECT_FALSE(poll() & POLLOUT);
}

// ---- Packet mode ------------------------------------------------------------

TEST(NTty, PacketModeReportsFlushesAndMarksData) {
  ntty t;
  tty_struct *other = t.env.init_dev(1);
  ASSERT_FALSE(IS_ERR_OR_NULL(other));
  // A pair: this terminal reads in packet mode; the other's input flush
  // is reported to it.
  t.tty->link = other;
  other->link = t.tty;
  t.tty->packet = 1;
  t.set(0, DEF_O, 0);
  // Flushing other's buffer records TIOCPKT_FLUSHREAD in other's ctrl_status because its link
  // reads in packet mode.
  EXPECT_TRUE(t.task([&] { n_tty_ops.flush_buffer(other); }));
  EXPECT_EQ(other->ctrl_status, TIOCPKT_FLUSHREAD);
  std::string s;
  // The packet reader gets the status as a single byte, and reading it clears the status.
  EXPECT_EQ(t.read(&s), 1);
  EXPECT_EQ(s, std::string(1, TIOCPKT_FLUSHREAD));
  EXPECT_EQ(other->ctrl_status, 0);
  // Data comes after a zero byte.
  t.feed("hi");
  // Two data bytes read as three: the zero marker, then "hi".
  EXPECT_EQ(t.read(&s), 3);
  EXPECT_EQ(s, std::string("\0hi", 3));
  // Without packet mode on the reader the flush leaves no status.
  t.tty->packet = 0;
  EXPECT_TRUE(t.task([&] { n_tty_ops.flush_buffer(other); }));
  EXPECT_EQ(other->ctrl_status, 0);
  // Links are cleared before other is released.
  t.tty->link = nullptr;
  other->link = nullptr;
  t.env.release(other);
}

// ---- Output -----------------------------------------------------------------

struct out_case {
  const char *name;
  u32 oflag;
  std::string prefix;  // written first (sets the column)
  std::string text;
  int room;  // driver room for text (-1 unlimited)
  // What write returns for text.
  ssize_t result;
  // What the driver received for text alone.
  std::string out;
};

// The tab from column 5 runs to column 8, three spaces; with room 2 those do not fit, so nothing
// is written and the write gives -EAGAIN. With room 2 ONLCR sends 'a' and stops, since "\r\n"
// needs two more. After "abc" the backspace moves to column 2, so the tab expands to 6 spaces.
const out_case out_cases[] = {
    {"ONLCR", OPOST | ONLCR, "", "a\nb", -1, 3, "a\r\nb"},
    {"ONLCR never splits the pair", OPOST | ONLCR, "", "a\n", 2, 1, "a"},
    {"without OPOST bytes pass", ONLCR | OLCUC, "", "a\n\t", -1, 3, "a\n\t"},
    {"tab expansion from column 5", OPOST | XTABS, "abcde", "\tx", -1, 2, "   x"},
    {"tab expansion waits for room", OPOST | XTABS, "abcde", "\t", 2, -EAGAIN, ""},
    {"tab kept without expansion", OPOST, "abcde", "\t", -1, 1, "\t"},
    {"OLCUC", OPOST | OLCUC, "", "ab1\xe9", -1, 4, "AB1\xc9"},
    {"OCRNL", OPOST | OCRNL, "", "a\r", -1, 2, "a\n"},
    {"ONOCR at column 0 drops the carriage return", OPOST | ONOCR, "", "\ra\r", -1, 3, "a\r"},
    {"ONLRET: newline returns the carriage", OPOST | ONLRET | ONOCR, "", "ab\n\r", -1, 4, "ab\n"},
    {"column after ONLCR newline", OPOST | ONLCR | ONOCR, "", "a\n\r", -1, 3, "a\r\n"},
    {"backspace moves the column back", OPOST | XTABS, "abc", "\b\t", -1, 2, "\b      "},
};

TEST(NTty, OutputPostProcessing) {
  for (const out_case &c : out_cases) {
    SCOPED_TRACE(c.name);
    ntty t;
    t.set(DEF_I, c.oflag, DEF_L);
    if (!c.prefix.empty()) EXPECT_EQ(t.write(c.prefix), static_cast<ssize_t>(c.prefix.size()));
    // The prefix's output is discarded so only the text's output is compared.
    t.echoes();
    // room is applied after the prefix, so it limits only the text.
    t.room = c.room;
    EXPECT_EQ(t.write(c.text), c.result);
    EXPECT_EQ(t.echoes(), c.out);
  }
}

TEST(NTty, BlockedWriteWaitsForRoom) {
  ntty t;
  t.room = 0;
  ssize_t r = -1;
  // The writer's file has no O_NONBLOCK, so with room 0 it blocks.
  t.env.w.h.spawn("writer", [&] {
    file f{};
    f.f_op = &tty_fops;
    r = n_tty_ops.write(t.tty, &f, reinterpret_cast<const unsigned char *>("ab\n"), 3);
  });
  t.env.w.h.run_for(50 * MS);
  // 50 ms later the writer is still waiting.
  EXPECT_EQ(r, -1);
  t.room = -1;
  // With room restored, tty_wakeup lets the blocked writer go on.
  EXPECT_TRUE(t.task([&] { tty_wakeup(t.tty); }));
  t.env.w.h.run_until([&] { return r >= 0; }, host::now() + 100 * MS);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(t.echoes(), "ab\r\n");
}

TEST(NTty, EchoesOfControlCharactersAndLongInput) {
  ntty t;
  t.set(DEF_I, DEF_O, DEF_L & ~ISIG);
  // With ISIG off the interrupt character is data, and ECHOCTL echoes it as "^C".
  t.feed("\x03");
  EXPECT_EQ(t.echoes(), "^C");
  // Echoes without room wait in the ring; the oldest go when it fills.
  t.room = 0;
  t.set(0, DEF_O, DEF_L & ~ICANON);
  // Raw non-canonical input with echo still on, fed while the driver has no room.
  for (int i = 0; i < 5; i++) t.feed(std::string(1000, 'e'));
  t.room = -1;
  std::string s;
  // Of the 5000 bytes only 4095 were taken by the read buffer.
  EXPECT_EQ(t.read(&s, 5000), 4095);  // raw fill limit
  // With room back, feeding "z" sends the held echoes: fewer than 4096, more than 3000, ending
  // with the new 'z'.
  t.feed("z");
  std::string e = t.echoes();
  EXPECT_LT(e.size(), 4096u);
  EXPECT_GT(e.size(), 3000u);
  EXPECT_EQ(e.back(), 'z');
}

}  // namespace
}  // namespace varnu::test
