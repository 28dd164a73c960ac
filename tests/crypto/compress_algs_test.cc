// The compression algorithms "deflate" and "lzo" through the one-shot
// compressor and the acomp interface over scomp: round trips of random and
// incompressible data up to 256 KiB, interoperation of deflate with GNU
// gzip's own inflate and deflate (separate processes), the raw stream
// format, output bounds and the LZO adapter's work area.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crc32.h>
#include <varnu/crypto.h>
#include <varnu/crypto/acompress.h>
#include <varnu/crypto/compress.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include <minilzo.h>

namespace varnu {
int cryptomgr_init();
void cryptomgr_exit();
}  // namespace varnu

namespace {

using namespace varnu;
using bytes = std::vector<u8>;

// Compressible: a small alphabet with repeats; incompressible: random.
bytes sample(size_t n, bool random, u32 seed) {
  std::mt19937 rng(seed);
  bytes v(n);
  for (size_t i = 0; i < n; i++) {
    if (random)
      v[i] = static_cast<u8>(rng());
    else
      v[i] = (i > 40 && rng() % 3) ? v[i - 1 - rng() % 40] : "varnu box "[rng() % 10];
  }
  return v;
}

// A kernel buffer with guard bytes after the given room.
struct kbuf {
  u8 *p;
  size_t room;
  static constexpr size_t GUARD = 64;
  explicit kbuf(size_t n) : p(static_cast<u8 *>(vmalloc(n + GUARD))), room(n) { memset(p, 0xcc, n + GUARD); }
  ~kbuf() { vfree(p); }
  bool guard_intact() const {
    for (size_t i = 0; i < GUARD; i++)
      if (p[room + i] != 0xcc) return false;
    return true;
  }
};

std::string run(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

std::string temp_path(const char *tag) {
  return std::string("/tmp/varnu_compress_") + std::to_string(getpid()) + "_" + tag;
}

void write_file(const std::string &path, const u8 *data, size_t n) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (n) ASSERT_EQ(fwrite(data, 1, n, f), n);
  fclose(f);
}

class Compression : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(deflate_mod_init(), 0);
    ASSERT_EQ(lzo_mod_init(), 0);
  }
  void TearDown() override {
    lzo_mod_fini();
    deflate_mod_fini();
    cryptomgr_exit();
  }
};

TEST_F(Compression, Records) {
  for (const char *name : {"deflate", "lzo"}) {
    crypto_comp *c = crypto_alloc_comp(name, 0, 0);
    ASSERT_FALSE(IS_ERR(c)) << name;
    EXPECT_STREQ(c->base.__crt_alg->cra_driver_name, (std::string(name) + "-generic").c_str());
    crypto_free_comp(c);
    crypto_acomp *a = crypto_alloc_acomp(name, 0, 0);
    ASSERT_FALSE(IS_ERR(a)) << name;
    crypto_free_acomp(a);
  }
  // The dictionary follows the library's need: 16384 pointer-sized slots.
  EXPECT_EQ(lzo_work_area_size(), 16384u * sizeof(void *));
  EXPECT_EQ(lzo_work_area_size(), static_cast<unsigned>(LZO1X_1_MEM_COMPRESS));
}

TEST_F(Compression, LegacyRoundTrips) {
  for (const char *name : {"deflate", "lzo"}) {
    crypto_comp *c = crypto_alloc_comp(name, 0, 0);
    ASSERT_FALSE(IS_ERR(c));
    u32 seed = 1;
    for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(4096), size_t(65536), size_t(200000), size_t(262144)})
      for (bool random : {false, true}) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(n) + (random ? " random" : " text"));
        bytes in = sample(n, random, seed++);
        size_t room = n + n / 16 + 64 + 3;
        kbuf packed(room), out(n);
        unsigned plen = room;
        ASSERT_EQ(crypto_comp_compress(c, in.data(), n, packed.p, &plen), 0);
        EXPECT_TRUE(packed.guard_intact());
        if (!random && n >= 4096) EXPECT_LT(plen, n);
        unsigned olen = n;
        ASSERT_EQ(crypto_comp_decompress(c, packed.p, plen, out.p, &olen), 0);
        EXPECT_EQ(olen, n);
        EXPECT_TRUE(n == 0 || memcmp(out.p, in.data(), n) == 0);
        EXPECT_TRUE(out.guard_intact());
      }
    crypto_free_comp(c);
  }
}

// The acomp interface over the scomp records (per-processor scratches).
TEST_F(Compression, AcompRoundTrips) {
  for (const char *name : {"deflate", "lzo"}) {
    crypto_acomp *tfm = crypto_alloc_acomp(name, 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    for (size_t n : {size_t(1), size_t(3000), size_t(65536)}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(n));
      bytes in = sample(n, n == 3000, 77);
      size_t room = n + n / 16 + 64 + 3;
      kbuf src(n), packed(room), out(n);
      memcpy(src.p, in.data(), n);
      scatterlist ss, ds, os;
      sg_init_one(&ss, src.p, n);
      sg_init_one(&ds, packed.p, room);
      acomp_req *req = acomp_request_alloc(tfm);
      ASSERT_NE(req, nullptr);
      acomp_request_set_params(req, &ss, &ds, n, room);
      ASSERT_EQ(crypto_acomp_compress(req), 0);
      unsigned plen = req->dlen;
      sg_init_one(&ds, packed.p, plen);
      sg_init_one(&os, out.p, n);
      acomp_request_set_params(req, &ds, &os, plen, n);
      ASSERT_EQ(crypto_acomp_decompress(req), 0);
      EXPECT_EQ(req->dlen, n);
      EXPECT_TRUE(n == 0 || memcmp(out.p, in.data(), n) == 0);
      acomp_request_free(req);
    }
    crypto_free_acomp(tfm);
  }
}

// LZO must never write past the room it was given, whatever the input.
TEST_F(Compression, LzoOutputBounds) {
  crypto_comp *c = crypto_alloc_comp("lzo", 0, 0);
  ASSERT_FALSE(IS_ERR(c));
  for (size_t n : {size_t(100), size_t(5000), size_t(200000)}) {
    bytes in = sample(n, true, 9);
    // Random data does not shrink: too little room is refused; with a
    // little more than its size it may fit.  Either way nothing is
    // written past the room.
    for (size_t room : {n / 2, n, n + n / 64, n + n / 32}) {
      kbuf packed(room);
      unsigned plen = room;
      int err = crypto_comp_compress(c, in.data(), n, packed.p, &plen);
      if (room <= n)
        EXPECT_EQ(err, -EINVAL) << n << " " << room;
      else if (!err)
        EXPECT_LE(plen, room);
      else
        EXPECT_EQ(err, -EINVAL);
      EXPECT_TRUE(packed.guard_intact()) << n << " " << room;
    }
  }
  // Decompression into one byte too little fails; the exact size works.
  bytes in = sample(10000, false, 3);
  kbuf packed(11000);
  unsigned plen = 11000;
  ASSERT_EQ(crypto_comp_compress(c, in.data(), in.size(), packed.p, &plen), 0);
  kbuf small(9999), exact(10000);
  unsigned olen = 9999;
  EXPECT_EQ(crypto_comp_decompress(c, packed.p, plen, small.p, &olen), -EINVAL);
  EXPECT_TRUE(small.guard_intact());
  olen = 10000;
  EXPECT_EQ(crypto_comp_decompress(c, packed.p, plen, exact.p, &olen), 0);
  EXPECT_EQ(olen, 10000u);
  // Corrupt input is refused.
  packed.p[plen / 2] ^= 0xff;
  packed.p[plen / 2 + 1] ^= 0x5a;
  olen = 10000;
  int err = crypto_comp_decompress(c, packed.p, plen - 3, exact.p, &olen);
  EXPECT_EQ(err, -EINVAL);
  crypto_free_comp(c);
}

TEST_F(Compression, DeflateFormatAndErrors) {
  crypto_comp *c = crypto_alloc_comp("deflate", 0, 0);
  ASSERT_FALSE(IS_ERR(c));
  // Empty input: a valid raw stream that inflates to nothing.
  kbuf packed(300000), out(300000);
  unsigned plen = 64;
  ASSERT_EQ(crypto_comp_compress(c, nullptr, 0, packed.p, &plen), 0);
  EXPECT_GT(plen, 0u);
  unsigned olen = 10;
  ASSERT_EQ(crypto_comp_decompress(c, packed.p, plen, out.p, &olen), 0);
  EXPECT_EQ(olen, 0u);
  // No zlib header: a zlib stream starts with 0x78 (CMF of an 8-bit
  // method with a 32 KiB window); a raw block header's low bits are its
  // type, never 3.
  bytes in = sample(50000, false, 5);
  plen = 300000;
  ASSERT_EQ(crypto_comp_compress(c, in.data(), in.size(), packed.p, &plen), 0);
  EXPECT_NE(packed.p[0], 0x78);
  EXPECT_NE((packed.p[0] >> 1) & 3, 3);
  // Output that does not fit.
  unsigned small = plen - 1;
  EXPECT_EQ(crypto_comp_compress(c, in.data(), in.size(), packed.p, &small), -EINVAL);
  plen = 300000;
  ASSERT_EQ(crypto_comp_compress(c, in.data(), in.size(), packed.p, &plen), 0);
  // A stream cut short.
  olen = 300000;
  EXPECT_EQ(crypto_comp_decompress(c, packed.p, plen / 2, out.p, &olen), -EINVAL);
  olen = 300000;
  ASSERT_EQ(crypto_comp_decompress(c, packed.p, plen, out.p, &olen), 0);
  EXPECT_EQ(olen, in.size());
  crypto_free_comp(c);
}

// Kernel output inflates with GNU gzip's own implementation (wrapped in a
// gzip member), and gzip's output (short inputs, so its distances fit the
// 2 KiB window) inflates in the kernel.
TEST_F(Compression, DeflateInteroperatesWithGzip) {
  if (system("gzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "gzip not installed";
  crypto_comp *c = crypto_alloc_comp("deflate", 0, 0);
  ASSERT_FALSE(IS_ERR(c));
  std::string gz = temp_path("k.gz"), raw = temp_path("raw");
  u32 seed = 100;
  for (size_t n : {size_t(0), size_t(1), size_t(777), size_t(4096), size_t(100000), size_t(262144)})
    for (bool random : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (random ? " random" : " text"));
      bytes in = sample(n, random, seed++);
      kbuf packed(n + n / 8 + 1024);
      unsigned plen = n + n / 8 + 1024;
      ASSERT_EQ(crypto_comp_compress(c, in.data(), n, packed.p, &plen), 0);
      bytes member = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
      member.insert(member.end(), packed.p, packed.p + plen);
      u32 crc = ~crc32_le(~0u, in.data(), n), size = n;
      for (int i = 0; i < 4; i++) member.push_back(static_cast<u8>(crc >> (8 * i)));
      for (int i = 0; i < 4; i++) member.push_back(static_cast<u8>(size >> (8 * i)));
      write_file(gz, member.data(), member.size());
      std::string got = run("gzip -dc < " + gz);
      EXPECT_EQ(got.size(), n);
      EXPECT_TRUE(got == std::string(in.begin(), in.end()));
    }
  for (size_t n : {size_t(0), size_t(10), size_t(500), size_t(2000)})
    for (int level : {1, 6, 9}) {
      SCOPED_TRACE(std::to_string(n) + " level " + std::to_string(level));
      bytes in = sample(n, false, seed++);
      write_file(raw, in.data(), n);
      std::string z = run("gzip -n -c -" + std::to_string(level) + " < " + raw);
      ASSERT_GE(z.size(), 18u);
      ASSERT_EQ(static_cast<u8>(z[3]), 0);  // no optional fields
      kbuf src(z.size()), out(n + 1);
      memcpy(src.p, z.data() + 10, z.size() - 18);
      unsigned olen = n + 1;
      ASSERT_EQ(crypto_comp_decompress(c, src.p, z.size() - 18, out.p, &olen), 0);
      EXPECT_EQ(olen, n);
      EXPECT_TRUE(n == 0 || memcmp(out.p, in.data(), n) == 0);
    }
  unlink(gz.c_str());
  unlink(raw.c_str());
  crypto_free_comp(c);
}

}  // namespace
