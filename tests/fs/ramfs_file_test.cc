// ramfs regular files through the generic page-cache read and write
// paths: data written at random places and read back in random pieces
// against a byte model (holes read as zeros), short reads at the end of
// the file, appending writes, and the size limits of a write (the
// file-size resource limit with its signal, the limit of files opened
// without the large-file flag, the superblock's maximum size).
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "mm/mm_machine.h"

#undef O_APPEND
#undef O_LARGEFILE

#include <varnu/fcntl.h>
#include <varnu/pagemap.h>
#include <varnu/ramfs.h>
#include <varnu/read_write.h>
#include <varnu/resource.h>
#include <varnu/swap.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

class radix_env : public testing::Environment {
 public:
  void SetUp() override { radix_tree_init(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new radix_env);

// A booted memory picture (the cache's pages), the inode and file caches,
// and one open ramfs regular file.
struct RamfsFile : ::testing::Test {
  std::unique_ptr<mmtest::memory> mem =
      std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
  std::unique_ptr<fs_env> fs;
  std::unique_ptr<files_env> fe;
  inode *ino = nullptr;
  dentry den{};
  file *f = nullptr;

  void SetUp() override {
    pagecache_init();
    fs = std::make_unique<fs_env>();
    fe = std::make_unique<files_env>(*fs);
    ino = ramfs_get_inode(&fs->sb, nullptr, S_IFREG | 0644, 0);
    ASSERT_NE(ino, nullptr);
    den.d_inode = ino;
    den.d_lockref.count = 1 << 20;
    den.d_parent = &den;
    den.d_sb = &fs->sb;
    list_init(&den.d_lru);
    f = open(O_LARGEFILE);
  }
  void TearDown() override {
    fput(f);
    fe.reset();  // runs the deferred file releases
    iput(ino);   // unlinked: evicted, its pages truncated
    for (int cpu = 0; cpu < NR_CPUS; cpu++) lru_add_drain_cpu(cpu);
    fs.reset();
    host::rcu_grace_period();
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) radix_tree_cpu_dead(cpu);
    mem.reset();
  }
  file *open(unsigned flags) {
    path p = {mntget(fe->mnt), &den};
    dget(&den);
    file *nf = alloc_file(&p, FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE, ino->i_fop);
    EXPECT_FALSE(IS_ERR(nf));
    nf->f_flags = flags;
    file_ra_state_init(&nf->f_ra, nf->f_mapping);
    return nf;
  }
  ssize_t write_at(file *wf, loff_t pos, const std::string &data) {
    return kernel_write(wf, data.data(), data.size(), &pos);
  }
  std::string read_at(loff_t pos, size_t n, ssize_t *ret = nullptr) {
    std::string buf(n, '\xEE');
    ssize_t r = kernel_read(f, buf.data(), n, &pos);
    if (ret) *ret = r;
    buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return buf;
  }
  // SIGXFSZ records queued to the task, taken off as they are counted.
  int sigxfsz() {
    int n = 0;
    for (list_link *l = fs->task.pending.list.next; l != &fs->task.pending.list; l = l->next) {
      EXPECT_EQ(list_entry(l, varnu::sigqueue, list)->info.si_signo, SIGXFSZ);
      n++;
    }
    flush_sigqueue(&fs->task.pending);
    return n;
  }
};

TEST_F(RamfsFile, RandomWritesReadBackAgainstAModel) {
  std::mt19937 rng(0x5eed);
  std::string model;
  for (int i = 0; i < 60; i++) {
    // Positions up to five pages out, so pages stay holes now and then.
    loff_t pos = static_cast<loff_t>(rng() % (5 * 4096 + 300));
    size_t len = 1 + rng() % (i % 4 == 0 ? 9000 : 300);
    std::string data(len, '\0');
    for (char &c : data) c = static_cast<char>('a' + rng() % 26);
    ASSERT_EQ(write_at(f, pos, data), static_cast<ssize_t>(len));
    if (model.size() < static_cast<size_t>(pos) + len) model.resize(static_cast<size_t>(pos) + len, '\0');
    model.replace(static_cast<size_t>(pos), len, data);
    ASSERT_EQ(i_size_read(ino), static_cast<loff_t>(model.size()));
  }
  // Read back in pieces that cross page boundaries.
  std::string back;
  loff_t pos = 0;
  for (;;) {
    size_t n = 1 + rng() % 7000;
    ssize_t r;
    std::string piece = read_at(pos, n, &r);
    ASSERT_GE(r, 0);
    if (r == 0) break;
    back += piece;
    pos += r;
  }
  EXPECT_EQ(back.size(), model.size());
  EXPECT_TRUE(back == model) << "the file differs from the model";
  EXPECT_EQ(f->f_pos, 0) << "kernel_read with an explicit position leaves f_pos alone";
}

TEST_F(RamfsFile, HoleReadsAsZerosAndTheLastPageEndsAtTheSize) {
  ASSERT_EQ(write_at(f, 3 * 4096 + 5, "tail"), 4);
  EXPECT_EQ(ino->i_mapping->nrpages, 1u) << "only the written page exists";
  EXPECT_EQ(read_at(4000, 200), std::string(200, '\0'));
  std::string end = read_at(3 * 4096, 100);
  EXPECT_EQ(end, std::string(5, '\0') + "tail");
  EXPECT_EQ(ino->i_mapping->nrpages, 3u) << "the read added the two hole pages it crossed";
}

TEST_F(RamfsFile, ShortReadsAtTheEnd) {
  ASSERT_EQ(write_at(f, 0, std::string(5000, 'x')), 5000);
  struct c {
    loff_t pos;
    size_t count;
    ssize_t ret;
  };
  for (const c &k : {c{5000, 10, 0}, c{4990, 100, 10}, c{6000, 10, 0}, c{8192, 4096, 0}, c{0, 0, 0}, c{4095, 2, 2},
                     c{0, 9000, 5000}}) {
    SCOPED_TRACE(k.pos);
    ssize_t r;
    std::string got = read_at(k.pos, k.count, &r);
    EXPECT_EQ(r, k.ret);
    EXPECT_EQ(got, std::string(static_cast<size_t>(k.ret > 0 ? k.ret : 0), 'x'));
  }
}

TEST_F(RamfsFile, AppendWritesAtTheEnd) {
  ASSERT_EQ(write_at(f, 0, "head"), 4);
  file *af = open(O_LARGEFILE | O_APPEND);
  EXPECT_EQ(write_at(af, 0, "+one"), 4) << "the position given is ignored";
  EXPECT_EQ(write_at(af, 100, "+two"), 4);
  fput(af);
  EXPECT_EQ(read_at(0, 64), "head+one+two");
}

TEST_F(RamfsFile, WriteSizeLimits) {
  fs->sb.s_maxbytes = 0x7FFFFFFFFFFLL;
  struct c {
    const char *what;
    unsigned flags;
    u32 fsize_limit;
    loff_t maxbytes;
    loff_t pos;
    ssize_t ret;
    int signals;
  };
  constexpr u32 INF = RLIM_INFINITY;
  constexpr loff_t BIG = 0x7FFFFFFFFFFLL;
  for (const c &k : {
           c{"below 2 GiB - 1 without large files: cut to end there", 0, INF, BIG, 0x7FFFFFFE, 1, 0},
           c{"at 2 GiB - 1 without large files", 0, INF, BIG, 0x7FFFFFFF, -EFBIG, 0},
           c{"at 2 GiB - 1 with large files", O_LARGEFILE, INF, BIG, 0x7FFFFFFF, 10, 0},
           c{"at the file-size limit", O_LARGEFILE, 8192, BIG, 8192, -EFBIG, 1},
           c{"crossing the file-size limit: cut", O_LARGEFILE, 8192, BIG, 8190, 2, 0},
           c{"at the filesystem's maximum size", O_LARGEFILE, INF, 0x10000, 0x10000, -EFBIG, 0},
           c{"crossing the filesystem's maximum size: cut", O_LARGEFILE, INF, 0x10000, 0xFFFD, 3, 0},
       }) {
    SCOPED_TRACE(k.what);
    fs->sig.rlim[RLIMIT_FSIZE].rlim_cur = k.fsize_limit;
    fs->sb.s_maxbytes = k.maxbytes;
    file *wf = open(k.flags);
    EXPECT_EQ(write_at(wf, k.pos, "0123456789"), k.ret);
    EXPECT_EQ(sigxfsz(), k.signals);
    if (k.ret > 0) EXPECT_EQ(i_size_read(ino), k.pos + k.ret);
    fput(wf);
    truncate_setsize(ino, 0);
    EXPECT_EQ(ino->i_mapping->nrpages, 0u);
  }
  fs->sig.rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
}

TEST_F(RamfsFile, ShrinkingDropsPagesAndZeroesTheTail) {
  ASSERT_EQ(write_at(f, 0, std::string(3 * 4096, 'y')), 3 * 4096);
  EXPECT_EQ(ino->i_mapping->nrpages, 3u);
  truncate_setsize(ino, 4096 + 10);
  EXPECT_EQ(ino->i_mapping->nrpages, 2u);
  // Growing again shows zeros after the old end, not the old bytes.
  truncate_setsize(ino, 3 * 4096);
  EXPECT_EQ(read_at(4096, 4096), std::string(10, 'y') + std::string(4086, '\0'));
  EXPECT_EQ(read_at(2 * 4096, 4096), std::string(4096, '\0'));
}

}  // namespace
