// Files whose content is a kernel buffer: copies at a file position between
// user memory and a kernel buffer (cut counts, faults part way), transaction
// files (one write per open, the size limit, reads before and after the
// answer) and single-value attribute files (one get per read sequence,
// parsing of written numbers, missing get or set routines).
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/user_memory.h"

#include "host/fcntl_undefs.h"
#include "host/stat_undefs.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>

namespace {

using namespace varnu;

constexpr u32 UBUF = 0x10000;  // two user pages; the page after them is not mapped

// Turns an offset from UBUF into the user pointer the copy routines take; ubuf(2 * PAGE_SIZE) is
// the first unmapped byte, which the tests use to force -EFAULT.
char __user *ubuf(u32 off = 0) { return reinterpret_cast<char __user *>(UBUF + off); }

// Maps the two pages and installs a user thread scope over `us`, so user pointers in the copy
// routines resolve against this space; TearDown drops the scope while the mapping still exists.
struct UserMemory : ::testing::Test {
  host::user_space us;
  std::unique_ptr<host::user_thread_scope> scope;
  void SetUp() override {
    us.map(UBUF, 2 * PAGE_SIZE);
    scope = std::make_unique<host::user_thread_scope>(us);
  }
  void TearDown() override { scope.reset(); }
  // Reads back what a copy left at UBUF + off, zero bytes included, so checks compare exact bytes.
  std::string peek(u32 off, size_t n) {
    std::string s(n, '\0');
    us.peek(UBUF + off, s.data(), n);
    return s;
  }
};

TEST_F(UserMemory, ReadFromBufferCutsAndAdvances) {
  const char text[] = "0123456789";
  struct Case {
    loff_t pos;
    size_t count;
    ssize_t ret;
    loff_t new_pos;
  };
  // Worked case: at position 6 of a 10-byte buffer only 10 - 6 = 4 bytes are left, so 100 asked
  // gives 4 and the position becomes 10; a negative position gives -EINVAL and leaves the position
  // as it was.
  const Case cases[] = {
      {0, 4, 4, 4},         // a piece
      {6, 100, 4, 10},      // cut to what is left
      {10, 4, 0, 10},       // at the end
      {11, 4, 0, 11},       // beyond it
      {3, 0, 0, 3},         // nothing asked
      {-1, 4, -EINVAL, -1}, // negative position
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pos);
    loff_t pos = c.pos;
    EXPECT_EQ(simple_read_from_buffer(ubuf(), c.count, &pos, text, 10), c.ret);
    EXPECT_EQ(pos, c.new_pos);
    // The copy always lands at ubuf(), while the source starts at text + pos, hence the offset on
    // the expected side.
    if (c.ret > 0) EXPECT_EQ(peek(0, static_cast<size_t>(c.ret)), std::string(text + c.pos, static_cast<size_t>(c.ret)));
  }
}

TEST_F(UserMemory, ReadFromBufferFaultsPartWay) {
  std::vector<char> big(100, 'a');
  // The last 3 bytes of the second page, then the unmapped page.
  loff_t pos = 0;
  // The destination starts 3 bytes before the unmapped page, so only 3 bytes get through: that
  // partial count is returned and the position moves by 3, not 10.
  EXPECT_EQ(simple_read_from_buffer(ubuf(2 * PAGE_SIZE - 3), 10, &pos, big.data(), big.size()), 3);
  EXPECT_EQ(pos, 3);
  pos = 0;
  // When not even one byte can be copied, the result is -EFAULT and the position stays 0.
  EXPECT_EQ(simple_read_from_buffer(ubuf(2 * PAGE_SIZE), 10, &pos, big.data(), big.size()), -EFAULT);
  EXPECT_EQ(pos, 0);
}

TEST_F(UserMemory, WriteToBufferZeroesWhatItCouldNotCopy) {
  char kbuf[16];
  ::memset(kbuf, 'x', sizeof(kbuf));
  // Puts "WXYZ" in the last 4 readable bytes, directly before the unmapped page.
  us.poke(2 * PAGE_SIZE - 4 + UBUF, "WXYZ", 4);
  loff_t pos = 2;
  // Four bytes readable, then the fault: the other six come out zero.
  EXPECT_EQ(simple_write_to_buffer(kbuf, sizeof(kbuf), &pos, ubuf(2 * PAGE_SIZE - 4), 10), 4);
  EXPECT_EQ(pos, 6);
  // Trace: 10 bytes aimed at kbuf[2..12), "WXYZ" fills 2..5, 6..11 become zero, and 0..1 and
  // 12..15 keep their 'x'.
  EXPECT_EQ(std::string(kbuf, 16), std::string("xxWXYZ\0\0\0\0\0\0xxxx", 16));
  pos = -2;
  EXPECT_EQ(simple_write_to_buffer(kbuf, sizeof(kbuf), &pos, ubuf(), 4), -EINVAL);
  pos = 16;
  // A position equal to the buffer size leaves no room, so the result is 0 rather than an error.
  EXPECT_EQ(simple_write_to_buffer(kbuf, sizeof(kbuf), &pos, ubuf(), 4), 0);
  pos = 0;
  EXPECT_EQ(simple_write_to_buffer(kbuf, sizeof(kbuf), &pos, ubuf(2 * PAGE_SIZE), 4), -EFAULT);
}

// Same cutting rules with a kernel source and destination: from position 4 of a 6-byte buffer, 8
// asked gives 2.
TEST(MemoryReadFromBuffer, BetweenKernelBuffers) {
  const char text[] = "abcdef";
  char out[8] = {};
  loff_t pos = 4;
  EXPECT_EQ(memory_read_from_buffer(out, 8, &pos, text, 6), 2);
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(memory_read_from_buffer(out, 8, &pos, text, 6), 0);
  pos = -1;
  EXPECT_EQ(memory_read_from_buffer(out, 8, &pos, text, 6), -EINVAL);
}

// An open transaction file: the record the core would pass.
struct txn_file {
  file f{};
  // Hands the file to simple_transaction_release when the scope ends, so whatever a get attached
  // is released; the inode argument is null here.
  ~txn_file() { simple_transaction_release(nullptr, &f); }
};

TEST_F(UserMemory, TransactionOneWritePerOpenAndTheLimit) {
  {
    txn_file t;
    char __user *big = ubuf();
    // The size check comes before any copy: one byte over SIMPLE_TRANSACTION_LIMIT fails with
    // -EFBIG.
    EXPECT_EQ(simple_transaction_get(&t.f, big, SIMPLE_TRANSACTION_LIMIT + 1), ERR_PTR<char>(-EFBIG));
    EXPECT_EQ(t.f.private_data, nullptr) << "a refused request attaches nothing";
    us.poke_string(UBUF, "request");
    // Exactly the limit is accepted, and the returned kernel buffer holds the copied request.
    char *req = simple_transaction_get(&t.f, big, SIMPLE_TRANSACTION_LIMIT);
    ASSERT_FALSE(IS_ERR(req));
    EXPECT_STREQ(req, "request");
    EXPECT_EQ(req[SIMPLE_TRANSACTION_LIMIT], 0) << "a zero byte always follows the request";
    // A second get on the same open file is refused with -EBUSY, whatever its size.
    EXPECT_EQ(simple_transaction_get(&t.f, big, 4), ERR_PTR<char>(-EBUSY));
  }
  // A new open can write again.
  txn_file t2;
  // t2 is a separate file record, so its first get succeeds.
  EXPECT_FALSE(IS_ERR(simple_transaction_get(&t2.f, ubuf(), 4)));
}

TEST_F(UserMemory, TransactionReadsTheAnswer) {
  txn_file t;
  loff_t pos = 0;
  EXPECT_EQ(simple_transaction_read(&t.f, ubuf(), 100, &pos), 0) << "nothing written yet";
  us.poke_string(UBUF, "ask");
  char *data = simple_transaction_get(&t.f, ubuf(), 3);
  ASSERT_FALSE(IS_ERR(data));
  // A request was written, but reads return 0 until simple_transaction_set gives a size.
  EXPECT_EQ(simple_transaction_read(&t.f, ubuf(), 100, &pos), 0) << "no answer set yet";
  ::strcpy(data, "answer!");
  // Declares 7 answer bytes in the buffer the get returned; reads then copy from it at the file
  // position.
  simple_transaction_set(&t.f, 7);
  EXPECT_EQ(simple_transaction_read(&t.f, ubuf(0x100), 4, &pos), 4);
  // After the first read the position is 4, so 3 of the 7 bytes remain and they land right after
  // the first 4 at 0x104.
  EXPECT_EQ(simple_transaction_read(&t.f, ubuf(0x104), 100, &pos), 3);
  EXPECT_EQ(peek(0x100, 7), "answer!");
}

TEST_F(UserMemory, TransactionFaultKeepsTheFileWritten) {
  txn_file t;
  // The request runs 2 bytes into the unmapped page, so the copy fails; the next get still gets
  // -EBUSY, so a failed copy still counts as this open's one write.
  EXPECT_EQ(simple_transaction_get(&t.f, ubuf(2 * PAGE_SIZE - 2), 8), ERR_PTR<char>(-EFAULT));
  EXPECT_EQ(simple_transaction_get(&t.f, ubuf(), 2), ERR_PTR<char>(-EBUSY));
}

// --- Single-value attribute files ------------------------------------------------------

struct attr_var {
  u64 value = 0;
  int gets = 0, sets = 0;
  int get_error = 0, set_error = 0;
  std::vector<u64> stored;
};

// Reports the value even when get_error is set, and counts each call so tests can see how often
// the attribute was read.
int var_get(void *data, u64 *val) {
  auto *v = static_cast<attr_var *>(data);
  v->gets++;
  *val = v->value;
  return v->get_error;
}
int var_set(void *data, u64 val) {
  auto *v = static_cast<attr_var *>(data);
  v->sets++;
  v->stored.push_back(val);
  // Every attempted value is recorded in `stored`, but `value` changes only when no error is
  // configured.
  if (!v->set_error) v->value = val;
  return v->set_error;
}

struct attr_file {
  inode ino{};
  file f{};
  attr_file(attr_var *v, int (*get)(void *, u64 *), int (*set)(void *, u64), const char *fmt = "%llu\n") {
    ino.i_private = v;
    // All seek and positioned-I/O modes are set before the open, so the check after it shows that
    // the open cleared them.
    f.f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    EXPECT_EQ(simple_attr_open(&ino, &f, get, set, fmt), 0);
    EXPECT_FALSE(f.f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE)) << "not seekable";
  }
  ~attr_file() { simple_attr_release(&ino, &f); }
};

TEST_F(UserMemory, AttrReadInPiecesShowsOneValue) {
  attr_var v;
  v.value = 123456;
  attr_file a(&v, var_get, var_set);
  loff_t pos = 0;
  std::string text;
  for (;;) {
    // Two bytes per call: "123456\n" comes back as 2, 2, 2 and 1 bytes, then 0 ends the loop.
    ssize_t r = simple_attr_read(&a.f, ubuf(), 2, &pos);
    ASSERT_GE(r, 0);
    if (r == 0) break;
    text += peek(0, static_cast<size_t>(r));
    v.value = 999;  // changes between pieces are not seen
  }
  EXPECT_EQ(text, "123456\n");
  EXPECT_EQ(v.gets, 1) << "get runs only for the read at position 0";
  pos = 0;
  // A new read at position 0 calls get again and now sees 999.
  ASSERT_EQ(simple_attr_read(&a.f, ubuf(), 64, &pos), 4);
  EXPECT_EQ(peek(0, 4), "999\n");
}

TEST_F(UserMemory, AttrWriteParsesWithAutomaticBase) {
  struct Case {
    const char *text;
    u64 stored;
  };
  // Worked cases: "0x10" is read as hex (16), "010" as octal (8), text after the number is
  // ignored, and "-1" becomes all 64 bits set.
  const Case cases[] = {
      {"0x10", 16}, {"010", 8}, {"42 trailing", 42}, {"-1", ~0ULL}, {"12345678901234567890123456789", 12345678901234567890ULL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    attr_var v;
    attr_file a(&v, var_get, var_set);
    us.poke_string(UBUF, c.text);
    size_t len = ::strlen(c.text);
    loff_t pos = 0;
    // The whole length is reported as written even when part of the text is ignored, and var_set
    // runs exactly once.
    EXPECT_EQ(simple_attr_write(&a.f, ubuf(), len, &pos), static_cast<ssize_t>(len));
    EXPECT_EQ(pos, 0) << "the position is not used";
    ASSERT_EQ(v.stored.size(), 1u);
    // Only inputs of at most 23 bytes are compared; the 29-digit case is cut before parsing, which
    // the next test checks.
    if (len <= 23) EXPECT_EQ(v.stored[0], c.stored);
  }
}

TEST_F(UserMemory, AttrLongWriteParsesOnlyTheFirst23Bytes) {
  attr_var v;
  attr_file a(&v, var_get, var_set);
  std::string forty = "1234567890123456789012345678901234567890";
  us.poke_string(UBUF, forty);
  loff_t pos = 0;
  // All 40 bytes count as written, though only the first 23 reach the parser.
  EXPECT_EQ(simple_attr_write(&a.f, ubuf(), 40, &pos), 40);
  ASSERT_EQ(v.stored.size(), 1u);
  // 23 digits overflow 64 bits: what the parser makes of the 23 digits,
  // not of all 40.
  EXPECT_EQ(v.stored[0], static_cast<u64>(simple_strtoll("12345678901234567890123", nullptr, 0)));
}

TEST_F(UserMemory, AttrMissingRoutinesAndErrors) {
  attr_var v;
  {
    // Without a set routine a write fails with -EACCES; the next block checks the same for read
    // without a get routine.
    attr_file ro(&v, var_get, nullptr);
    loff_t pos = 0;
    EXPECT_EQ(simple_attr_write(&ro.f, ubuf(), 1, &pos), -EACCES);
  }
  {
    attr_file wo(&v, nullptr, var_set);
    loff_t pos = 0;
    EXPECT_EQ(simple_attr_read(&wo.f, ubuf(), 8, &pos), -EACCES);
  }
  attr_file a(&v, var_get, var_set);
  v.get_error = -EIO;
  loff_t pos = 0;
  // An error from the get routine is passed back unchanged as the read result.
  EXPECT_EQ(simple_attr_read(&a.f, ubuf(), 8, &pos), -EIO);
  v.set_error = -EINVAL;
  us.poke_string(UBUF, "7");
  // The set error comes back unchanged; var_set recorded the 7 but did not store it.
  EXPECT_EQ(simple_attr_write(&a.f, ubuf(), 1, &pos), -EINVAL);
  EXPECT_EQ(simple_attr_write(&a.f, ubuf(2 * PAGE_SIZE), 1, &pos), -EFAULT);
  // No write succeeded, so the value is still its initial 0.
  EXPECT_EQ(v.value, 0u);
}

}  // namespace
