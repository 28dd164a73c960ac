// Sequential text files on the host: records larger than the buffer are
// regenerated in a doubled buffer, small reads take a record bit by bit
// without asking the producer again, seeks and reads at new positions
// agree with a plain concatenation of the records, skipped records and
// errors, single-record files, and the printing helpers.
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "host/user_memory.h"

#include "host/stat_undefs.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/seq_file.h>

namespace {

using namespace varnu;

// A producer of numbered records; show() of record i prints texts[i],
// returns 1 (skip) for indexes in `skip`, and `fail` for index fail_at.
struct producer {
  std::vector<std::string> texts;
  std::map<long long, int> shows;
  std::vector<long long> skip;
  long long fail_at = -1;
  int fail = -EIO;
  int starts = 0, stops = 0;
};
producer *prod;

void *p_start(seq_file *, loff_t *pos) {
  prod->starts++;
  return *pos < static_cast<loff_t>(prod->texts.size()) ? reinterpret_cast<void *>(*pos + 16) : nullptr;
}
void *p_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return *pos < static_cast<loff_t>(prod->texts.size()) ? reinterpret_cast<void *>(*pos + 16) : nullptr;
}
void p_stop(seq_file *, void *) { prod->stops++; }
int p_show(seq_file *m, void *v) {
  long long i = reinterpret_cast<uintptr_t>(v) - 16;
  prod->shows[i]++;
  if (i == prod->fail_at) return prod->fail;
  seq_write(m, prod->texts[i].data(), prod->texts[i].size());
  for (long long s : prod->skip)
    if (s == i) return 1;
  return 0;
}
const seq_operations p_ops = {p_start, p_stop, p_next, p_show};

constexpr u32 UBUF = 0x100000;
constexpr u32 ULEN = 0x10000;

class SeqFile : public testing::Test {
 protected:
  void SetUp() override {
    prod = &p_;
    us_.map(UBUF, ULEN);
    scope_ = new host::user_thread_scope(us_);
    ASSERT_EQ(seq_open(&f_, &p_ops), 0);
    m_ = static_cast<seq_file *>(f_.private_data);
    EXPECT_EQ(m_->file, &f_);
  }
  void TearDown() override {
    seq_release(nullptr, &f_);
    delete scope_;
  }
  // One read of up to n bytes at the file position: the text, or
  // "error N".
  std::string rd(size_t n) {
    ssize_t r = seq_read(&f_, reinterpret_cast<char *>(UBUF), n, &f_.f_pos);
    if (r < 0) return "error " + std::to_string(r);
    std::string s(r, '\0');
    us_.peek(UBUF, s.data(), r);
    return s;
  }
  std::string rd_all(size_t chunk) {
    std::string all, s;
    while (!(s = rd(chunk)).empty()) {
      if (s.rfind("error", 0) == 0) return s;
      all += s;
    }
    return all;
  }
  std::string expected(size_t from = 0) {
    std::string all;
    for (size_t i = 0; i < p_.texts.size(); i++) {
      bool skipped = false;
      for (long long s : p_.skip) skipped |= s == static_cast<long long>(i);
      if (!skipped) all += p_.texts[i];
    }
    return all.substr(from);
  }

  producer p_;
  host::user_space us_;
  host::user_thread_scope *scope_ = nullptr;
  file f_{};
  seq_file *m_ = nullptr;
};

TEST_F(SeqFile, RecordsThatDoNotFitAreRegeneratedInADoubledBuffer) {
  struct {
    size_t len;
    size_t size_after;
    int shows;
  } cases[] = {{4095, 4096, 1}, {4096, 8192, 2}, {8191, 8192, 2}, {9000, 16384, 3}};
  for (auto c : cases) {
    SCOPED_TRACE(c.len);
    seq_release(nullptr, &f_);
    f_ = file{};
    ASSERT_EQ(seq_open(&f_, &p_ops), 0);
    m_ = static_cast<seq_file *>(f_.private_data);
    p_ = producer{};
    p_.texts = {std::string(c.len, 'r')};
    EXPECT_EQ(rd(ULEN), p_.texts[0]);
    EXPECT_EQ(m_->size, c.size_after);
    EXPECT_EQ(p_.shows[0], c.shows);
    EXPECT_EQ(p_.starts, p_.stops);
  }
}

TEST_F(SeqFile, SmallReadsTakeARecordBitByBitWithOneShow) {
  p_.texts = {std::string(100, 'a'), std::string(10, 'b'), std::string(50, 'c')};
  EXPECT_EQ(rd_all(30), expected());
  EXPECT_EQ(p_.shows[0], 1);
  EXPECT_EQ(p_.shows[2], 1);
  EXPECT_EQ(p_.starts, p_.stops);
  // At the end, reads return 0; at position 0 the first record comes again.
  EXPECT_EQ(rd(30), "");
  f_.f_pos = 0;
  EXPECT_EQ(rd(1000), expected());
}

TEST_F(SeqFile, ReadsAndSeeksAtAnyPositionAgreeWithTheConcatenation) {
  p_.texts = {"zero\n", "one\n", "skipped\n", "three\n", std::string(5000, 'L') + "\n", "five\n"};
  p_.skip = {2};
  std::string all = expected();
  for (size_t pos : {size_t(0), size_t(3), size_t(9), size_t(10), size_t(15), size_t(2000), all.size() - 3}) {
    SCOPED_TRACE(pos);
    EXPECT_EQ(seq_lseek(&f_, pos, 0), static_cast<loff_t>(pos));
    EXPECT_EQ(rd_all(7), all.substr(pos));
    // A read at an unexpected position repositions by itself.
    f_.f_pos = pos;
    EXPECT_EQ(rd_all(4096), all.substr(pos));
  }
  // Relative seeks; past the end reads nothing.
  EXPECT_EQ(seq_lseek(&f_, 4, 0), 4);
  EXPECT_EQ(seq_lseek(&f_, 2, 1), 6);
  EXPECT_EQ(rd(3), all.substr(6, 3));
  EXPECT_EQ(seq_lseek(&f_, all.size() + 100, 0), static_cast<loff_t>(all.size() + 100));
  EXPECT_EQ(rd(10), "");
}

TEST_F(SeqFile, BadSeeksAreRefusedAndFailedOnesRewindToTheStart) {
  p_.texts = {"aaaa", "bbbb", "cccc"};
  EXPECT_EQ(seq_lseek(&f_, 5, 0), 5);
  EXPECT_EQ(seq_lseek(&f_, 0, 2), -EINVAL);
  EXPECT_EQ(seq_lseek(&f_, -1, 0), -EINVAL);
  EXPECT_EQ(seq_lseek(&f_, -10, 1), -EINVAL);
  EXPECT_EQ(f_.f_pos, 5);
  EXPECT_EQ(rd(3), "bbb");

  p_.fail_at = 1;
  EXPECT_EQ(seq_lseek(&f_, 6, 0), -EIO);
  EXPECT_EQ(f_.f_pos, 0);
  EXPECT_EQ(m_->read_pos, 0);
  // An error with nothing copied is the read's result; bytes copied first win.
  EXPECT_EQ(rd(100), "aaaa");
  EXPECT_EQ(rd(100), "error -5");
  EXPECT_EQ(p_.starts, p_.stops);
}

TEST_F(SeqFile, SingleOpenHasOneRecord) {
  seq_release(nullptr, &f_);
  f_ = file{};
  static int calls;
  calls = 0;
  ASSERT_EQ(single_open(&f_, [](seq_file *m, void *v) {
    calls++;
    EXPECT_EQ(v, SEQ_START_TOKEN);
    seq_printf(m, "%s=%d\n", static_cast<const char *>(m->private_), 42);
    return 0;
  }, const_cast<char *>("answer")), 0);
  EXPECT_EQ(rd(100), "answer=42\n");
  EXPECT_EQ(rd(100), "");
  EXPECT_EQ(calls, 1);
  single_release(nullptr, &f_);
  f_ = file{};
  ASSERT_EQ(single_open_size(&f_, [](seq_file *m, void *) { return 0; }, nullptr, 100), 0);
  EXPECT_EQ(static_cast<seq_file *>(f_.private_data)->size, 100u);
  single_release(nullptr, &f_);
  f_ = file{};
  ASSERT_EQ(seq_open(&f_, &p_ops), 0);  // for TearDown
}

TEST_F(SeqFile, PrintingHelpersRespectTheStrictLimit) {
  char buf[16];
  seq_file m{};
  m.buf = buf;
  m.size = sizeof(buf);
  seq_puts(&m, "0123456789abcdef");  // 16 would reach the size: overflow
  EXPECT_TRUE(seq_has_overflowed(&m));
  m.count = 14;
  seq_putc(&m, 'x');
  EXPECT_EQ(m.count, 15u);
  seq_putc(&m, 'y');
  EXPECT_EQ(m.count, 16u);  // the last byte: no overflow mark of its own
  m.count = 16;
  seq_putc(&m, 'z');
  EXPECT_EQ(m.count, 16u);

  struct {
    const char *delim;
    long long v;
    bool is_signed;
    const char *out;
  } dec[] = {{" ", 7, false, " 7"}, {"", 1234567, false, "1234567"}, {":", -42, true, ":-42"},
             {"", -3, true, "-3"}, {"", -1, false, "18446744073709551615"}};
  for (auto c : dec) {
    char b[64];
    seq_file d{};
    d.buf = b;
    d.size = sizeof(b);
    if (c.is_signed)
      seq_put_decimal_ll(&d, c.delim, c.v);
    else
      seq_put_decimal_ull(&d, c.delim, static_cast<unsigned long long>(c.v));
    EXPECT_EQ(std::string(b, d.count), c.out);
  }
  char tiny[3];
  seq_file t{};
  t.buf = tiny;
  t.size = sizeof(tiny);
  seq_put_decimal_ull(&t, "", 1234);
  EXPECT_TRUE(seq_has_overflowed(&t));

  char e[64];
  seq_file s{};
  s.buf = e;
  s.size = sizeof(e);
  seq_escape(&s, "a b\tc\\", " \t\\");
  EXPECT_EQ(std::string(e, s.count), "a\\040b\\011c\\134");

  // Row size 8 becomes 16.
  char h[256];
  seq_file x{};
  x.buf = h;
  x.size = sizeof(h);
  unsigned char bytes[20];
  for (int i = 0; i < 20; i++) bytes[i] = static_cast<unsigned char>(i);
  seq_hex_dump(&x, "p ", 2, 8, 1, bytes, sizeof(bytes), false);
  EXPECT_EQ(std::string(h, x.count),
            "p 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
            "p 00000010: 10 11 12 13\n");

  // Padding to a column.
  char pbuf[32];
  seq_file pm{};
  pm.buf = pbuf;
  pm.size = sizeof(pbuf);
  seq_setwidth(&pm, 8);
  seq_puts(&pm, "abc");
  seq_pad(&pm, '|');
  EXPECT_EQ(std::string(pbuf, pm.count), "abc     |");
}

TEST_F(SeqFile, ManglePathEscapesInPlaceOrGivesUp) {
  char b[32] = {};
  // Text rendered at the end, moved to the front with escapes.
  strcpy(b + 10, "a b");
  char *end = mangle_path(b, b + 10, " ");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(std::string(b, end), "a\\040b");
  // The escape would overtake the unread source.
  char c[8] = "x y";
  EXPECT_EQ(mangle_path(c, c, " "), nullptr);
}

TEST_F(SeqFile, ListIteratorsWalkInOrderWithAHeadToken) {
  list_link head;
  list_init(&head);
  list_link n[3];
  for (auto &l : n) list_add_tail(&l, &head);
  EXPECT_EQ(seq_list_start(&head, 0), &n[0]);
  EXPECT_EQ(seq_list_start(&head, 2), &n[2]);
  EXPECT_EQ(seq_list_start(&head, 3), nullptr);
  EXPECT_EQ(seq_list_start_head(&head, 0), &head);
  EXPECT_EQ(seq_list_start_head(&head, 1), &n[0]);
  loff_t pos = 1;
  EXPECT_EQ(seq_list_next(&n[1], &head, &pos), &n[2]);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(seq_list_next(&n[2], &head, &pos), nullptr);

  hlist_anchor h;
  hlist_anchor_init(&h);
  hlist_link a, b;
  hlist_add_head(&b, &h);
  hlist_add_head(&a, &h);
  EXPECT_EQ(seq_hlist_start_head(&h, 0), SEQ_START_TOKEN);
  EXPECT_EQ(seq_hlist_start_head(&h, 2), &b);
  pos = 0;
  EXPECT_EQ(seq_hlist_next(SEQ_START_TOKEN, &h, &pos), &a);
  EXPECT_EQ(seq_hlist_next(&b, &h, &pos), nullptr);
}

}  // namespace
