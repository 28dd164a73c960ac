// The kernel log buffer: record layout and padding, the wrap marker,
// eviction with the clear position, truncation, a seeded property run
// against a model of what must survive, the continuation buffer, the level
// markers and the boot-time size.
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "kernel/printk/log_fixture.h"
#include "mm/mm_machine.h"

namespace {

using namespace varnu;
using namespace logtest;

u32 store(const std::string &text, const std::string &dict = "", int level = 6, u8 flags = LOG_NEWLINE,
          u64 ts = 1, int facility = 0) {
  unsigned long f;
  spin_lock_irqsave(&logbuf_lock, f);
  u32 r = log_store(facility, level, flags, ts, dict.data(), static_cast<u16>(dict.size()), text.data(),
                    static_cast<u16>(text.size()));
  spin_unlock_irqrestore(&logbuf_lock, f);
  return r;
}

size_t output(const std::string &text, u8 flags, int level = 6) {
  unsigned long f;
  spin_lock_irqsave(&logbuf_lock, f);
  size_t r = log_output(0, level, flags, nullptr, 0, text.data(), text.size());
  spin_unlock_irqrestore(&logbuf_lock, f);
  return r;
}

class LogBuf : public LogTest {};

struct layout_case {
  const char *what;
  std::string text;
  std::string dict;
  int level;
  u8 flags;
  u16 want_len;
  int want_level;
  int want_flags;
};

TEST_F(LogBuf, RecordLayout) {
  const layout_case cases[] = {
      {"empty text", "", "", 6, LOG_NEWLINE, 16, 6, LOG_NEWLINE},
      {"one byte pads to 24", "a", "", 3, 0, 24, 3, 0},
      {"eight bytes need no padding", "abcdefgh", "", 0, LOG_PREFIX, 24, 0, LOG_PREFIX},
      {"seven bytes pad one", "abcdefg", "", 7, LOG_CONT, 24, 7, LOG_CONT},
      {"dictionary after the text", "text", std::string("A=1\0B=22", 8), 4, LOG_PREFIX | LOG_NEWLINE, 32, 4,
       LOG_PREFIX | LOG_NEWLINE},
      {"level and flags are masked", "x", "", 9, 0xff, 24, 1, 0x1f},
  };
  u32 idx = 0;
  for (const layout_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store(c.text, c.dict, c.level, c.flags, 12345), c.text.size());
    const log_record *m = reinterpret_cast<const log_record *>(log_buf + idx);
    EXPECT_EQ(m->len, c.want_len);
    EXPECT_EQ(m->text_len, c.text.size());
    EXPECT_EQ(m->dict_len, c.dict.size());
    EXPECT_EQ(m->level(), c.want_level);
    EXPECT_EQ(m->flags(), c.want_flags);
    EXPECT_EQ(m->ts_nsec, 12345u);
    EXPECT_EQ(std::string(log_text(m), m->text_len), c.text);
    EXPECT_EQ(std::string(log_dict(m), m->dict_len), c.dict);
    // The raw bytes as the board simulator reads them.
    u16 raw_len;
    memcpy(&raw_len, log_buf + idx + 8, 2);
    EXPECT_EQ(raw_len, c.want_len);
    idx += c.want_len;
  }
  EXPECT_EQ(log_next_idx, idx);
  EXPECT_EQ(log_next_seq, std::size(cases));
  EXPECT_EQ(records().size(), std::size(cases));
}

TEST_F(LogBuf, TimestampFromTheClockWhenZero) {
  host::set_time(777000111);
  store("a", "", 6, 0, 0);
  store("b", "", 6, 0, 5);
  std::vector<record> r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ts, 777000111u);
  EXPECT_EQ(r[1].ts, 5u);
}

TEST_F(LogBuf, WrapMarkerAndReadersSkipIt) {
  alignas(8) static char small[256];
  reset_log(small, sizeof small);
  // Five records of 48 bytes fill 240 bytes; the sixth cannot fit before
  // the end (240 + 48 + 16 > 256).
  for (int i = 0; i < 5; i++) store(std::string(30, char('a' + i)));
  EXPECT_EQ(log_next_idx, 240u);
  store(std::string(30, 'f'));
  // A zeroed header where it did not fit; the record went to offset 0,
  // replacing the oldest ones that were there.
  log_record marker;
  memcpy(&marker, small + 240, sizeof marker);
  EXPECT_EQ(marker.len, 0);
  EXPECT_EQ(marker.text_len, 0);
  EXPECT_EQ(marker.ts_nsec, 0u);
  EXPECT_EQ(log_next_idx, 48u);
  EXPECT_EQ(log_next_seq, 6u);
  std::vector<std::string> t = texts();
  ASSERT_EQ(t.size(), 4u);  // two dropped: room for the record and a later marker
  EXPECT_EQ(t.front(), std::string(30, 'c'));
  EXPECT_EQ(t.back(), std::string(30, 'f'));
  EXPECT_EQ(log_first_seq, 2u);
  // The next-record step over the marker.
  u32 idx = 192;
  EXPECT_EQ(log_next(idx), 240u);
  EXPECT_EQ(log_next(240), 48u);
  EXPECT_EQ(log_from_idx(240), reinterpret_cast<log_record *>(small));
}

TEST_F(LogBuf, EvictionMovesTheClearPosition) {
  alignas(8) static char small[512];
  reset_log(small, sizeof small);
  for (int i = 0; i < 8; i++) store(std::string(40, char('0' + i)));  // 56 bytes each
  EXPECT_EQ(log_first_seq, 0u);
  clear_seq = 2;
  clear_idx = 2 * 56;
  // Each new record drops the oldest ones one by one until it fits; the
  // clear position moves with them once they reach it.
  store(std::string(40, 'x'));
  EXPECT_EQ(log_first_seq, 2u);
  EXPECT_EQ(clear_seq, 2u);
  EXPECT_EQ(clear_idx, 2u * 56);
  store(std::string(40, 'y'));
  EXPECT_EQ(log_first_seq, 3u);
  EXPECT_EQ(clear_seq, 3u);
  EXPECT_EQ(clear_idx, log_first_idx);
  store(std::string(40, 'z'));
  EXPECT_EQ(log_first_seq, 4u);
  EXPECT_EQ(clear_seq, 4u);
  std::vector<record> r = records();
  ASSERT_FALSE(r.empty());
  for (size_t i = 0; i < r.size(); i++) EXPECT_EQ(r[i].seq, log_first_seq + i);
  EXPECT_EQ(r.back().text, std::string(40, 'z'));
}

TEST_F(LogBuf, Truncation) {
  // Too long for the emptied buffer: a quarter of it is kept and marked,
  // without the dictionary.
  std::string big(20000, 'q');
  EXPECT_EQ(store(big, "K=V"), 4096u + 11);
  std::vector<record> r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, std::string(4096, 'q') + "<truncated>");
  EXPECT_EQ(r[0].dict, "");

  alignas(8) static char small[256];
  reset_log(small, sizeof small);
  EXPECT_EQ(store(std::string(300, 'w')), 64u + 11);
  EXPECT_EQ(texts(), std::vector<std::string>{std::string(64, 'w') + "<truncated>"});

  // A buffer too small even for the cut record stores nothing.
  alignas(8) static char tiny[32];
  reset_log(tiny, sizeof tiny);
  EXPECT_EQ(store("0123456789"), 0u);
  EXPECT_EQ(log_next_seq, 0u);
}

// Seeded stores of random sizes: every record present reads back as it
// was stored, records never overlap or cross the end, sequence numbers are
// continuous and the newest record is always there.
TEST_F(LogBuf, PropertyRandomStores) {
  alignas(8) static char buf[2048];
  for (u32 len : {256u, 1024u, 2048u}) {
    SCOPED_TRACE(len);
    reset_log(buf, len);
    std::mt19937 rng(0x51ab + len);
    std::map<u64, std::pair<std::string, std::string>> stored;
    for (int i = 0; i < 3000; i++) {
      std::string text(rng() % (len / 5), 'a' + rng() % 26);
      for (char &c : text) c = static_cast<char>('a' + rng() % 26);
      std::string dict(rng() % 3 == 0 ? rng() % 24 : 0, 'k');
      u64 seq = log_next_seq;
      ASSERT_EQ(store(text, dict), text.size());
      stored[seq] = {text, dict};
      std::vector<record> r = records();
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(r.back().seq, seq);
      for (const record &x : r) {
        EXPECT_EQ(x.text, stored[x.seq].first);
        EXPECT_EQ(x.dict, stored[x.seq].second);
      }
    }
  }
}

// --- Continuation --------------------------------------------------------------------

struct cont_step {
  int task;  // 0 or 1
  const char *text;
  u8 flags;
};
struct cont_case {
  const char *what;
  bool ext_console;
  std::vector<cont_step> steps;
  std::vector<std::string> want;  // records stored by the end
  size_t buffered;                // left in the continuation buffer
};

TEST_F(LogBuf, ContinuationCases) {
  const cont_case cases[] = {
      {"pieces of one task join", false,
       {{0, "ab", 0}, {0, "cd", LOG_CONT}, {0, "ef", LOG_CONT | LOG_NEWLINE}}, {"abcdef"}, 0},
      {"a new message flushes the buffered one", false, {{0, "ab", 0}, {0, "cd", LOG_NEWLINE}}, {"ab", "cd"}, 0},
      {"another task's piece flushes the first task's line", false,
       {{0, "first", 0}, {1, "second", LOG_CONT}}, {"first"}, 6},
      {"another task's empty continuation only flushes", false, {{0, "x", 0}, {1, "", LOG_CONT}}, {"x"}, 0},
      {"the owner's empty continuation joins nothing", false, {{0, "x", 0}, {0, "", LOG_CONT}}, {}, 1},
      {"with an extended console pieces are never joined", true,
       {{0, "ab", 0}, {0, "cd", LOG_CONT}, {0, "ef", LOG_CONT | LOG_NEWLINE}}, {"ab", "cd", "ef"}, 0},
  };
  task_struct *saved = current_thread_info()->task;
  for (const cont_case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_log();
    nr_ext_console_drivers = c.ext_console ? 1 : 0;
    for (const cont_step &s : c.steps) {
      current_thread_info()->task = reinterpret_cast<task_struct *>(0x1000 + 0x100 * s.task);
      output(s.text, s.flags);
    }
    EXPECT_EQ(texts(), c.want);
    EXPECT_EQ(cont.len, c.buffered);
    nr_ext_console_drivers = 0;
  }
  current_thread_info()->task = saved;
}

TEST_F(LogBuf, ContinuationKeepsFirstPieceAttributes) {
  host::set_time(1000);
  output("warn:", LOG_PREFIX, 4);
  host::set_time(2000);
  output(" more", LOG_CONT | LOG_NEWLINE, 7);
  std::vector<record> r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "warn: more");
  EXPECT_EQ(r[0].level, 4);
  EXPECT_EQ(r[0].ts, 1000u);  // the first piece's time
  EXPECT_EQ(r[0].flags, LOG_PREFIX | LOG_NEWLINE);
}

TEST_F(LogBuf, ContinuationFlushesAtItsSizeLimit) {
  // 793 bytes stay buffered; the 794th flushes.
  output(std::string(792, 'a'), 0);
  output("b", LOG_CONT);
  EXPECT_EQ(cont.len, 793u);
  EXPECT_EQ(log_next_seq, 0u);
  output("c", LOG_CONT);
  EXPECT_EQ(cont.len, 0u);
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_EQ(texts()[0].size(), 794u);
  // A piece that would overflow the 992-byte buffer flushes it and is
  // stored on its own.
  reset_log();
  output(std::string(700, 'x'), 0);
  output(std::string(300, 'y'), LOG_CONT | LOG_NEWLINE);
  EXPECT_EQ(texts(), (std::vector<std::string>{std::string(700, 'x'), std::string(300, 'y')}));
}

// --- Level markers through vprintk_emit ----------------------------------------------------------

struct marker_case {
  const char *what;
  int facility;
  int level;  // as the caller gives it
  std::string text;
  bool dict;
  int want_level;
  std::string want_text;
  int want_flags;
};

TEST_F(LogBuf, LevelMarkers) {
  const marker_case cases[] = {
      {"level 3 marker", 0, -1, "\0013hello\n", false, 3, "hello", LOG_NEWLINE | LOG_PREFIX},
      {"facility 1 keeps the bytes", 1, -1, "\0013hello\n", false, 4, "\0013hello", LOG_NEWLINE},
      {"first marker wins", 0, -1, "\0012\0015x\n", false, 2, "x", LOG_NEWLINE | LOG_PREFIX},
      {"caller's level wins", 0, 6, "\0013x\n", false, 6, "x", LOG_NEWLINE | LOG_PREFIX},
      {"d is the default level", 0, -1, "\001dx\n", false, 4, "x", LOG_NEWLINE | LOG_PREFIX},
      {"no marker", 0, -1, "plain\n", false, 4, "plain", LOG_NEWLINE},
      {"continuation then level", 0, -1, "\001c\0013y\n", false, 3, "y", LOG_NEWLINE | LOG_PREFIX | LOG_CONT},
      {"not a marker", 0, -1, "\0019x\n", false, 4, "\0019x", LOG_NEWLINE},
      {"a lone byte 1", 0, -1, "\001", true, 4, "\001", LOG_NEWLINE | LOG_PREFIX},
      {"a dictionary ends the line", 0, -1, "k", true, 4, "k", LOG_NEWLINE | LOG_PREFIX},
      {"inner newlines stay", 0, -1, "\0016a\nb\n", false, 6, "a\nb", LOG_NEWLINE | LOG_PREFIX},
  };
  for (const marker_case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_log();
    std::string text = c.text;
    if (c.dict) {
      printk_emit(c.facility, c.level, "K=V", 3, "%s", text.c_str());
    } else {
      printk_emit(c.facility, c.level, nullptr, 0, "%s", text.c_str());
    }
    std::vector<record> r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].level, c.want_level);
    EXPECT_EQ(r[0].text, c.want_text);
    EXPECT_EQ(r[0].flags, c.want_flags);
    EXPECT_EQ(r[0].facility, c.facility);
  }
  // The default message level is the second console setting.
  reset_log();
  default_message_loglevel = 5;
  printk("no level\n");
  EXPECT_EQ(records().at(0).level, 5);
}

TEST_F(LogBuf, MessagesKeepAtMost991Characters) {
  std::string long_text(2000, 'm');
  EXPECT_EQ(printk_emit(0, 6, nullptr, 0, "%s\n", long_text.c_str()), 991);
  // The newline was cut off with the rest: the line went through the
  // continuation buffer, which stored it at once (over its flush limit).
  printk_emit(0, 6, nullptr, 0, "next\n");
  std::vector<std::string> t = texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], std::string(991, 'm'));
}

// --- Boot-time size -------------------------------------------------------------------------------

struct size_case {
  const char *option;
  u32 want_len;  // 0: the static buffer stays
};

// A boot-memory node of 256 frames (1 MiB) over the page arena, its bitmap
// in a frame of its own, every frame free: the bigger buffer comes from
// the boot bitmap allocator as at boot.
struct boot_node {
  static constexpr unsigned kOrder = 8;
  char *ram = static_cast<char *>(host::arena_alloc_frames(kOrder));
  char *bitmap = static_cast<char *>(host::arena_alloc_frames(0));
  unsigned long first = __pa(ram) >> PAGE_SHIFT;
  boot_node() {
    mmtest::reset_mm_state();
    init_bootmem_node(NODE_DATA(0), __pa(bitmap) >> PAGE_SHIFT, first, first + (1u << kOrder));
    free_bootmem(__pa(ram), PAGE_SIZE << kOrder);
  }
  ~boot_node() {
    mmtest::reset_mm_state();
    host::arena_free_frames(ram, kOrder);
    host::arena_free_frames(bitmap, 0);
  }
  bool frame_reserved(unsigned long i) const {
    return test_bit(i, static_cast<unsigned long *>(bootmem_node_data[0].node_bootmem_map));
  }
};

TEST_F(LogBuf, LogBufLenOption) {
  const size_case cases[] = {
      {"100K", 131072}, {"8K", 0}, {"16K", 0}, {"0", 0}, {"17000", 32768}, {"1M", 1048576}, {"2m", 0},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.option);
    reset_log();
    boot_node node;
    printk("\0016before the switch\n");
    u32 next_before = log_next_idx;
    std::string opt = c.option;
    log_buf_len_setup(opt.data());
    host::printk_clear();
    setup_log_buf(0);
    if (!c.want_len) {
      // "2m" asks for more than the node holds: it stays and says so.
      if (std::string(c.option) == "2m") {
        EXPECT_TRUE(host::printk_contains("log_buf_len: 2097152 bytes not available"));
      } else {
        EXPECT_TRUE(host::printk_log().empty());
      }
      EXPECT_FALSE(node.frame_reserved(0));  // nothing taken
      EXPECT_EQ(log_buf, __log_buf);
      EXPECT_EQ(log_buf_len, __LOG_BUF_LEN);
      continue;
    }
    // The buffer lies in the node, and its frames are now reserved there.
    ASSERT_GE(log_buf, node.ram);
    ASSERT_LE(log_buf + c.want_len, node.ram + (PAGE_SIZE << boot_node::kOrder));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(log_buf) % 8, 0u);
    unsigned long f0 = (log_buf - node.ram) / PAGE_SIZE;
    for (unsigned long f = f0; f < f0 + c.want_len / PAGE_SIZE; f++) EXPECT_TRUE(node.frame_reserved(f)) << f;
    EXPECT_EQ(log_buf_len, c.want_len);
    EXPECT_TRUE(host::printk_contains("log_buf_len: " + std::to_string(c.want_len) + " bytes\n"));
    u32 free = 16384 - next_before;
    EXPECT_TRUE(host::printk_contains("early log buf free: " + std::to_string(free) + "(" +
                                      std::to_string(free * 100 / 16384) + "%)\n"));
    // The records stored before the switch are still there.
    std::vector<std::string> t = texts();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], "before the switch");
    // Once switched, nothing changes any more.
    char *switched = log_buf;
    std::string again = "1M";
    log_buf_len_setup(again.data());
    setup_log_buf(0);
    EXPECT_EQ(log_buf_len, c.want_len);
    EXPECT_EQ(log_buf, switched);
    reset_log();  // off the node's memory before it goes
  }
  // Two CPUs: no extra room is requested without the option.
  reset_log();
  {
    boot_node node;
    setup_log_buf(0);
    EXPECT_EQ(log_buf, __log_buf);
    EXPECT_FALSE(node.frame_reserved(0));
  }
  // The early call takes the panicking allocation: a size that fits works
  // the same way, one that does not stops the boot.
  {
    reset_log();
    boot_node node;
    std::string opt = "64k";
    log_buf_len_setup(opt.data());
    setup_log_buf(1);
    EXPECT_EQ(log_buf_len, 65536u);
    EXPECT_NE(log_buf, __log_buf);
    reset_log();
  }
  {
    reset_log();
    boot_node node;
    std::string opt = "4M";
    log_buf_len_setup(opt.data());
    EXPECT_TRUE(host::catch_panic([] { setup_log_buf(1); }).has_value());
    EXPECT_EQ(log_buf, __log_buf);
    reset_log();
  }
}

}  // namespace
