// Flip buffers: the buffer sizes a long flagged insertion makes, the
// 64 KiB limit, the doubled room of a "normal" tail, flushing, the limit's
// minimum, and delivery to the discipline: flag bytes with the
// characters, a discipline that takes nothing is offered the same bytes
// again on the next run.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "drivers/tty/tty_env.h"

namespace {

using namespace varnu;
using varnu::test::MS;
using varnu::test::tty_env;

// The sizes of the buffers after the head.
std::vector<int> chain(tty_port *port) {
  std::vector<int> sizes;
  for (tty_buffer *b = port->buf.head->next; b; b = b->next) sizes.push_back(b->size);
  return sizes;
}

std::string bytes(size_t n, char from = 'a') {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(from + i % 26);
  return s;
}

TEST(FlipBuffer, FlaggedInsertionSizesAndTheMemoryLimit) {
  tty_env e;
  tty_port *port = &e.ports[0];
  std::string in = bytes(5000);
  std::string flags(5000, 1);
  EXPECT_EQ(tty_insert_flip_string_flags(port, reinterpret_cast<const unsigned char *>(in.data()), flags.data(),
                                         in.size()),
            5000);
  EXPECT_EQ(chain(port), (std::vector<int>{1792, 1792, 1536}));
  EXPECT_EQ(atomic_read(&port->buf.mem_used), 5120);
  EXPECT_EQ(tty_buffer_space_avail(port), 65536 - 5120);

  // Past 65536 no new buffer is made: 37 steps of 1792 fit, then nothing.
  std::string more = bytes(70000);
  std::string more_flags(70000, 2);
  tty_buffer_free_all(port);
  EXPECT_EQ(tty_insert_flip_string_flags(port, reinterpret_cast<const unsigned char *>(more.data()),
                                         more_flags.data(), more.size()),
            37 * 1792);
  EXPECT_EQ(atomic_read(&port->buf.mem_used), 37 * 1792);
  EXPECT_EQ(tty_buffer_space_avail(port), 0);
  EXPECT_EQ(tty_buffer_request_room(port, 1), 0);

  EXPECT_EQ(tty_buffer_set_limit(port, 255), -EINVAL);
  EXPECT_EQ(tty_buffer_set_limit(port, 256), 0);
  EXPECT_EQ(port->buf.mem_limit, 256);
}

TEST(FlipBuffer, ANormalTailHoldsTwiceItsSizeAndAFlagNeedsANewBuffer) {
  tty_env e;
  tty_port *port = &e.ports[0];
  std::string in = bytes(512);
  EXPECT_EQ(tty_insert_flip_string_fixed_flag(port, reinterpret_cast<const unsigned char *>(in.data()), TTY_NORMAL, 100),
            100);
  EXPECT_EQ(tty_insert_flip_string_fixed_flag(port, reinterpret_cast<const unsigned char *>(in.data() + 100),
                                              TTY_NORMAL, 412),
            412);
  EXPECT_EQ(chain(port), (std::vector<int>{256}));
  EXPECT_EQ(port->buf.tail->used, 512);
  EXPECT_EQ(tty_insert_flip_string_fixed_flag(port, reinterpret_cast<const unsigned char *>(in.data()), TTY_NORMAL, 1),
            1);
  EXPECT_EQ(chain(port), (std::vector<int>{256, 256}));
  // A flagged character cannot go into a normal tail.
  unsigned char c = 'x';
  EXPECT_EQ(tty_insert_flip_string_fixed_flag(port, &c, 3, 1), 1);
  EXPECT_EQ(chain(port), (std::vector<int>{256, 256, 256}));
  EXPECT_EQ(port->buf.tail->flags & TTYB_NORMAL, 0);
  unsigned char *p = nullptr;
  EXPECT_EQ(tty_prepare_flip_string(port, &p, 10), 10);
  EXPECT_EQ(chain(port).size(), 3u) << "room for characters in a flagged tail";
  EXPECT_EQ(flag_buf_ptr(port->buf.tail, 1)[0], TTY_NORMAL);
}

TEST(FlipBuffer, DeliveryFlushAndADisciplineThatTakesNothing) {
  tty_env e;
  tty_struct *tty = e.init_dev(0);
  ASSERT_FALSE(IS_ERR(tty));
  tty_port *port = &e.ports[0];
  auto &c = e.calls[N_TTY];

  std::string in = "hello";
  const char flags[] = {0, 0, 4, 0, 0};
  tty_insert_flip_string_flags(port, reinterpret_cast<const unsigned char *>(in.data()), flags, 5);
  unsigned char x = '!';
  tty_insert_flip_string_fixed_flag(port, &x, TTY_NORMAL, 1);
  c.take = 0;
  tty_flip_buffer_push(port);
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(c.receive_calls, 1);
  EXPECT_EQ(c.received, "");
  c.take = -1;
  tty_buffer_restart_work(port);
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(c.received, "hello!") << "the same bytes again";
  EXPECT_EQ(c.flag_bytes, (std::vector<int>{0, 0, 4, 0, 0, 0})) << "a flagged tail takes the normal one too";
  EXPECT_EQ(chain(port), (std::vector<int>{})) << "the delivered tail stays the head";

  // A normal buffer hands over no flag bytes.
  tty_buffer_free_all(port);
  tty_insert_flip_string_fixed_flag(port, reinterpret_cast<const unsigned char *>("?-"), TTY_NORMAL, 2);
  tty_flip_buffer_push(port);
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(c.received, "hello!?-");
  EXPECT_EQ(c.flag_bytes, (std::vector<int>{0, 0, 4, 0, 0, 0, -1, -1}));
  c.received = "hello!";

  // Flushed input is never delivered; only the last buffer stays counted.
  std::string big = bytes(3000);
  std::string bflags(3000, 0);
  int flushes = c.flushes;
  EXPECT_TRUE(e.w.in_task([&] {
    tty_insert_flip_string_flags(port, reinterpret_cast<const unsigned char *>(big.data()), bflags.data(), 3000);
    tty_flip_buffer_push(port);  // the work runs only after the flush
    tty_buffer_flush(tty, tty->ldisc);
  }));
  EXPECT_EQ(c.flushes, flushes + 1);
  EXPECT_EQ(atomic_read(&port->buf.mem_used), port->buf.head->size);
  EXPECT_EQ(port->buf.head, port->buf.tail);
  int calls = c.receive_calls;
  tty_flip_buffer_push(port);
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(c.receive_calls, calls);
  EXPECT_EQ(c.received, "hello!");

  // Held off while someone has the buffer exclusively; released, the
  // pending input goes out.
  EXPECT_TRUE(e.w.in_task([&] { tty_buffer_lock_exclusive(port); }));
  tty_insert_flip_string_fixed_flag(port, reinterpret_cast<const unsigned char *>("ab"), TTY_NORMAL, 2);
  tty_flip_buffer_push(port);
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(c.received, "hello!");
  EXPECT_TRUE(e.w.in_task([&] { tty_buffer_unlock_exclusive(port); }));
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(c.received, "hello!ab");
  e.release(tty);
}

}  // namespace
