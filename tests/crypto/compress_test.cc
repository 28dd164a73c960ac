// The compression kinds (scomp, and acomp over scomp with its scratch
// buffers and API-allocated destination lists) and the public-key and
// key-agreement frontends, with toy algorithms.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto/acompress.h>
#include <varnu/crypto/akcipher.h>
#include <varnu/seq_file.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {
// These hooks into the crypto manager are declared here; crypto_scomp_scratches_present lets the
// tests see whether the shared scomp scratch buffers exist at a given moment.
int cryptomgr_init();
void cryptomgr_exit();
int crypto_proc_read(seq_file *m, loff_t *pos);
bool crypto_scomp_scratches_present();
}  // namespace varnu

namespace {

using namespace varnu;

// These count context lifetimes: the tests expect one allocation when an acomp request is
// allocated and one free when it is released.
int ctx_allocs = 0, ctx_frees = 0;
void *toy_alloc_ctx(crypto_scomp *) {
  ctx_allocs++;
  return kmalloc(8, GFP_KERNEL);
}
void toy_free_ctx(crypto_scomp *, void *ctx) {
  ctx_frees++;
  kfree(ctx);
}
// "Compression": each byte complemented, refusing output beyond the room.
int toy_comp(crypto_scomp *, const u8 *src, unsigned slen, u8 *dst, unsigned *dlen, void *ctx) {
  EXPECT_NE(ctx, nullptr);
  // Output is exactly as long as the input, so any room below slen is refused; for example slen 10
  // with dlen 9 returns -EINVAL.
  if (*dlen < slen) return -EINVAL;
  for (unsigned i = 0; i < slen; i++) dst[i] = static_cast<u8>(~src[i]);
  *dlen = slen;
  return 0;
}
// A compressor that ignores the room it is given (writes slen + 16 bytes,
// within the scratch) and reports it.
int overrun_comp(crypto_scomp *, const u8 *src, unsigned slen, u8 *dst, unsigned *dlen, void *) {
  // This ignores *dlen; with slen 8 and a 20-byte room it writes and reports 24 bytes, which the
  // acomp layer must reject rather than copy out.
  unsigned n = slen + 16;
  memset(dst, 0x5a, n);
  *dlen = n;
  return 0;
}

// The same function serves both directions because complementing every byte is its own inverse.
scomp_algorithm make_scomp(const char *name, decltype(scomp_algorithm::compress) fn) {
  scomp_algorithm a{};
  a.alloc_ctx = toy_alloc_ctx;
  a.free_ctx = toy_free_ctx;
  a.compress = fn;
  a.decompress = fn;
  strcpy(a.base.cra_name, name);
  return a;
}

class CryptoCompress : public testing::Test {
 protected:
  scomp_algorithm toy = make_scomp("tz", toy_comp);
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(crypto_register_scomp(&toy), 0);
    // The counters are reset after registration, so they cover only the test body.
    ctx_allocs = ctx_frees = 0;
  }
  void TearDown() override {
    EXPECT_EQ(crypto_unregister_scomp(&toy), 0);
    // Once the last scomp algorithm is unregistered, its scratches must be gone.
    EXPECT_FALSE(crypto_scomp_scratches_present());
    cryptomgr_exit();
  }
};

TEST_F(CryptoCompress, AcompOverScompLimits) {
  crypto_acomp *tfm = crypto_alloc_acomp("tz", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  EXPECT_STREQ(tfm->base.__crt_alg->cra_driver_name, "tz-generic");
  acomp_req *req = acomp_request_alloc(tfm);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(ctx_allocs, 1);

  // 131073 is one byte past 131072, the largest length the cases below accept.
  const unsigned big = 131073;
  u8 *src = static_cast<u8 *>(vmalloc(big));
  u8 *dst = static_cast<u8 *>(vmalloc(big));
  for (unsigned i = 0; i < big; i++) src[i] = static_cast<u8>(i * 7);
  scatterlist ssg[1], dsg[1];
  sg_init_one(ssg, src, big);
  sg_init_one(dsg, dst, big);
  struct {
    unsigned slen, dlen;
    bool with_dst;
    int want;
  } cases[] = {
      {131072, 131072, true, 0}, {131073, 131073, true, -EINVAL}, {0, 10, true, -EINVAL},
      {10, 0, true, -EINVAL},    {10, 9, true, -EINVAL},          {10, 500000, true, 0},
  };
  for (auto &c : cases) {
    // The flags are cleared each case so that a flag set by an earlier request cannot change how
    // the next one is handled.
    req->flags = 0;
    acomp_request_set_params(req, ssg, c.with_dst ? dsg : nullptr, c.slen, c.dlen);
    EXPECT_EQ(crypto_acomp_compress(req), c.want) << c.slen << " " << c.dlen;
    if (!c.want) {
      EXPECT_EQ(req->dlen, c.slen);
      // Checking the last byte confirms the whole slen was processed; with dlen 500000 only 10
      // bytes are written, even though the buffer holds just 131073.
      EXPECT_EQ(dst[c.slen - 1], static_cast<u8>(~src[c.slen - 1]));
    }
  }
  // No source list at all.
  acomp_request_set_params(req, nullptr, dsg, 10, 10);
  EXPECT_EQ(crypto_acomp_compress(req), -EINVAL);
  acomp_request_free(req);
  EXPECT_EQ(ctx_frees, 1);
  vfree(src);
  vfree(dst);
  crypto_free_acomp(tfm);
  // A count of 1 means only the registration still holds a reference after the handle is freed.
  EXPECT_EQ(atomic_read(&toy.base.cra_refcnt), 1);
}

TEST_F(CryptoCompress, ApiAllocatedDestinationIsFreedWithTheRequest) {
  crypto_acomp *tfm = crypto_alloc_acomp("tz", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  acomp_req *req = acomp_request_alloc(tfm);
  u8 *src = static_cast<u8 *>(kmalloc(9000, GFP_KERNEL));
  for (int i = 0; i < 9000; i++) src[i] = static_cast<u8>(i);
  scatterlist ssg[1];
  sg_init_one(ssg, src, 9000);
  // A null destination with dlen 0 asks the API to allocate the output list, which the next line
  // checks.
  acomp_request_set_params(req, ssg, nullptr, 9000, 0);
  EXPECT_TRUE(req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT);
  // Decompression runs the same complement, so the output is ~i for each i.
  ASSERT_EQ(crypto_acomp_decompress(req), 0);
  ASSERT_NE(req->dst, nullptr);
  EXPECT_EQ(sg_nents(req->dst), 3);  // ceil(9000 / 4096) pages
  std::vector<u8> out(9000);
  EXPECT_EQ(sg_copy_to_buffer(req->dst, 3, out.data(), 9000), 9000u);
  for (int i = 0; i < 9000; i++) ASSERT_EQ(out[i], static_cast<u8>(~i)) << i;
  acomp_request_free(req);  // frees the pages and the list (leak accounting checks)
  kfree(src);
  crypto_free_acomp(tfm);
}

TEST_F(CryptoCompress, OutputBeyondTheRoomIsRefused) {
  scomp_algorithm bad = make_scomp("tover", overrun_comp);
  ASSERT_EQ(crypto_register_scomp(&bad), 0);
  crypto_acomp *tfm = crypto_alloc_acomp("tover", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  acomp_req *req = acomp_request_alloc(tfm);
  u8 *mem = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
  memset(mem, 0, 64);
  scatterlist ssg[1], dsg[1];
  sg_init_one(ssg, mem, 8);
  sg_init_one(dsg, mem + 32, 20);
  acomp_request_set_params(req, ssg, dsg, 8, 20);
  EXPECT_EQ(crypto_acomp_compress(req), -EINVAL);
  // mem[52] is 32 + 20, the first byte past the caller's destination.
  EXPECT_EQ(mem[52], 0);  // nothing written past the caller's 20 bytes
  // Even the first destination byte is untouched, so nothing is copied out on refusal.
  EXPECT_EQ(mem[32], 0);
  acomp_request_free(req);
  kfree(mem);
  crypto_free_acomp(tfm);
  // Two scomp algorithms share the scratches; removing one keeps them.
  EXPECT_EQ(crypto_unregister_scomp(&bad), 0);
  // The fixture's "tz" is still registered, which keeps the scratches alive.
  EXPECT_TRUE(crypto_scomp_scratches_present());
}

TEST_F(CryptoCompress, ScratchAllocationFailureRefusesRegistration) {
  EXPECT_EQ(crypto_unregister_scomp(&toy), 0);
  EXPECT_FALSE(crypto_scomp_scratches_present());
  // With the scratches gone, registration must allocate them again; the injected failures make it
  // return -ENOMEM and leave none behind.
  host::fail_allocations(0, 5);
  EXPECT_EQ(crypto_register_scomp(&toy), -ENOMEM);
  host::stop_failing_allocations();
  EXPECT_FALSE(crypto_scomp_scratches_present());
  // Registering again lets TearDown's unregister succeed.
  ASSERT_EQ(crypto_register_scomp(&toy), 0);
}

int ak_inits = 0, ak_exits = 0;
// The comma expression counts the call and then returns 0.
int ak_init(crypto_akcipher *) { return ak_inits++, 0; }
void ak_exit(crypto_akcipher *) { ak_exits++; }
int kpp_init(crypto_kpp *) { return 0; }

TEST_F(CryptoCompress, PublicKeyAndKeyAgreementFrontendsAndProc) {
  akcipher_algorithm ak{};
  ak.init = ak_init;
  ak.exit = ak_exit;
  strcpy(ak.base.cra_name, "tak");
  ASSERT_EQ(crypto_register_akcipher(&ak), 0);
  kpp_algorithm kp{};
  kp.init = kpp_init;
  strcpy(kp.base.cra_name, "tkpp");
  ASSERT_EQ(crypto_register_kpp(&kp), 0);
  crypto_akcipher *a = crypto_alloc_akcipher("tak", 0, 0);
  ASSERT_FALSE(IS_ERR(a));
  EXPECT_EQ(ak_inits, 1);
  crypto_free_akcipher(a);
  EXPECT_EQ(ak_exits, 1);
  crypto_kpp *k = crypto_alloc_kpp("tkpp", 0, 0);
  ASSERT_FALSE(IS_ERR(k));
  crypto_free_kpp(k);
  // "tak" is registered as an akcipher, so looking it up as a kpp finds nothing.
  EXPECT_EQ(PTR_ERR(crypto_alloc_kpp("tak", 0, 0)), -ENOENT);  // wrong kind

  char buf[4096];
  seq_file m{};
  m.buf = buf;
  m.size = sizeof(buf);
  loff_t pos = 0;
  // The /proc text is written into the 4096-byte buffer, and m.count gives how many bytes were
  // produced.
  crypto_proc_read(&m, &pos);
  std::string s(buf, m.count);
  for (const char *line : {"type         : scomp\n", "type         : akcipher\n", "type         : kpp\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line;
  // Both are removed before TearDown unregisters the scomp and shuts down the manager.
  crypto_unregister_kpp(&kp);
  crypto_unregister_akcipher(&ak);
}

}  // namespace
