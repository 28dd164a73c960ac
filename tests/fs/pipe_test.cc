// Pipes and FIFOs through the system calls, called by user threads of one
// process on two simulated CPUs: creation flags and descriptors, merging
// of small writes and packets, end of file and broken pipes, non-blocking
// calls, blocked readers and writers handing over every byte, the
// atomicity of writes up to one page, signals, resizing with its limits,
// "pipe-max-size", and the open rules of FIFOs.
#include <cstring>
#include <string>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/pipe_env.h"

#include <varnu/pipe_fs_i.h>
#include <varnu/poll.h>
#include <varnu/ramfs.h>
#include <varnu/sysctl.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// The writer and reader buffers are 0x38000 (229376) bytes apart. The reader buffer also ends
// exactly at the end of the 128 mapped pages, so each buffer holds the 200000-byte transfer.
constexpr u32 WBUF = UA + 0x10000;  // writers' data
constexpr u32 RBUF = UA + 0x48000;  // readers' data

// Byte i is (i*7 + i/4096 + salt) mod 251. The page term makes pages differ: with salt 0, byte
// 4096 is 59 rather than the 58 it would be without it, so a page out of place is caught.
std::string pattern(size_t n, unsigned salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 4096 + salt) % 251);
  return s;
}

// Passing a null poll table reads the ready mask without queueing a wait.
unsigned poll_mask(file *f) { return f->f_op->poll(f, nullptr); }

TEST(Pipe, CreationFlagsAndDescriptors) {
  pipe_env e;
  e.call([&] {
    struct c {
      unsigned flags;
      long result;
      unsigned rflags, wflags;
      bool cloexec;
    };
    // O_DIRECT appears only on the write end. O_CLOEXEC sets close-on-exec on both ends without
    // showing in f_flags. Any other flag makes the call fail with EINVAL.
    const c cases[] = {
        {0, 0, O_RDONLY, O_WRONLY, false},
        {O_NONBLOCK, 0, O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK, false},
        {O_DIRECT, 0, O_RDONLY, O_WRONLY | O_DIRECT, false},
        {O_CLOEXEC | O_NONBLOCK, 0, O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK, true},
        {O_WRONLY, -EINVAL, 0, 0, false},
        {O_NOATIME, -EINVAL, 0, 0, false},
    };
    for (const c &k : cases) {
      SCOPED_TRACE(testing::Message() << "flags " << std::hex << k.flags);
      ASSERT_EQ(sys_pipe2(uptr<int>(UA), static_cast<int>(k.flags)), k.result);
      // A failed case opens nothing, so the next case again gets descriptors 0 and 1.
      if (k.result) continue;
      int fd[2];
      e.us.peek(UA, fd, sizeof(fd));
      EXPECT_EQ(fd[0], 0) << "the read end first";
      EXPECT_EQ(fd[1], 1);
      file *rf = e.file_of(fd[0]), *wf = e.file_of(fd[1]);
      EXPECT_EQ(rf->f_flags, k.rflags);
      EXPECT_EQ(wf->f_flags, k.wflags);
      EXPECT_EQ(rf->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
      EXPECT_EQ(wf->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_WRITE);
      EXPECT_EQ(get_close_on_exec(static_cast<unsigned>(fd[0])), k.cloexec);
      EXPECT_EQ(get_close_on_exec(static_cast<unsigned>(fd[1])), k.cloexec);
      EXPECT_EQ(get_pipe_info(rf), get_pipe_info(wf));
      EXPECT_EQ(get_pipe_info(rf)->files, 2u);
      inode *ino = file_inode(rf);
      EXPECT_EQ(ino->i_mode, S_IFIFO | 0600);
      EXPECT_EQ(ino->i_sb->s_magic, PIPEFS_MAGIC);
      EXPECT_EQ(ino, file_inode(wf));
      dentry *d = rf->f_path.dentry;
      char buf[64];
      char *name = d->d_op->d_dname(d, buf, sizeof(buf));
      // d_dname builds the name from the inode number, as in "pipe:[7]".
      EXPECT_EQ(std::string(name), "pipe:[" + std::to_string(ino->i_ino) + "]");
      EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd[0]), F_GETPIPE_SZ, 0), 65536) << "16 pages";
      EXPECT_EQ(e.close(fd[0]), 0);
      EXPECT_EQ(e.close(fd[1]), 0);
    }
    // The user's array is written before the descriptors are installed:
    // a fault leaves the table as it was.
    e.us.protect(UA, 4096, host::user_read);
    // With the page made read-only, copying the two numbers out faults.
    EXPECT_EQ(sys_pipe2(uptr<int>(UA), 0), -EFAULT);
    EXPECT_EQ(e.file_of(0), nullptr);
    EXPECT_EQ(e.file_of(1), nullptr);
    e.us.protect(UA, 4096, host::user_rw);
    int fd[2];
    // do_pipe_flags fills a kernel array, so no user copy can fail here.
    EXPECT_EQ(do_pipe_flags(fd, 0), 0);
    EXPECT_EQ(fd[0], 0) << "the numbers were given back";
    EXPECT_EQ(fd[1], 1);
    EXPECT_NE(e.pipe_of(fd[1]), nullptr);
    e.close(fd[0]);
    e.close(fd[1]);
  });
}

TEST(Pipe, SmallWritesMergeIntoTheNewestPageAndPacketsStayWhole) {
  pipe_env e;
  e.call([&] {
    auto [r, w] = e.pipe();
    pipe_info *p = e.pipe_of(r);
    struct step {
      size_t n;
      char c;
      unsigned slots;
    };
    // 100 + 100 share a page; a whole page never merges; 4000 does not
    // fit behind a full page; 96 fills the page 4000 started.
    const step steps[] = {{100, 'a', 1}, {100, 'b', 1}, {4096, 'c', 2}, {4000, 'd', 3}, {96, 'e', 3}};
    std::string all;
    for (const step &s : steps) {
      SCOPED_TRACE(s.c);
      EXPECT_EQ(e.write(w, std::string(s.n, s.c)), static_cast<long>(s.n));
      EXPECT_EQ(p->nrbufs, s.slots);
      all += std::string(s.n, s.c);
    }
    file *rf = e.file_of(r);
    // The call stores the number of bytes waiting at UA+8.
    EXPECT_EQ(rf->f_op->unlocked_ioctl(rf, 0x467F, UA + 8), 0);
    int avail = 0;
    e.us.peek(UA + 8, &avail, 4);
    EXPECT_EQ(avail, static_cast<int>(all.size())) << "FIONREAD";
    // This command is not handled and comes back as ENOIOCTLCMD.
    EXPECT_EQ(rf->f_op->unlocked_ioctl(rf, 0x5401, UA + 8), -ENOIOCTLCMD);
    // The address 0x90000000 lies outside the mapped range UA to UA+0x80000, so storing the count
    // faults.
    EXPECT_EQ(rf->f_op->unlocked_ioctl(rf, 0x467F, 0x90000000), -EFAULT);

    std::string got;
    // One read takes all 100+100+4096+4000+96 = 8392 bytes across the three pages, in order.
    EXPECT_EQ(e.read(r, &got, 10000), static_cast<long>(all.size()));
    EXPECT_EQ(got, all);
    EXPECT_EQ(p->nrbufs, 0u);
    EXPECT_NE(p->tmp_page, nullptr) << "a released page is kept for the next write";
    e.close(r);
    e.close(w);

    // Packet mode: one write, one packet; a short read drops the rest.
    std::tie(r, w) = e.pipe(O_DIRECT);
    // In packet mode each write occupies its own slot, so two writes use two slots.
    p = e.pipe_of(r);
    EXPECT_EQ(e.write(w, "hello"), 5);
    EXPECT_EQ(e.write(w, "world!"), 6);
    EXPECT_EQ(p->nrbufs, 2u);
    // Reading 3 bytes of the 5-byte packet returns "hel" and drops "lo", so the next read starts
    // at "world!".
    EXPECT_EQ(e.read(r, &got, 3), 3);
    EXPECT_EQ(got, "hel");
    EXPECT_EQ(e.read(r, &got, 100), 6);
    EXPECT_EQ(got, "world!");
    e.close(r);
    e.close(w);
  });
}

TEST(Pipe, EndOfFileBrokenPipeAndPollBits) {
  pipe_env e;
  e.call([&] {
    auto [r, w] = e.pipe();
    file *rf = e.file_of(r), *wf = e.file_of(w);
    // An empty pipe is not readable. Its write end reports only POLLOUT.
    EXPECT_EQ(poll_mask(rf), 0u);
    EXPECT_EQ(poll_mask(wf), POLLOUT);
    EXPECT_EQ(e.write(w, "x"), 1);
    EXPECT_EQ(poll_mask(rf), POLLIN | POLLRDNORM);
    // An extra reference keeps rf valid for poll_mask and reads while descriptors change. fput
    // drops it before the close.
    get_file(rf);
    e.close(w);
    // With the writer gone, POLLHUP is reported while one byte remains. The reads that follow
    // return it and then 0.
    EXPECT_EQ(poll_mask(rf), POLLIN | POLLRDNORM | POLLHUP);
    std::string got;
    EXPECT_EQ(e.read(r, &got, 10), 1);
    EXPECT_EQ(e.read(r, &got, 10), 0) << "end of file";
    fput(rf);
    e.close(r);

    std::tie(r, w) = e.pipe();
    wf = get_file(e.file_of(w));
    e.close(r);
    EXPECT_EQ(poll_mask(wf), POLLOUT | POLLERR);
    // SIGPIPE stays pending after the EPIPE write because pipe_env gives it a handler.
    EXPECT_FALSE(sigismember(&current->pending.signal, SIGPIPE));
    EXPECT_EQ(e.write(w, "x"), -EPIPE);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
    fput(wf);
    e.close(w);
  });
}

TEST(Pipe, NonBlockingCallsNeverWait) {
  pipe_env e;
  e.call([&] {
    auto [r, w] = e.pipe(O_NONBLOCK);
    std::string got;
    EXPECT_EQ(e.read(r, &got, 10), -EAGAIN);
    // A 70000-byte write into the 16-page (65536-byte) pipe stores what fits and returns that
    // count.
    EXPECT_EQ(e.write(w, pattern(70000)), 65536) << "as much as fits";
    EXPECT_EQ(e.write(w, "x"), -EAGAIN) << "full: the newest page is full too";
    // Reading one page frees one slot. A 5000-byte write then stores only 4096.
    EXPECT_EQ(e.read(r, &got, 4096), 4096);
    EXPECT_EQ(e.write(w, pattern(5000)), 4096) << "one free slot";
    EXPECT_EQ(e.read(r, &got, 100000), 65536);
    // The read returns bytes 4096 to 65535 of the first write (61440 bytes), followed by the first
    // 4096 bytes of the second write.
    EXPECT_EQ(got.substr(0, 61440), pattern(65536).substr(4096));
    e.close(r);
    e.close(w);
  });
}

TEST(Pipe, BlockedReadersAndWritersHandOverEveryByte) {
  // The whole run is repeated for three seeds, which vary the scheduling.
  for (u32 seed : host::seeds(3)) {
    pipe_env e(seed);
    int r = -1, w = -1;
    e.call([&] { std::tie(r, w) = e.pipe(); });
    constexpr size_t N = 200000;
    const std::string data = pattern(N, seed);
    e.us.poke(WBUF, data.data(), N);
    long written = 0;
    size_t got = 0;
    long last = 1;
    // The writer runs on CPU 0 and the reader on CPU 1. The single 200000-byte write must sleep
    // each time the 64 KiB pipe fills, and wake as the reader drains it.
    ktask *writer = e.user("writer", [&] { written = sys_write(static_cast<unsigned>(w), uptr(WBUF), N); }, 0);
    ktask *reader = e.user(
        "reader",
        [&] {
          // The loop ends when all bytes have arrived, or on an error or end of file (last <= 0).
          for (unsigned i = 0; got < N && last > 0; i++) {
            // Chunk sizes cycle through 1000, 4000, ... 19000 and are clipped to what is left.
            // This makes read sizes differ from the page-sized slots.
            size_t chunk = 1000 + (i % 7) * 3000;
            if (chunk > N - got) chunk = N - got;
            last = sys_read(static_cast<unsigned>(r), uptr(RBUF + got), chunk);
            if (last > 0) got += static_cast<size_t>(last);
          }
        },
        1);
    ASSERT_TRUE(e.w.h.run_until([&] { return writer->finished && reader->finished; }, host::now() + 2000 * MS));
    EXPECT_EQ(written, static_cast<long>(N)) << "one call moved it all";
    ASSERT_EQ(got, N);
    std::string out(N, '\0');
    e.us.peek(RBUF, out.data(), N);
    EXPECT_TRUE(out == data) << "in order, nothing lost or repeated";
    e.call([&] {
      e.close(r);
      e.close(w);
    });
  }
}

// Writes of at most one page are never interleaved with another writer's.
TEST(Pipe, WritesUpToAPageAreAtomic) {
  for (u32 seed : host::seeds(3)) {
    pipe_env e(seed);
    int r = -1, w = -1;
    e.call([&] { std::tie(r, w) = e.pipe(); });
    // Two writers each send 60 records of 1000 bytes: 'a' records from WBUF and 'b' records from
    // WBUF+0x1000, each writer on its own CPU.
    constexpr size_t REC = 1000, COUNT = 60;
    e.us.poke(WBUF, std::string(REC, 'a').data(), REC);
    e.us.poke(WBUF + 0x1000, std::string(REC, 'b').data(), REC);
    std::vector<ktask *> writers;
    for (u32 k = 0; k < 2; k++)
      writers.push_back(e.user(
          "writer",
          [&, k] {
            for (size_t i = 0; i < COUNT; i++)
              EXPECT_EQ(sys_write(static_cast<unsigned>(w), uptr(WBUF + k * 0x1000), REC), static_cast<long>(REC));
          },
          static_cast<int>(k)));
    size_t got = 0;
    ktask *reader = e.user("reader", [&] {
      while (got < 2 * REC * COUNT) {
        // Reads of 3333 bytes cut across records. They are stored back to back at RBUF, so record
        // boundaries depend only on write order.
        long n = sys_read(static_cast<unsigned>(r), uptr(RBUF + got), 3333);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    ASSERT_TRUE(e.w.h.run_until(
        [&] { return writers[0]->finished && writers[1]->finished && reader->finished; },
        host::now() + 2000 * MS));
    ASSERT_EQ(got, 2 * REC * COUNT);
    std::string out(got, '\0');
    e.us.peek(RBUF, out.data(), got);
    // Each maximal run of one letter must be a whole number of records. For example, 500 'a', 1000
    // 'b', 500 'a' gives a run of 500 and fails.
    size_t run = 1;
    // When i reaches got, the final run is checked too.
    for (size_t i = 1; i <= got; i++) {
      if (i < got && out[i] == out[i - 1]) {
        run++;
        continue;
      }
      EXPECT_EQ(run % REC, 0u) << "a record split at byte " << i;
      run = 1;
    }
    e.call([&] {
      e.close(r);
      e.close(w);
    });
  }
}

TEST(Pipe, SignalsEndBlockedCalls) {
  // This test uses one CPU, so the reader and writer sleep and wake on the same processor.
  pipe_env e(1, false);
  int r = -1, w = -1;
  e.call([&] { std::tie(r, w) = e.pipe(); });
  long rr = 0;
  ktask *reader = e.user("reader", [&] { rr = sys_read(static_cast<unsigned>(r), uptr(RBUF), 100); });
  // settle returns once the reader is asleep interruptibly and off the run queue, meaning it is
  // blocked in the read.
  ASSERT_TRUE(e.settle(reader));
  e.w.h.signal(&reader->t);
  wake_up_process(&reader->t);
  ASSERT_TRUE(e.w.h.run_until([&] { return reader->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(rr, -ERESTARTSYS) << "nothing read: restart";

  // The 70000-byte write fills the empty 65536-byte pipe and sleeps with 4464 bytes left.
  e.us.poke(WBUF, pattern(70000).data(), 70000);
  long ww = 0;
  ktask *writer = e.user("writer", [&] { ww = sys_write(static_cast<unsigned>(w), uptr(WBUF), 70000); });
  ASSERT_TRUE(e.settle(writer));
  // While the writer sleeps it is counted in waiting_writers. The count returns to 0 once it
  // leaves.
  EXPECT_EQ(e.pipe_of(r)->waiting_writers, 1u);
  e.w.h.signal(&writer->t);
  wake_up_process(&writer->t);
  ASSERT_TRUE(e.w.h.run_until([&] { return writer->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ww, 65536) << "what was written counts";
  EXPECT_EQ(e.pipe_of(r)->waiting_writers, 0u);
  e.call([&] {
    e.close(r);
    e.close(w);
  });
}

TEST(Pipe, ResizingKeepsTheDataInOrder) {
  pipe_env e;
  e.call([&] {
    auto [r, w] = e.pipe();
    unsigned fd = static_cast<unsigned>(r);
    struct c {
      unsigned long arg;
      long result;
    };
    // Sizes round up to a power-of-two number of pages: 1 and 0 give 4096, 12288 (3 pages) gives
    // 16384, 5000 gives 8192, and 65537 gives 131072. The value 2^31+1 is refused. The last case
    // leaves four slots.
    const c cases[] = {{1, 4096},      {65537, 131072},       {0, 4096},     {12288, 16384},
                       {65536, 65536}, {(1ul << 31) + 1, -EINVAL}, {5000, 8192}, {16384, 16384}};
    for (const c &k : cases) {
      SCOPED_TRACE(k.arg);
      EXPECT_EQ(sys_fcntl(fd, F_SETPIPE_SZ, k.arg), k.result);
      if (k.result > 0) EXPECT_EQ(sys_fcntl(fd, F_GETPIPE_SZ, 0), k.result);
    }
    // Any command other than getting or setting the size gives EINVAL.
    EXPECT_EQ(pipe_fcntl(e.file_of(r), 1030, 0), -EINVAL) << "other commands";
    // A zeroed file has no pipe behind it, so the size query gives EBADF.
    file other{};
    EXPECT_EQ(pipe_fcntl(&other, F_GETPIPE_SZ, 0), -EBADF) << "not a pipe";

    // Four slots; make the used ones wrap: C at 2, D at 3, E at 0.
    for (char ch : std::string("ABC")) EXPECT_EQ(e.write(w, std::string(4096, ch)), 4096);
    // A, B and C fill slots 0 to 2. Reading 8192 bytes consumes A and B. D then goes to slot 3 and
    // E wraps to slot 0, leaving curbuf at 2.
    std::string got;
    EXPECT_EQ(e.read(r, &got, 8192), 8192);
    for (char ch : std::string("DE")) EXPECT_EQ(e.write(w, std::string(4096, ch)), 4096);
    pipe_info *p = e.pipe_of(r);
    EXPECT_EQ(p->curbuf, 2u);
    // Two slots cannot hold the three pages in use.
    EXPECT_EQ(sys_fcntl(fd, F_SETPIPE_SZ, 8192), -EBUSY) << "fewer slots than used";
    EXPECT_EQ(sys_fcntl(fd, F_SETPIPE_SZ, 32768), 32768);
    // Growing copies the three used buffers, from curbuf onward, to the start of the new array.
    // The oldest buffer therefore sits at slot 0.
    EXPECT_EQ(p->curbuf, 0u);
    EXPECT_EQ(p->nrbufs, 3u);
    EXPECT_EQ(e.read(r, &got, 20000), 12288);
    EXPECT_EQ(got, std::string(4096, 'C') + std::string(4096, 'D') + std::string(4096, 'E'));
    e.close(r);
    e.close(w);
  });
}

// The administrator's size limit and the per-user page limits.
TEST(Pipe, SizeLimitsForUnprivilegedUsers) {
  pipe_env e;
  const cred *user = e.unprivileged();
  // With the limit at 16384, an unprivileged user's new pipe gets 4 pages instead of 16, and
  // cannot grow past the limit.
  pipe_max_size = 16384;
  e.call(
      [&] {
        auto [r, w] = e.pipe();
        unsigned fd = static_cast<unsigned>(r);
        EXPECT_EQ(sys_fcntl(fd, F_GETPIPE_SZ, 0), 16384) << "a new pipe holds at most pipe-max-size";
        EXPECT_EQ(sys_fcntl(fd, F_SETPIPE_SZ, 32768), -EPERM);
        EXPECT_EQ(sys_fcntl(fd, F_SETPIPE_SZ, 8192), 8192) << "shrinking is always allowed";
        EXPECT_EQ(sys_fcntl(fd, F_SETPIPE_SZ, 16384), 16384) << "up to the limit again";

        // At the soft limit: new pipes get one slot and cannot grow.
        pipe_max_size = 1048576;
        // `now` is the user's pages already charged. With the soft limit at now+16, a 16-page pipe
        // would reach the limit, so the new pipe is charged only one page: now+1.
        unsigned long now = static_cast<unsigned long>(atomic_read(&current_user()->pipe_bufs));
        pipe_user_pages_soft = now + 16;
        auto [r2, w2] = e.pipe();
        EXPECT_EQ(sys_fcntl(static_cast<unsigned>(r2), F_GETPIPE_SZ, 0), 4096);
        EXPECT_EQ(static_cast<unsigned long>(atomic_read(&current_user()->pipe_bufs)), now + 1);
        // The count now sits at the soft limit. Growing to two pages is refused, and the extra
        // page charged for the attempt is taken back.
        pipe_user_pages_soft = now + 1;
        EXPECT_EQ(sys_fcntl(static_cast<unsigned>(r2), F_SETPIPE_SZ, 8192), -EPERM) << "growing at the soft limit";
        EXPECT_EQ(static_cast<unsigned long>(atomic_read(&current_user()->pipe_bufs)), now + 1) << "charged back";
        // At the hard limit: no new pipe at all.
        pipe_user_pages_hard = now + 1;
        // With the hard limit at the current count, pipe2 fails with ENFILE. Descriptor 4, the
        // next free one after 0 to 3, stays empty.
        EXPECT_EQ(sys_pipe2(uptr<int>(UA + 64), 0), -ENFILE);
        EXPECT_EQ(e.file_of(4), nullptr);
        pipe_user_pages_soft = 16384;
        pipe_user_pages_hard = 0;
        for (int fd2 : {r, w, r2, w2}) e.close(fd2);
      },
      user);
  // Privileged callers pass both limits.
  pipe_max_size = 16384;
  // This call runs with root's credentials. It gets the full 16 pages despite pipe_max_size being
  // 16384 and may grow to 1 MiB.
  e.call([&] {
    auto [r, w] = e.pipe();
    EXPECT_EQ(sys_fcntl(static_cast<unsigned>(r), F_GETPIPE_SZ, 0), 65536);
    EXPECT_EQ(sys_fcntl(static_cast<unsigned>(r), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    e.close(r);
    e.close(w);
  });
}

TEST(Pipe, PipeMaxSizeIsAPowerOfTwoNumberOfPages) {
  pipe_env e;
  int min = 4096;
  // The row points at pipe_max_size, with `min` set to 4096.
  ctl_table row = {"pipe-max-size", &pipe_max_size, sizeof(int), 0644, pipe_proc_fn, nullptr, nullptr, &min};
  e.call([&] {
    struct c {
      const char *text;
      int result;
      unsigned int value;
    };
    // "5000\n" rounds up to 8192 and consumes 5 bytes. "100\n" is refused and the value stays
    // 8192. "65536\n" is kept as is, and "4097" without a newline becomes 8192 after 4 bytes.
    const c cases[] = {{"5000\n", 5, 8192}, {"100\n", -EINVAL, 8192}, {"65536\n", 6, 65536}, {"4097", 4, 8192}};
    for (const c &k : cases) {
      SCOPED_TRACE(k.text);
      e.us.poke_string(UA, k.text);
      size_t len = std::strlen(k.text);
      loff_t pos = 0;
      int ret = pipe_proc_fn(&row, 1, uptr(UA), &len, &pos);
      // On success the handler reports through len how many bytes it consumed.
      EXPECT_EQ(ret < 0 ? ret : static_cast<int>(len), k.result);
      EXPECT_EQ(pipe_max_size, k.value);
    }
  });
}

// --- FIFOs ---

struct fifo_node {
  vfsmount *mnt = nullptr;
  dentry *d = nullptr;
  // The node is made by mounting ramfs, allocating a "fifo" dentry under the root, and checking
  // that lookup finds nothing. mknod then creates the FIFO inode.
  void make() {
    mnt = mount_ramfs();
    dentry *root = mnt->root;
    d = d_alloc_name(root, "fifo");
    EXPECT_EQ(root->d_inode->i_op->lookup(root->d_inode, d, 0), nullptr);
    EXPECT_EQ(root->d_inode->i_op->mknod(root->d_inode, d, S_IFIFO | 0666, 0), 0);
  }
  // The dentry is released before the mount that holds it.
  void drop() {
    dput(d);
    mntput(mnt);
  }
  // The node is opened straight from its path and the caller's credentials, without a name walk.
  file *open(unsigned flags) {
    path p = {mnt, d};
    return dentry_open(&p, static_cast<int>(flags), current_cred());
  }
  inode *ino() { return d_inode(d); }
};

TEST(Fifo, NonBlockingOpens) {
  pipe_env e;
  e.call([&] {
    fifo_node n;
    n.make();
    EXPECT_EQ(n.ino()->i_fop, &pipefifo_fops);
    // A non-blocking write-only open with no reader fails with ENXIO.
    EXPECT_EQ(PTR_ERR(n.open(O_WRONLY | O_NONBLOCK)), -ENXIO) << "no reader";
    EXPECT_EQ(n.ino()->i_pipe, nullptr) << "the failed open left no pipe";

    file *rf = n.open(O_RDONLY | O_NONBLOCK);
    ASSERT_FALSE(IS_ERR(rf)) << PTR_ERR(rf);
    EXPECT_EQ(poll_mask(rf), 0u) << "no hang-up before a writer came";
    file *wf = n.open(O_WRONLY | O_NONBLOCK);
    ASSERT_FALSE(IS_ERR(wf));
    EXPECT_EQ(n.ino()->i_pipe->files, 2u);
    fput(wf);
    task_work_run();
    EXPECT_EQ(poll_mask(rf), POLLHUP) << "the writer came and went";
    fput(rf);
    task_work_run();
    EXPECT_EQ(n.ino()->i_pipe, nullptr) << "the last close frees the pipe";

    // Read-write opens never wait; data left at the last close is lost.
    file *rw = n.open(O_RDWR);
    // The pipe freed at the last close means the next open gets a fresh, empty pipe. The
    // non-blocking read then finds no data and gives EAGAIN.
    ASSERT_FALSE(IS_ERR(rw));
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(rw, "abc", 3, &pos), 3);
    fput(rw);
    task_work_run();
    rw = n.open(O_RDWR | O_NONBLOCK);
    char buf[4];
    EXPECT_EQ(kernel_read(rw, buf, 4, &pos), -EAGAIN);
    fput(rw);
    task_work_run();
    // O_WRONLY|O_RDWR is access mode 3, which a FIFO refuses.
    EXPECT_EQ(n.open(O_RDONLY | O_WRONLY | O_RDWR), ERR_PTR(-EINVAL)) << "no such access mode";
    n.drop();
  });
}

TEST(Fifo, BlockingOpensWaitForAPartner) {
  pipe_env e;
  fifo_node n;
  e.call([&] { n.make(); });
  file *rf = nullptr, *wf = nullptr;
  // The reader on CPU 0 sleeps in open until the writer's open on CPU 1 arrives. Both opens then
  // return.
  ktask *reader = e.user("reader", [&] { rf = n.open(O_RDONLY); }, 0);
  ASSERT_TRUE(e.settle(reader)) << "waits for a writer";
  ktask *writer = e.user("writer", [&] { wf = n.open(O_WRONLY); }, 1);
  ASSERT_TRUE(e.w.h.run_until([&] { return reader->finished && writer->finished; }, host::now() + 10 * MS));
  ASSERT_FALSE(IS_ERR(rf));
  ASSERT_FALSE(IS_ERR(wf));
  e.call([&] {
    char buf[8] = {};
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(wf, "fifo", 4, &pos), 4);
    EXPECT_EQ(kernel_read(rf, buf, 8, &pos), 4);
    EXPECT_STREQ(buf, "fifo");
    fput(rf);
    fput(wf);
  });

  // A signal ends the wait; the open is undone.
  long err = 0;
  // A write-only open with no reader sleeps. The signal ends it with ERESTARTSYS, and the pipe it
  // set up is freed again.
  ktask *lone = e.user("lone writer", [&] { err = PTR_ERR(n.open(O_WRONLY)); });
  ASSERT_TRUE(e.settle(lone));
  e.w.h.signal(&lone->t);
  wake_up_process(&lone->t);
  ASSERT_TRUE(e.w.h.run_until([&] { return lone->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(err, -ERESTARTSYS);
  EXPECT_EQ(n.ino()->i_pipe, nullptr);
  e.call([&] { n.drop(); });
}

}  // namespace
