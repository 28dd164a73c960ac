// A fresh kernel log for each test: the ring (optionally a small one the
// test supplies), its positions, the continuation buffer, the consoles and
// the settings the tests change, restored afterwards.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/standins.h"

#include <varnu/console.h>
#include <varnu/printk.h>

#include "../../../kernel/printk/internal.h"
#include "../../../kernel/service_placeholders.h"

namespace logtest {

using namespace varnu;

// Empties the log and points it at buf (len bytes, 8-aligned), or at the
// static buffer.
inline void reset_log(char *buf = nullptr, u32 len = 0) {
  log_buf = buf ? buf : __log_buf;
  log_buf_len = buf ? len : __LOG_BUF_LEN;
  memset(log_buf, 0x5a, log_buf_len);  // stale bytes must never be read
  log_first_seq = log_next_seq = clear_seq = syslog_seq = console_seq = 0;
  log_first_idx = log_next_idx = clear_idx = syslog_idx = console_idx = 0;
  syslog_partial = 0;
  cont.len = 0;
  new_log_buf_len = 0;
}

inline void reset_consoles() {
  console_drivers = nullptr;
  exclusive_console = nullptr;
  nr_ext_console_drivers = 0;
  console_suspended = 0;
  console_locked = 0;
  memset(console_cmdline, 0, sizeof(console_cmdline));
  selected_console = -1;
  preferred_console = -1;
  console_set_on_cmdline = false;
}

// One record as a reader sees it.
struct record {
  u32 idx;  // where the record lies
  u64 seq;
  int facility;
  int level;
  int flags;
  std::string text;
  std::string dict;
  u64 ts;
};

// Walks the ring from the oldest record, checking the layout as it goes.
inline std::vector<record> records() {
  std::vector<record> out;
  u32 idx = log_first_idx;
  for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
    const log_record *m = log_from_idx(idx);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u);
    EXPECT_EQ(m->len % 8, 0u);
    EXPECT_GE(m->len, sizeof(log_record) + m->text_len + m->dict_len);
    EXPECT_LT(m->len, sizeof(log_record) + m->text_len + m->dict_len + 8);
    EXPECT_LE(reinterpret_cast<const char *>(m) + m->len, log_buf + log_buf_len);
    // The padding is zero.
    for (u32 i = sizeof(log_record) + m->text_len + m->dict_len; i < m->len; i++)
      EXPECT_EQ(reinterpret_cast<const char *>(m)[i], 0);
    out.push_back({static_cast<u32>(reinterpret_cast<const char *>(m) - log_buf), seq, m->facility, m->level(), m->flags(), std::string(log_text(m), m->text_len),
                   std::string(log_dict(m), m->dict_len), m->ts_nsec});
    idx = log_next(idx);
  }
  EXPECT_EQ(idx, log_next_idx);
  // Live records never overlap.
  for (size_t i = 0; i < out.size(); i++)
    for (size_t j = i + 1; j < out.size(); j++) {
      const log_record *a = reinterpret_cast<const log_record *>(log_buf + out[i].idx);
      const log_record *b = reinterpret_cast<const log_record *>(log_buf + out[j].idx);
      EXPECT_TRUE(out[i].idx + a->len <= out[j].idx || out[j].idx + b->len <= out[i].idx)
          << "records " << out[i].seq << " and " << out[j].seq << " overlap";
    }
  return out;
}

inline std::vector<std::string> texts() {
  std::vector<std::string> t;
  for (const record &r : records()) t.push_back(r.text);
  return t;
}

// A console that keeps what it is given.
struct capture_console {
  console con = {};
  std::string out;
  static void write(console *c, const char *text, unsigned len) {
    reinterpret_cast<capture_console *>(c->data)->out.append(text, len);
  }
  explicit capture_console(const char *name, int index = -1, u16 flags = 0) {
    strncpy(con.name, name, sizeof(con.name) - 1);
    con.write = write;
    con.index = static_cast<s16>(index);
    con.flags = flags;
    con.data = this;
  }
};

// Saves and restores the settings and hooks a test may change.
class LogTest : public ::testing::Test {
 protected:
  int saved_levels[4];
  void SetUp() override {
    memcpy(saved_levels, console_printk, sizeof(saved_levels));
    reset_log();
    reset_consoles();
    service_placeholders = {};
    ignore_loglevel = false;
    printk_time = true;
    host::printk_clear();
  }
  void TearDown() override {
    memcpy(console_printk, saved_levels, sizeof(saved_levels));
    reset_log();
    reset_consoles();
    service_placeholders = {};
    ignore_loglevel = false;
    printk_time = true;
  }
};

}  // namespace logtest
