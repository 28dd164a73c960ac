// Terminal settings: the speed codes decoded and encoded (tolerance, the
// exact-speed code, a separate input speed, hang-up), copying the hardware
// bits; the settings ioctls on an open terminal in the termio, termios and
// termios2 forms with the drain and flush options, the locked mask, soft
// carrier and the legacy forms; flow control and flushing through the
// discipline's ioctl; throttling; and the write room of a driver without
// its own count.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "drivers/tty/tty_env.h"
#include "host/user_memory.h"
#include "../../../drivers/tty/tty_internal.h"

#include <varnu/cdev.h>
#include <varnu/tty.h>

namespace {

using namespace varnu;
using varnu::test::MS;
using varnu::test::tty_env;

// ---- speeds -----------------------------------------------------------------

struct decode_case {
  u32 cflag;
  // Exact speeds stored in the record; a decode uses them only when the matching field holds the
  // exact-speed code 0x1000, as the rows with 31250 and 1234 show.
  speed_t ispeed, ospeed;  // stored exact speeds
  // Expected results of tty_termios_baud_rate and tty_termios_input_baud_rate; for example cflag
  // 0x1002 | (0xd << 16) decodes to output 115200 and input 9600.
  speed_t out, in;         // decoded
};
constexpr decode_case decode_cases[] = {
    {0xf, 0, 0, 38400, 38400},                     // input field 0: same as output
    {0x1001, 0, 0, 57600, 57600},
    {0x100f, 0, 0, 4000000, 4000000},
    {0x0, 0, 0, 0, 0},
    {0x1, 0, 0, 50, 50},
    {0x1000, 0, 31250, 31250, 31250},              // exact output speed
    {0x1002 | (0xd << 16), 0, 0, 115200, 9600},    // separate input speed
    {0xd | (0x1000 << 16), 1234, 0, 9600, 1234},   // exact input speed
    {0x1000 | (0x1000 << 16), 300, 600, 600, 300},
};

// Each row's cflag is decoded twice, once for output and once for input.
TEST(TtySpeed, DecodeTable) {
  for (const auto &c : decode_cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "cflag 0x" << c.cflag);
    termios t{};
    // CS8 and CREAD are added so the rows show that bits outside the speed fields do not disturb
    // the decode.
    t.c_cflag = c.cflag | CS8 | CREAD;
    t.c_ispeed = c.ispeed;
    t.c_ospeed = c.ospeed;
    EXPECT_EQ(tty_termios_baud_rate(&t), c.out);
    EXPECT_EQ(tty_termios_input_baud_rate(&t), c.in);
  }
}

struct encode_case {
  const char *what;
  u32 cflag_before;
  speed_t ibaud, obaud;
  u32 cflag_after;  // speed fields only
  speed_t ispeed, ospeed;
};
constexpr encode_case encode_cases[] = {
    {"same speed, no input code", 0xd, 115200, 115200, 0x1002, 115200, 115200},
    {"separate input speed", 0xd, 9600, 115200, 0x1002 | 0x000d0000, 9600, 115200},
    {"no table speed", 0xd, 100000, 100000, 0x1000, 100000, 100000},
    {"within 2% of 38400", 0xd, 38500, 38500, 0xf, 38500, 38500},
    {"exact codes asked for stay exact", 0x1000 | 0x10000000, 38500, 38500, 0x10001000, 38500, 38500},
    {"every table speed", 0x0, 4000000, 4000000, 0x100f, 4000000, 4000000},
    {"hang up forces input 0", 0xd, 9600, 0, 0x0, 0, 0},
    {"record had an input code", 0xd | 0x000e0000, 9600, 9600, 0xd | 0x000d0000, 9600, 9600},
    {"an old input code is replaced, not mixed", 0xd | 0x000e0000, 1200, 9600, 0xd | 0x00090000, 1200, 9600},
    {"input without a table speed", 0xd, 12345, 9600, 0xd | 0x10000000, 12345, 9600},
};

TEST(TtySpeed, EncodeTable) {
  for (const auto &c : encode_cases) {
    SCOPED_TRACE(c.what);
    termios t{};
    // CLOCAL joins CS8 and CREAD so that the encode is seen to leave three unrelated flags exactly
    // as they were.
    t.c_cflag = c.cflag_before | CS8 | CREAD | CLOCAL;
    tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
    EXPECT_EQ(t.c_cflag & (CBAUD | CIBAUD), c.cflag_after) << std::hex << t.c_cflag;
    EXPECT_EQ(t.c_cflag & ~(CBAUD | CIBAUD), CS8 | CREAD | CLOCAL) << "other bits kept";
    EXPECT_EQ(t.c_ispeed, c.ispeed);
    EXPECT_EQ(t.c_ospeed, c.ospeed);
  }
}

// tty_termios_copy_hw moves the old record's speed and hardware bits into the new one;
// tty_termios_hw_change reports whether two records differ in any of those.
TEST(TtySpeed, CopyHardwareAndHardwareChange) {
  termios old{}, nw{};
  old.c_cflag = 0xd | CS8 | CREAD;
  old.c_ispeed = old.c_ospeed = 9600;
  nw.c_cflag = 0x1002 | 0x10 | HUPCL | CLOCAL;
  nw.c_ispeed = nw.c_ospeed = 115200;
  EXPECT_TRUE(tty_termios_hw_change(&old, &nw));
  tty_termios_copy_hw(&nw, &old);
  // Speed and character size now come from the old record, while HUPCL, CLOCAL and the cleared
  // CREAD stay as the new record had them.
  EXPECT_EQ(nw.c_cflag, 0xd | CS8 | HUPCL | CLOCAL) << "CREAD of the new record (clear) kept";
  EXPECT_EQ(nw.c_ospeed, 9600u);
  EXPECT_FALSE(tty_termios_hw_change(&old, &nw)) << "HUPCL, CREAD and CLOCAL are no hardware change";
  // A different stored input speed alone counts as a hardware change, even though the cflag bits
  // already match.
  nw.c_ispeed = 1200;
  EXPECT_TRUE(tty_termios_hw_change(&old, &nw));
}

TEST(TtySpeed, StandardSettings) {
  EXPECT_EQ(tty_std_termios.c_iflag, 0x500u);
  EXPECT_EQ(tty_std_termios.c_oflag, 0x5u);
  EXPECT_EQ(tty_std_termios.c_cflag, 0x4bfu);
  EXPECT_EQ(tty_std_termios.c_lflag, 0xb3bu);
  const u8 cc[NCCS] = {0x03, 0x1c, 0x7f, 0x15, 0x01, 0, 0, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0x04};
  EXPECT_EQ(std::memcmp(tty_std_termios.c_cc, cc, NCCS), 0);
  EXPECT_EQ(tty_termios_baud_rate(&tty_std_termios), 38400u);
  EXPECT_EQ(tty_std_termios.c_ispeed, 38400u);
}

// ---- ioctls on an open terminal --------------------------------------------

constexpr u32 UBUF = 0x10000;

struct TtySettings : ::testing::Test {
  tty_env e;
  host::user_space us;
  inode ino{};
  file f{};
  tty_struct *tty = nullptr;
  // Driver and discipline hooks append one entry each, so a test can compare the order of calls
  // made by a single ioctl.
  std::vector<std::string> log;  // driver and discipline calls in order
  // The hooks are plain function pointers that cannot capture anything, so they reach the fixture
  // through this pointer, which is set in the constructor and cleared in the destructor.
  static inline TtySettings *self = nullptr;

  TtySettings() {
    self = this;
    // One page of user memory at UBUF; every ioctl argument defaults to this address.
    us.map(UBUF, 4096);
    chrdev_init();
    EXPECT_EQ(tty_register_driver(e.driver), 0);
    ino.i_rdev = MKDEV(200, 0);
    f.f_mode = FMODE_READ | FMODE_WRITE;
    f.f_op = &tty_fops;
    // The driver logs the old lflag so each row of the settings test can show which record the
    // driver was handed.
    e.ops.set_termios = [](tty_struct *t, termios *old) {
      self->log.push_back("drv set_termios old lflag " + std::to_string(old->c_lflag));
      (void)t;
    };
    e.ops.flush_buffer = [](tty_struct *) { self->log.push_back("drv flush"); };
    e.ops.stop = [](tty_struct *) { self->log.push_back("drv stop"); };
    e.ops.start = [](tty_struct *) { self->log.push_back("drv start"); };
    e.ops.throttle = [](tty_struct *) { self->log.push_back("drv throttle"); };
    e.ops.unthrottle = [](tty_struct *) { self->log.push_back("drv unthrottle"); };
    // With no characters buffered, the wait_until_sent hook that logs "drv drained" is the only
    // sign of a drain.
    e.ops.chars_in_buffer = [](tty_struct *) { return 0; };
    e.ops.wait_until_sent = [](tty_struct *, int) { self->log.push_back("drv drained"); };
    e.ldops[N_TTY].set_termios = [](tty_struct *, termios *) { self->log.push_back("ld set_termios"); };
    e.ldops[N_TTY].flush_buffer = [](tty_struct *) { self->log.push_back("ld flush"); };
    // The discipline's ioctl is what N_TTY's does: flow control and flush,
    // then the settings.
    e.ldops[N_TTY].ioctl = n_tty_ioctl_helper;
    // The line's initial record takes the standard control characters, so the stop and start
    // characters used by TCXONC are not zero.
    std::memcpy(e.driver->init_termios.c_cc, tty_std_termios.c_cc, NCCS);
    EXPECT_TRUE(e.as_process([&] { EXPECT_EQ(tty_open(&ino, &f), 0); }));
    tty = file_tty(&f);
  }
  ~TtySettings() override {
    // After the release, 10 ms are run so the final release on its work item completes before the
    // driver is unregistered.
    EXPECT_TRUE(e.as_process([&] { EXPECT_EQ(tty_release(&ino, &f), 0); }));
    e.w.h.run_for(10 * MS);
    tty_unregister_driver(e.driver);
    chrdev_reset_for_test();
    self = nullptr;
  }
  // The call runs as a process that is not a session leader, with the mapped user space bound to
  // the thread; pass privileged false to test refusals.
  long ioctl(unsigned cmd, unsigned long arg = UBUF, bool privileged = true) {
    long r = 1;
    EXPECT_TRUE(e.as_process(
        [&] {
          host::user_thread_scope s(us);
          r = tty_ioctl(&f, cmd, arg);
        },
        false, privileged));
    return r;
  }
  template <class T>
  T get() {
    T v;
    us.peek(UBUF, &v, sizeof(v));
    return v;
  }
  template <class T>
  void put(const T &v) {
    us.poke(UBUF, &v, sizeof(v));
  }
};

TEST_F(TtySettings, TermiosFormsWithDrainAndFlushOptions) {
  // TCGETS: the first 40 bytes; the speeds after them are not written.
  std::vector<unsigned char> ones(64, 0xee);
  // The fill marks every byte, so any byte left at 0xee was never written by the ioctl.
  us.poke(UBUF, ones.data(), ones.size());
  ASSERT_EQ(ioctl(TCGETS), 0);
  termios t = get<termios>();
  EXPECT_EQ(t.c_cflag, 0xdu | CS8 | CREAD | HUPCL);
  EXPECT_EQ(t.c_lflag, 0xb3bu);
  EXPECT_EQ(t.c_ispeed, 0xeeeeeeeeu) << "TCGETS stops before the speeds";
  // TCGETS2 does write the speeds that TCGETS left untouched.
  ASSERT_EQ(ioctl(TCGETS2), 0);
  t = get<termios>();
  EXPECT_EQ(t.c_ospeed, 9600u);

  struct row {
    unsigned cmd;
    std::vector<std::string> calls;
  };
  // W forms drain output before setting, and F forms first flush the discipline's input and then
  // drain; the driver's set_termios always comes before the discipline's.
  const row rows[] = {
      {TCSETS, {"drv set_termios old lflag 2875", "ld set_termios"}},
      {TCSETSW, {"drv drained", "drv set_termios old lflag 2874", "ld set_termios"}},
      {TCSETSF, {"ld flush", "drv drained", "drv set_termios old lflag 2875", "ld set_termios"}},
      {TCSETS2, {"drv set_termios old lflag 2874", "ld set_termios"}},
      {TCSETSW2, {"drv drained", "drv set_termios old lflag 2875", "ld set_termios"}},
      {TCSETSF2, {"ld flush", "drv drained", "drv set_termios old lflag 2874", "ld set_termios"}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.cmd);
    log.clear();
    termios n = tty->termios_;
    // lflag alternates so each row really changes it: starting at 0xb3b (2875), the first row sets
    // 0xb3a, and the next row's driver sees old 2874.
    n.c_lflag = (tty->termios_.c_lflag & 1) ? 0xb3a : 0xb3b;
    n.c_cflag = (n.c_cflag & ~CBAUD) | 0x1002;  // 115200 by code
    n.c_ospeed = n.c_ispeed = 1;                 // ignored: recomputed from the codes
    put(n);
    ASSERT_EQ(ioctl(r.cmd), 0);
    EXPECT_EQ(log, r.calls);
    EXPECT_EQ(tty->termios_.c_lflag, n.c_lflag);
    EXPECT_EQ(tty->termios_.c_ospeed, 115200u) << "speeds follow the codes";
    EXPECT_EQ(tty->termios_.c_ispeed, 115200u);
  }

  // A bad pointer: nothing changes.
  log.clear();
  termios before = tty->termios_;
  EXPECT_EQ(ioctl(TCSETS, 0x90000000), -EFAULT);
  EXPECT_EQ(ioctl(TCGETS, 0x90000000), -EFAULT);
  // A record that runs off the mapped page is not applied in part.
  termios n = before;
  n.c_iflag = 0;
  // Only the last 20 bytes of the page are mapped for the record, so reading the whole record runs
  // past the page end.
  us.poke(UBUF + 4096 - 20, &n, 20);
  EXPECT_EQ(ioctl(TCSETS2, UBUF + 4096 - 20), -EFAULT);
  EXPECT_EQ(std::memcmp(&tty->termios_, &before, sizeof(before)), 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(TtySettings, TermioChangesOnlyTheLowHalvesAndTheFirstControlCharacters) {
  // High bits that the 16-bit termio fields cannot carry; they must still be present after the
  // sets.
  tty->termios_.c_iflag |= 0x12340000;
  // VSTART and VEOF are placed beyond the first 8 control characters, so termio must leave them
  // alone.
  tty->termios_.c_cc[VSTART] = 0x55;
  tty->termios_.c_cc[VEOF] = 0x66;
  std::vector<unsigned char> fill(32, 0xee);
  us.poke(UBUF, fill.data(), fill.size());
  ASSERT_EQ(ioctl(TCGETA), 0);
  termio got = get<termio>();
  EXPECT_EQ(got.c_iflag, 0x500);
  EXPECT_EQ(got.c_lflag, 0xb3b);
  EXPECT_EQ(got.c_cc[VINTR], 0x03);
  // The byte after the copied control characters still holds the 0xee fill.
  EXPECT_EQ(got.c_cc[NCC], 0xee) << "only the first 8 control characters are copied";

  termio in{};
  in.c_iflag = 0;
  in.c_oflag = 0;
  in.c_cflag = static_cast<u16>(0xd | CS8 | CREAD);
  in.c_lflag = 0;
  in.c_line = 0;
  std::memset(in.c_cc, 0x77, sizeof(in.c_cc));
  put(in);
  // The same termio is applied by all three forms in turn; the final state is checked once
  // afterwards.
  for (unsigned cmd : {TCSETA, TCSETAW, TCSETAF}) ASSERT_EQ(ioctl(cmd), 0);
  EXPECT_EQ(tty->termios_.c_iflag, 0x12340000u) << "upper half kept";
  EXPECT_EQ(tty->termios_.c_lflag, 0u);
  EXPECT_EQ(tty->termios_.c_cc[VSWTC], 0x77);
  EXPECT_EQ(tty->termios_.c_cc[VSTART], 0x55) << "characters 8 to 22 unchanged";
  EXPECT_EQ(tty->termios_.c_cc[VEOF], 0x66);
}

TEST_F(TtySettings, LockedMaskFreezesBitsDisciplineAndCharacters) {
  termios lock{};
  lock.c_lflag = ECHO;
  lock.c_cc[VINTR] = 1;
  put(lock);
  // Setting the locked mask is refused without privilege and succeeds with it.
  EXPECT_EQ(ioctl(TIOCSLCKTRMIOS, UBUF, false), -EPERM);
  ASSERT_EQ(ioctl(TIOCSLCKTRMIOS), 0);
  // The buffer is zeroed first, so ECHO read back proves the get wrote the mask.
  std::memset(&lock, 0, sizeof(lock));
  put(lock);
  ASSERT_EQ(ioctl(TIOCGLCKTRMIOS), 0);
  EXPECT_EQ(get<termios>().c_lflag, ECHO);

  termios n = tty->termios_;
  n.c_lflag &= ~(ECHO | ICANON);
  n.c_cc[VINTR] = 0x7;
  n.c_cc[VQUIT] = 0x8;
  put(n);
  ASSERT_EQ(ioctl(TCSETS), 0);
  EXPECT_EQ(tty->termios_.c_lflag & ECHO, ECHO) << "locked bit kept";
  EXPECT_EQ(tty->termios_.c_lflag & ICANON, 0u);
  // The nonzero lock on VINTR keeps its old value 0x03, while the unlocked VQUIT takes the new
  // 0x8.
  EXPECT_EQ(tty->termios_.c_cc[VINTR], 0x03);
  EXPECT_EQ(tty->termios_.c_cc[VQUIT], 0x8);
}

TEST_F(TtySettings, SoftCarrierAndTheLegacyForms) {
  ASSERT_EQ(ioctl(TIOCGSOFTCAR), 0);
  EXPECT_EQ(get<int>(), 0);
  put(1);
  ASSERT_EQ(ioctl(TIOCSSOFTCAR), 0);
  EXPECT_TRUE(tty->termios_.c_cflag & CLOCAL);
  // A driver that cannot change CLOCAL.
  e.ops.set_termios = [](tty_struct *t, termios *) { t->termios_.c_cflag |= CLOCAL; };
  put(0);
  EXPECT_EQ(ioctl(TIOCSSOFTCAR), -EINVAL);

  ASSERT_EQ(ioctl(TIOCGETP), 0);
  sgttyb sg = get<sgttyb>();
  EXPECT_EQ(sg.sg_ospeed, 0xd);
  EXPECT_EQ(sg.sg_erase, 0x7f);
  EXPECT_EQ(sg.sg_flags, SG_ECHO | SG_CRMOD);

  struct row {
    u32 flags;
    u32 iflag, oflag, lflag;
  };
  const row rows[] = {
      {0, ICRNL | IXON, 0, ISIG | ICANON},
      {SG_CBREAK, 0, 0, ISIG},
      {SG_ECHO | SG_CRMOD, ICRNL | IXON, OPOST | ONLCR, ISIG | ICANON | 0xb38},
      {SG_RAW, 0, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.flags);
    // Input speed 1 and output speed 2 are deliberately wrong; erase is 0x08 and kill is 0x15.
    sgttyb in{1, 2, 0x08, 0x15, r.flags};
    put(in);
    ASSERT_EQ(ioctl(TIOCSETP), 0);
    EXPECT_EQ(tty->termios_.c_iflag, r.iflag);
    EXPECT_EQ(tty->termios_.c_oflag, r.oflag);
    EXPECT_EQ(tty->termios_.c_lflag, r.lflag);
    EXPECT_EQ(tty->termios_.c_cc[VERASE], 0x08);
    EXPECT_EQ(tty->termios_.c_ospeed, 9600u) << "the request's speed bytes are ignored";
    // Without ICANON, VMIN is set to 1 and VTIME to 0, so reads return byte by byte.
    if (!(r.lflag & ICANON)) {
      EXPECT_EQ(tty->termios_.c_cc[VMIN], 1);
      EXPECT_EQ(tty->termios_.c_cc[VTIME], 0);
    }
    ASSERT_EQ(ioctl(TIOCGETP), 0);
    EXPECT_EQ(get<sgttyb>().sg_flags, r.flags);
  }

  ltchars lt{1, 2, 3, 4, 5, 6};
  put(lt);
  ASSERT_EQ(ioctl(TIOCSLTC), 0);
  EXPECT_EQ(tty->termios_.c_cc[VSUSP], 1);
  EXPECT_EQ(tty->termios_.c_cc[VREPRINT], 3);
  EXPECT_EQ(tty->termios_.c_cc[VEOL2], 4);
  ASSERT_EQ(ioctl(TIOCGLTC), 0);
  ltchars back = get<ltchars>();
  const unsigned char want[6] = {1, 1, 3, 4, 5, 6};
  // The six bytes are compared raw: byte 1 of the request had 2 but reads back as 1.
  EXPECT_EQ(std::memcmp(&back, want, 6), 0) << "byte 1 is ignored and reads back the suspend character";
}

TEST_F(TtySettings, FlowControlAndFlushThroughTheDiscipline) {
  e.ops.write = [](tty_struct *, const unsigned char *buf, int count) {
    self->log.push_back("drv write " + std::to_string(buf[0]));
    return count;
  };
  log.clear();
  ASSERT_EQ(ioctl(TCXONC, TCOOFF), 0);
  // A second TCOOFF finds output already flow-stopped and does not call the driver again.
  ASSERT_EQ(ioctl(TCXONC, TCOOFF), 0);
  EXPECT_EQ(log, std::vector<std::string>{"drv stop"}) << "stopped once";
  EXPECT_TRUE(tty->stopped && tty->flow_stopped);
  // The stop character goes out even while output is suspended.
  log.clear();
  ASSERT_EQ(ioctl(TCXONC, TCIOFF), 0);
  EXPECT_EQ(log, std::vector<std::string>{"drv write 19"});
  EXPECT_TRUE(tty->stopped);
  log.clear();
  ASSERT_EQ(ioctl(TCXONC, TCOON), 0);
  EXPECT_EQ(log, std::vector<std::string>{"drv start"});
  EXPECT_FALSE(tty->stopped);
  // Stopped by the stop character (not flow-stopped): TCOON leaves it.
  EXPECT_TRUE(e.as_process([&] { stop_tty(tty); }));
  log.clear();
  ASSERT_EQ(ioctl(TCXONC, TCOON), 0);
  EXPECT_TRUE(tty->stopped);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(e.as_process([&] { start_tty(tty); }));
  EXPECT_FALSE(tty->stopped);
  ASSERT_EQ(ioctl(TCXONC, TCION), 0);
  // Zero in VSTART disables the start character.
  tty->termios_.c_cc[VSTART] = 0;
  log.clear();
  ASSERT_EQ(ioctl(TCXONC, TCION), 0);
  EXPECT_TRUE(log.empty()) << "a disabled start character is not sent";
  // 7 is not one of the four TCXONC actions, so the ioctl returns -EINVAL.
  EXPECT_EQ(ioctl(TCXONC, 7), -EINVAL);

  struct row {
    unsigned long sel;
    std::vector<std::string> calls;
    long result;
  };
  const row rows[] = {
      {TCIFLUSH, {"ld flush"}, 0},
      {TCOFLUSH, {"drv flush"}, 0},
      {TCIOFLUSH, {"ld flush", "drv flush"}, 0},
      {5, {}, -EINVAL},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.sel);
    log.clear();
    // Input flushes go to the discipline and output flushes go to the driver; 5 is an unknown
    // selector and makes no call.
    EXPECT_EQ(ioctl(TCFLSH, r.sel), r.result);
    EXPECT_EQ(log, r.calls);
  }
  // An input flush also restarts throttled input.
  set_bit(TTY_THROTTLED, &tty->flags);
  log.clear();
  // tty_perform_flush is called directly, with the throttled bit set beforehand.
  EXPECT_TRUE(e.as_process([&] { EXPECT_EQ(tty_perform_flush(tty, TCIFLUSH), 0); }));
  EXPECT_EQ(log, (std::vector<std::string>{"ld flush", "drv unthrottle"}));
}

TEST_F(TtySettings, ThrottleHelpers) {
  log.clear();
  EXPECT_TRUE(e.as_process([&] {
    // The second throttle adds no driver call, which is why the log holds one throttle before the
    // first unthrottle.
    tty_throttle(tty);
    tty_throttle(tty);
    EXPECT_TRUE(tty_throttled(tty));
    tty_unthrottle(tty);
    EXPECT_FALSE(tty_throttled(tty));
    // The safe forms act only when the discipline announced the change.
    tty->flow_change = 0;
    // Return 1 means no action because flow_change does not announce a throttle; 0 means handled,
    // and a second try makes no further driver call.
    EXPECT_EQ(tty_throttle_safe(tty), 1);
    tty->flow_change = TTY_THROTTLE_SAFE;
    EXPECT_EQ(tty_throttle_safe(tty), 0);
    EXPECT_EQ(tty_throttle_safe(tty), 0) << "already throttled";
    // Unthrottle_safe while a throttle is announced returns 1 and leaves the driver alone.
    EXPECT_EQ(tty_unthrottle_safe(tty), 1);
    tty->flow_change = TTY_UNTHROTTLE_SAFE;
    EXPECT_EQ(tty_unthrottle_safe(tty), 0);
  }));
  EXPECT_EQ(log, (std::vector<std::string>{"drv throttle", "drv unthrottle", "drv throttle", "drv unthrottle"}));
  // With no write_room hook, the write room falls back to 2048.
  EXPECT_EQ(tty_write_room(tty), 2048) << "a driver without write_room";
  EXPECT_EQ(tty_chars_in_buffer(tty), 0);
}

}  // namespace
