// Symmetric cipher interfaces and the walks, with toy modes: an ECB-like
// blkcipher (16-byte blocks), a CTR-like blkcipher (block size 1, walked in
// 16-byte pieces) and a native skcipher stream mode.  The walk geometry
// cases, and a seeded property test: any fragmentation of source and
// destination (odd lengths, page crossings, misaligned fragments, in place
// or not) gives the same bytes as the flat reference.
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/seq_file.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/slab.h>

namespace varnu {
// The manager is started before any registration in SetUp and stopped after all of them are undone
// in TearDown.
int cryptomgr_init();
void cryptomgr_exit();
// Fills the seq_file with the text report of every registered algorithm; KeysAndLimits reads it
// back and searches it for the records of tstream and the blkcipher modes.
int crypto_proc_read(seq_file *m, loff_t *pos);
}  // namespace varnu

namespace {

using namespace varnu;

// Transform context of the blkcipher toy modes; make_blk sizes cra_ctxsize from it, so
// toy_setkey's 16-byte memset stays inside.
struct key_ctx {
  u8 key[16];
};

// Global because the modes are plain function pointers with no test context; each mode appends
// walk.nbytes once per piece it is offered, and the tests compare the list to the expected walk
// geometry.
std::vector<unsigned> pieces;  // nbytes of each piece the modes were given

// Key lengths from 8 to 16 come through make_blk's limits; the memset first zero-pads a shorter
// key so the 16 key bytes the modes read are always defined.
int toy_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  // The framework must hand over a key aligned to the algorithm's mask even when the caller's is
  // not (KeysAndLimits passes k + 1), so a misaligned key here fails the test.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(key) & crypto_tfm_alg_alignmask(tfm), 0u);
  memset(crypto_tfm_ctx(tfm), 0, 16);
  memcpy(crypto_tfm_ctx(tfm), key, keylen);
  return 0;
}

// ECB-like: each block b -> b ^ key, then +1 on every byte.
void ref_ecb(u8 *p, size_t n, const u8 *key) {
  // Indexes the key by position in the whole buffer; the modes index by position within a piece,
  // which agrees because every piece starts on a 16-byte boundary of the stream.
  for (size_t i = 0; i < n; i++) p[i] = static_cast<u8>((p[i] ^ key[i % 16]) + 1);
}

int toy_ecb_crypt(blkcipher_req *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  const u8 *key = static_cast<key_ctx *>(crypto_tfm_ctx(desc->tfm))->key;
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  while (!err && walk.nbytes) {
    unsigned n = walk.nbytes;
    pieces.push_back(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(walk.src.virt.addr) & walk.alignmask, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(walk.dst.virt.addr) & walk.alignmask, 0u);
    // Only whole blocks are processed; the n % 16 bytes are returned to blkcipher_walk_done as
    // unprocessed, so the walk offers them again, through a bounce block if a block straddles
    // fragments, or fails with -EINVAL if they are all that remain (19 bytes: one piece of 19, 3
    // returned, then -EINVAL).
    unsigned whole = n - n % 16;
    for (unsigned i = 0; i < whole; i++)
      walk.dst.virt.addr[i] = static_cast<u8>((walk.src.virt.addr[i] ^ key[i % 16]) + 1);
    err = blkcipher_walk_done(desc, &walk, n % 16);
  }
  return err;
}

// CTR-like: keystream byte j of block c = key[j] + counter (IV, a 16-byte
// big-endian number incremented per block); a partial last block is fine.
void ref_ctr(u8 *p, size_t n, const u8 *key, u8 *iv) {
  for (size_t off = 0; off < n; off += 16) {
    // Only iv[14] and iv[15] enter the keystream; with iv[15] = 0xff the first block adds 0xff
    // and, after the carry, the second adds 3 (iv[14] = 1 times 3).
    for (size_t j = 0; j < 16 && off + j < n; j++) p[off + j] ^= static_cast<u8>(key[j] + iv[15] + iv[14] * 3);
    crypto_inc(iv, 16);
  }
}

int toy_ctr_crypt(blkcipher_req *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  const u8 *key = static_cast<key_ctx *>(crypto_tfm_ctx(desc->tfm))->key;
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  // Asks the walk for pieces of at least one 16-byte block, so the loop below sees whole blocks
  // except for a short tail at the end of the request.
  int err = blkcipher_walk_virt_block(desc, &walk, 16);
  while (!err && walk.nbytes >= 16) {
    unsigned n = walk.nbytes;
    pieces.push_back(n);
    unsigned done = 0;
    // The counter advances once per 16 bytes processed in the walk's own IV copy, which the walk
    // is expected to return to the caller's IV at the end.
    for (; n - done >= 16; done += 16) {
      for (int j = 0; j < 16; j++)
        walk.dst.virt.addr[done + j] =
            walk.src.virt.addr[done + j] ^ static_cast<u8>(key[j] + walk.iv[15] + walk.iv[14] * 3);
      crypto_inc(walk.iv, 16);
    }
    // Leftover bytes below one block are handed back; for 20 bytes in one fragment this gives
    // pieces 20 then 4.
    err = blkcipher_walk_done(desc, &walk, n - done);
  }
  // A remainder under 16 bytes can only be the request's tail, so it is encrypted with a partial
  // keystream and the walk finished with nothing left.
  if (!err && walk.nbytes) {
    unsigned n = walk.nbytes;
    pieces.push_back(n);
    for (unsigned j = 0; j < n; j++)
      walk.dst.virt.addr[j] = walk.src.virt.addr[j] ^ static_cast<u8>(key[j] + walk.iv[15] + walk.iv[14] * 3);
    crypto_inc(walk.iv, 16);
    err = blkcipher_walk_done(desc, &walk, 0);
  }
  return err;
}

// Native skcipher: a stream mode over skcipher_walk (byte i -> ^ key[i%16] ^ i).
void ref_stream(u8 *p, size_t n, const u8 *key) {
  // The position is truncated to a byte, so the stream repeats every 256 bytes; sk_crypt and
  // async_crypt apply the same truncation.
  for (size_t i = 0; i < n; i++) p[i] ^= static_cast<u8>(key[i % 16] ^ i);
}
int sk_setkey(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  if (keylen != 16) return -EINVAL;
  memcpy(crypto_skcipher_ctx(tfm), key, 16);
  return 0;
}
int sk_crypt(skcipher_req *req) {
  const u8 *key = static_cast<u8 *>(crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)));
  skcipher_walk walk{};
  // Synchronous virtual walk; an error from setting it up shows as walk.nbytes being zero, and err
  // carries it out.
  int err = skcipher_walk_virt(&walk, req, false);
  size_t pos = 0;
  while (walk.nbytes) {
    unsigned n = walk.nbytes;
    pieces.push_back(n);
    u8 *s = static_cast<u8 *>(walk.src.virt.addr), *d = static_cast<u8 *>(walk.dst.virt.addr);
    // pos runs on across pieces, so each byte is keyed by its offset in the whole request, not
    // within the piece.
    for (unsigned i = 0; i < n; i++, pos++) d[i] = s[i] ^ static_cast<u8>(key[pos % 16] ^ pos);
    err = skcipher_walk_done(&walk, 0);
  }
  return err;
}

// ECB-like over the physical-mode blkcipher walk: pieces as page and offset.
int toy_phys_ecb_crypt(blkcipher_req *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  const u8 *key = static_cast<key_ctx *>(crypto_tfm_ctx(desc->tfm))->key;
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_phys(desc, &walk);
  while (!err && walk.nbytes) {
    unsigned n = walk.nbytes;
    pieces.push_back(n);
    EXPECT_EQ(walk.src.phys.offset & walk.alignmask, 0u);
    EXPECT_EQ(walk.dst.phys.offset & walk.alignmask, 0u);
    EXPECT_LE(walk.src.phys.offset + n, PAGE_SIZE);
    u8 *s = static_cast<u8 *>(page_address(walk.src.phys.page)) + walk.src.phys.offset;
    u8 *d = static_cast<u8 *>(page_address(walk.dst.phys.page)) + walk.dst.phys.offset;
    unsigned whole = n - n % 16;
    for (unsigned i = 0; i < whole; i++) d[i] = static_cast<u8>((s[i] ^ key[i % 16]) + 1);
    err = blkcipher_walk_done(desc, &walk, n % 16);
  }
  return err;
}

// Asynchronous modes: the walk hands out page and offset; the "hardware"
// runs only after the walk has handed out every piece, and the bounced
// data reaches the destination in skcipher_walk_complete.
struct hw_piece {
  // Source and destination page, their offsets, the byte count, and the stream offset pos where
  // the piece starts, kept so the deferred pass can key each byte by its absolute position.
  page *sp, *dp;
  unsigned so, dof, n;
  size_t pos;
};
u8 *phys_addr_of(page *p, unsigned off) { return static_cast<u8 *>(page_address(p)) + off; }

// Shared by the async ECB-like and stream modes: the walk loop only records pieces, all
// computation happens after the walk has ended, and skcipher_walk_complete must then run so
// bounced blocks are copied to their destination.
int async_crypt(skcipher_req *req, bool ecb_mode) {
  const u8 *key = static_cast<u8 *>(crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)));
  skcipher_walk walk{};
  int err = skcipher_walk_async(&walk, req);
  std::vector<hw_piece> hw;
  size_t pos = 0;
  while (!err && walk.nbytes) {
    // ECB keeps only whole blocks and returns the rest to the walk; stream mode consumes every
    // byte of the piece.
    unsigned n = walk.nbytes, use = ecb_mode ? n - n % 16 : n;
    pieces.push_back(n);
    // The async modes have alignmask 3, so every page offset the walk gives out must be 4-byte
    // aligned and the piece must stay within one page.
    EXPECT_EQ(walk.src.phys.offset & 3, 0u);
    EXPECT_EQ(walk.dst.phys.offset & 3, 0u);
    EXPECT_LE(walk.src.phys.offset + n, PAGE_SIZE);
    EXPECT_LE(walk.dst.phys.offset + n, PAGE_SIZE);
    // A piece with no whole block is not queued, since nothing of it is processed yet.
    if (use) hw.push_back({walk.src.phys.page, walk.dst.phys.page, static_cast<unsigned>(walk.src.phys.offset),
                           static_cast<unsigned>(walk.dst.phys.offset), use, pos});
    pos += use;
    err = skcipher_walk_done(&walk, static_cast<int>(n - use));
  }
  // The deferred "hardware" pass; writes through the recorded pages, which for bounced pieces are
  // the walk's own buffers rather than the caller's memory.
  for (const hw_piece &h : hw) {
    u8 *s = phys_addr_of(h.sp, h.so), *d = phys_addr_of(h.dp, h.dof);
    for (unsigned i = 0; i < h.n; i++) {
      size_t at = h.pos + i;
      d[i] = ecb_mode ? static_cast<u8>((s[i] ^ key[at % 16]) + 1) : static_cast<u8>(s[i] ^ key[at % 16] ^ at);
    }
  }
  // Copies bounced output back and releases the walk's buffers; AsyncWalkPiecesAndCompletion
  // depends on the block across the 10/22 boundary arriving only here.
  skcipher_walk_complete(&walk, err);
  return err;
}
int async_ecb(skcipher_req *req) { return async_crypt(req, true); }

// ECB-like over the virtual skcipher walk (16-byte blocks: blocks that
// straddle fragments take the slow path).
int virt_ecb(skcipher_req *req) {
  const u8 *key = static_cast<u8 *>(crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)));
  skcipher_walk walk{};
  // Same ECB arithmetic as toy_ecb_crypt but over the skcipher walk, with pos carried across
  // pieces.
  int err = skcipher_walk_virt(&walk, req, false);
  size_t pos = 0;
  while (walk.nbytes) {
    // Bytes past the last whole block are returned so the walk re-offers them, bounced if they
    // straddle fragments.
    unsigned n = walk.nbytes, use = n - n % 16;
    pieces.push_back(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(walk.src.virt.addr) & 3, 0u);
    u8 *s = static_cast<u8 *>(walk.src.virt.addr), *d = static_cast<u8 *>(walk.dst.virt.addr);
    for (unsigned i = 0; i < use; i++) d[i] = static_cast<u8>((s[i] ^ key[(pos + i) % 16]) + 1);
    pos += use;
    err = skcipher_walk_done(&walk, static_cast<int>(n - use));
  }
  return err;
}
int async_stream(skcipher_req *req) { return async_crypt(req, false); }

// Builds a 16-byte-key skcipher with alignmask 3 and ALG_ASYNC; chunksize follows the block size,
// so the stream variant has chunks of 1 byte.
skcipher_algorithm make_async(const char *name, unsigned blocksize, int (*crypt)(skcipher_req *)) {
  skcipher_algorithm a{};
  a.setkey = sk_setkey;
  a.encrypt = a.decrypt = crypt;
  a.min_keysize = a.max_keysize = 16;
  a.chunksize = blocksize;
  strcpy(a.base.cra_name, name);
  a.base.cra_blocksize = blocksize;
  a.base.cra_alignmask = 3;
  a.base.cra_ctxsize = 16;
  a.base.cra_flags = ALG_ASYNC;
  return a;
}

// The blkcipher union is filled in order: setkey, encrypt, decrypt, no geniv, key sizes 8 to 16,
// then ivsize; the proc report shows the missing geniv as "<default>".
crypto_alg make_blk(const char *name, unsigned blocksize, unsigned ivsize, unsigned alignmask,
                    int (*crypt)(blkcipher_req *, scatterlist *, scatterlist *, unsigned)) {
  crypto_alg a{};
  strcpy(a.cra_name, name);
  a.cra_flags = ALG_TYPE_BLKCIPHER;
  a.cra_type = &crypto_blkcipher_type;
  a.cra_blocksize = blocksize;
  a.cra_alignmask = alignmask;
  a.cra_ctxsize = sizeof(key_ctx);
  a.cra_u.blkcipher = {toy_setkey, crypt, crypt, nullptr, 8, 16, ivsize};
  return a;
}

// Owns kmalloc buffers until it goes out of scope; the property tests make one per iteration, so
// each iteration frees its fragments.
struct bufs {
  std::vector<u8 *> v;
  u8 *get(size_t n) {
    v.push_back(static_cast<u8 *>(kmalloc(n, GFP_KERNEL)));
    return v.back();
  }
  ~bufs() {
    for (u8 *p : v) kfree(p);
  }
};

// Registers three blkcipher toys and four skciphers in SetUp and unregisters them in reverse order
// in TearDown, before stopping the manager.
class CryptoSkcipher : public testing::Test {
 protected:
  crypto_alg ecb = make_blk("tecb", 16, 0, 3, toy_ecb_crypt);
  crypto_alg ctr = make_blk("tctr", 1, 16, 3, toy_ctr_crypt);
  crypto_alg pecb = make_blk("tpecb", 16, 0, 3, toy_phys_ecb_crypt);
  skcipher_algorithm stream{};
  skcipher_algorithm aecb = make_async("taecb", 16, async_ecb);
  skcipher_algorithm astream = make_async("tastream", 1, async_stream);
  // Built with ALG_ASYNC like the others, but SetUp clears the flag before registration so the
  // virtual walk sees a synchronous algorithm.
  skcipher_algorithm secb = make_async("tsecb", 16, virt_ecb);
  void SetUp() override {
    ASSERT_EQ(cryptomgr_init(), 0);
    ASSERT_EQ(crypto_register_alg(&ecb), 0);
    ASSERT_EQ(crypto_register_alg(&ctr), 0);
    ASSERT_EQ(crypto_register_alg(&pecb), 0);
    stream.setkey = sk_setkey;
    stream.encrypt = sk_crypt;
    stream.decrypt = sk_crypt;
    stream.min_keysize = stream.max_keysize = 16;
    strcpy(stream.base.cra_name, "tstream");
    stream.base.cra_blocksize = 1;
    stream.base.cra_ctxsize = 16;
    ASSERT_EQ(crypto_register_skcipher(&stream), 0);
    ASSERT_EQ(crypto_register_skcipher(&aecb), 0);
    ASSERT_EQ(crypto_register_skcipher(&astream), 0);
    secb.base.cra_flags = 0;  // synchronous
    ASSERT_EQ(crypto_register_skcipher(&secb), 0);
    // Cleared after every registration, so each test starts with an empty piece record.
    pieces.clear();
  }
  void TearDown() override {
    crypto_unregister_skcipher(&secb);
    crypto_unregister_skcipher(&astream);
    crypto_unregister_skcipher(&aecb);
    crypto_unregister_skcipher(&stream);
    EXPECT_EQ(crypto_unregister_alg(&pecb), 0);
    EXPECT_EQ(crypto_unregister_alg(&ctr), 0);
    EXPECT_EQ(crypto_unregister_alg(&ecb), 0);
    cryptomgr_exit();
  }
  // Request memory is sized by the transform; there is no callback, and the request always
  // encrypts, which for these toys is also how decryption works.
  int run(crypto_skcipher *tfm, scatterlist *src, scatterlist *dst, unsigned len, u8 *iv) {
    std::vector<u8> reqmem(skcipher_request_size(tfm));
    skcipher_req *req = reinterpret_cast<skcipher_req *>(reqmem.data());
    skcipher_request_set_tfm(req, tfm);
    skcipher_request_set_callback(req, 0, nullptr, nullptr);
    skcipher_request_set_crypt(req, src, dst, len, iv);
    return crypto_skcipher_encrypt(req);
  }
};

const u8 KEY[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

TEST_F(CryptoSkcipher, WalkGeometry) {
  crypto_skcipher *tfm = crypto_alloc_skcipher("tecb", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  ASSERT_EQ(crypto_skcipher_setkey(tfm, KEY, 16), 0);
  bufs b;
  // One aligned 4096-byte fragment: one piece, no copy.
  u8 *page = reinterpret_cast<u8 *>(__get_free_page(GFP_KERNEL));
  memset(page, 7, 4096);
  scatterlist sg[2];
  sg_init_one(sg, page, 4096);
  // One page-sized aligned fragment: the walk offers it whole, 4096 bytes in a single piece.
  EXPECT_EQ(run(tfm, sg, sg, 4096, nullptr), 0);
  EXPECT_EQ(pieces, std::vector<unsigned>{4096});
  free_page(reinterpret_cast<unsigned long>(page));

  // 10 + 22 bytes: a slow block across the boundary, then 16 direct bytes.
  u8 *a = b.get(32), *c = b.get(32);
  std::vector<u8> flat(32);
  for (int i = 0; i < 32; i++) flat[i] = static_cast<u8>(i * 5);
  memcpy(a, flat.data(), 10);
  memcpy(c, flat.data() + 10, 22);
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], a, 10);
  sg_set_buf(&sg[1], c, 22);
  pieces.clear();
  EXPECT_EQ(run(tfm, sg, sg, 32, nullptr), 0);
  // 10 + 22 bytes: the first 16 come through a bounce block across the boundary, then 16 directly
  // from c at offset 6.
  EXPECT_EQ(pieces, (std::vector<unsigned>{16, 16}));
  ref_ecb(flat.data(), 32, KEY);
  EXPECT_EQ(memcmp(a, flat.data(), 10), 0);
  EXPECT_EQ(memcmp(c, flat.data() + 10, 22), 0);

  // 15 bytes: -EINVAL, nothing written; 19 bytes: 16 processed, then
  // -EINVAL for the 3 left.
  u8 *d = b.get(32);
  memset(d, 0x33, 32);
  sg_init_one(sg, d, 15);
  EXPECT_EQ(run(tfm, sg, sg, 15, nullptr), -EINVAL);
  // A total below one block fails before any piece, so the fill byte is untouched.
  EXPECT_EQ(d[0], 0x33);
  sg_init_one(sg, d, 19);
  pieces.clear();
  EXPECT_EQ(run(tfm, sg, sg, 19, nullptr), -EINVAL);
  EXPECT_EQ(pieces, std::vector<unsigned>{19});

  // The blkcipher request itself carries the bad-block-length bit.
  crypto_tfm *inner = __crypto_alloc_tfm(crypto_mod_get(&ecb), ALG_TYPE_BLKCIPHER, ALG_TYPE_MASK);
  ASSERT_FALSE(IS_ERR(inner));
  blkcipher_req desc = {inner, nullptr, 0};
  sg_init_one(sg, d, 15);
  EXPECT_EQ(inner->crt_u.blkcipher.encrypt(&desc, sg, sg, 15), -EINVAL);
  EXPECT_TRUE(desc.flags & TFM_RES_BAD_BLOCK_LEN);
  crypto_free_tfm(inner);
  crypto_free_skcipher(tfm);
}

TEST_F(CryptoSkcipher, CtrPiecesAndIvCopyBack) {
  crypto_skcipher *tfm = crypto_alloc_skcipher("tctr", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  EXPECT_EQ(crypto_skcipher_ivsize(tfm), 16u);
  ASSERT_EQ(crypto_skcipher_setkey(tfm, KEY, 16), 0);
  bufs b;
  u8 *p = b.get(64);
  std::vector<u8> flat(20);
  for (int i = 0; i < 20; i++) flat[i] = p[i] = static_cast<u8>(i);
  scatterlist sg[1];
  sg_init_one(sg, p, 20);
  u8 *ivmem = b.get(32);
  u8 *iv = ivmem + 1;  // an IV at an odd address
  memset(iv, 0, 16);
  iv[15] = 0xff;
  u8 refiv[16];
  memcpy(refiv, iv, 16);
  EXPECT_EQ(run(tfm, sg, sg, 20, iv), 0);
  // 20 bytes: one whole block from the first piece, then the 4-byte tail as its own piece.
  EXPECT_EQ(pieces, (std::vector<unsigned>{20, 4}));
  ref_ctr(flat.data(), 20, KEY, refiv);
  EXPECT_EQ(memcmp(p, flat.data(), 20), 0);
  EXPECT_EQ(memcmp(iv, refiv, 16), 0);  // the final counter came back
  // Starting from iv[15] = 0xff, the first block carries into iv[14]; the final counter is 00..01
  // 01.
  EXPECT_EQ(iv[14], 1);
  crypto_free_skcipher(tfm);
}

TEST_F(CryptoSkcipher, KeysAndLimits) {
  crypto_skcipher *tfm = crypto_alloc_skcipher("tecb", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  // 7 is below the minimum key size of 8 from make_blk, so setkey fails and sets the
  // bad-key-length flag.
  EXPECT_EQ(crypto_skcipher_setkey(tfm, KEY, 7), -EINVAL);
  EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & TFM_RES_BAD_KEY_LEN);
  bufs b;
  u8 *k = b.get(32);
  memcpy(k + 1, KEY, 16);
  EXPECT_EQ(crypto_skcipher_setkey(tfm, k + 1, 16), 0);  // misaligned key copied
  crypto_free_skcipher(tfm);

  // An IV of 513 bytes is accepted at registration but refused at allocation; the refcount back at
  // 1 shows the failed allocation dropped its module reference.
  crypto_alg wide = make_blk("twide", 16, 513, 0, toy_ecb_crypt);
  ASSERT_EQ(crypto_register_alg(&wide), 0);
  EXPECT_EQ(PTR_ERR(crypto_alloc_skcipher("twide", 0, 0)), -EINVAL);
  EXPECT_EQ(atomic_read(&wide.cra_refcnt), 1);
  EXPECT_EQ(crypto_unregister_alg(&wide), 0);

  skcipher_algorithm big = stream;
  // Emptied so big carries none of the registered stream's base fields; registration then fails on
  // the 513-byte IV.
  big.base = {};
  strcpy(big.base.cra_name, "tbig");
  big.ivsize = 513;
  EXPECT_EQ(crypto_register_skcipher(&big), -EINVAL);
  EXPECT_EQ(crypto_has_skcipher2("tstream", 0, 0), 1);
  EXPECT_EQ(crypto_has_skcipher2("nothing", 0, 0), 0);

  // Reads the report once into a 4096-byte buffer; m.count is how much was written.
  char text[4096];
  seq_file m{};
  m.buf = text;
  m.size = sizeof(text);
  loff_t pos = 0;
  crypto_proc_read(&m, &pos);
  std::string s(text, m.count);
  EXPECT_NE(s.find("type         : skcipher\nasync        : no\nblocksize    : 1\nmin keysize  : 16\n"
                   "max keysize  : 16\nivsize       : 0\nchunksize    : 1\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("type         : blkcipher\nblocksize    : 16\nmin keysize  : 8\nmax keysize  : 16\n"
                   "ivsize       : 0\ngeniv        : <default>\n"),
            std::string::npos)
      << s;
}

// Any fragmentation gives the flat result.
TEST_F(CryptoSkcipher, FragmentedListsMatchFlatBuffers) {
  const char *names[] = {"tecb", "tctr", "tstream", "taecb", "tastream", "tpecb", "tsecb"};
  std::mt19937 rng(77);
  for (const char *name : names) {
    crypto_skcipher *tfm = crypto_alloc_skcipher(name, 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    ASSERT_EQ(crypto_skcipher_setkey(tfm, KEY, 16), 0);
    for (int iter = 0; iter < 150; iter++) {
      bool ecb_mode =
          !strcmp(name, "tecb") || !strcmp(name, "taecb") || !strcmp(name, "tpecb") || !strcmp(name, "tsecb");
      // ECB totals are whole blocks (0 to 9584 bytes); the others take any length below 9000, zero
      // included.
      unsigned total = ecb_mode ? 16 * (rng() % 600) : rng() % 9000;
      std::vector<u8> flat(total);
      for (auto &x : flat) x = static_cast<u8>(rng());
      bool in_place = rng() % 2;
      bufs b;
      auto build = [&](scatterlist *sg, std::vector<std::pair<u8 *, unsigned>> &frags) {
        unsigned left = total;
        int n = 0;
        while (left || n == 0) {
          // Up to 8 fragments, the 8th always taking what is left; a random length can be 0, so
          // empty fragments occur, and the n == 0 test still gives a zero total one entry.
          unsigned len = (n == 7) ? left : std::min(left, static_cast<unsigned>(rng() % 3000));
          // The first 30 iterations use 1 to 20 byte fragments, so most blocks straddle fragments
          // and take the slow path.
          if (iter < 30) len = std::min(left, static_cast<unsigned>(1 + rng() % 20));
          if (n == 7) len = left;
          // A random offset up to 4095 into a buffer of off + len + 1 bytes, so fragments start at
          // any alignment.
          unsigned off = rng() % 4096;
          u8 *p = b.get(off + len + 1);
          frags.push_back({p + off, len});
          left -= len;
          n++;
          if (n == 8) break;
        }
        sg_init_table(sg, n);
        for (int i = 0; i < n; i++) sg_set_buf(&sg[i], frags[i].first, frags[i].second);
        return n;
      };
      scatterlist ssg[8], dsg[8];
      std::vector<std::pair<u8 *, unsigned>> sf, df;
      build(ssg, sf);
      size_t o = 0;
      for (auto &f : sf) {
        // Empty fragments are skipped; o still tracks the position in the flat reference.
        if (f.second) memcpy(f.first, flat.data() + o, f.second);
        o += f.second;
      }
      if (!in_place) build(dsg, df);
      u8 iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff, 0xfe}, refiv[16];
      // Saved before the run because the CTR mode writes its final counter back into iv; the other
      // modes leave it unused.
      memcpy(refiv, iv, 16);
      ASSERT_EQ(run(tfm, ssg, in_place ? ssg : dsg, total, iv), 0) << name << " " << iter;
      if (ecb_mode)
        ref_ecb(flat.data(), total, KEY);
      else if (!strcmp(name, "tctr"))
        ref_ctr(flat.data(), total, KEY, refiv);
      else
        ref_stream(flat.data(), total, KEY);
      std::vector<u8> got;
      for (auto &f : (in_place ? sf : df)) got.insert(got.end(), f.first, f.first + f.second);
      ASSERT_EQ(got, flat) << name << " iteration " << iter;
      // Only tctr has an IV, and its caller-visible counter must match the reference's after the
      // same number of blocks.
      if (!strcmp(name, "tctr")) EXPECT_EQ(memcmp(iv, refiv, 16), 0);
    }
    crypto_free_skcipher(tfm);
  }
}

// Asynchronous walk edges: two fragments of 10 and 22 bytes give a bounced
// block across the boundary, then a direct piece; the bounced block is
// written only at completion (the mode's output before it is not seen
// early); a short total fails with -EINVAL and nothing is written.
TEST_F(CryptoSkcipher, AsyncWalkPiecesAndCompletion) {
  crypto_skcipher *tfm = crypto_alloc_skcipher("taecb", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  ASSERT_EQ(crypto_skcipher_setkey(tfm, KEY, 16), 0);
  bufs b;
  u8 *a = b.get(16), *c = b.get(32);
  std::vector<u8> flat(32);
  for (int i = 0; i < 32; i++) flat[i] = static_cast<u8>(i * 7 + 1);
  memcpy(a, flat.data(), 10);
  memcpy(c, flat.data() + 10, 22);
  scatterlist sg[2];
  sg_init_table(sg, 2);
  sg_set_buf(&sg[0], a, 10);
  sg_set_buf(&sg[1], c, 22);
  pieces.clear();
  // The async walk must give the same 16/16 pieces as the synchronous one; the bounced first block
  // is correct only because completion copied it back.
  ASSERT_EQ(run(tfm, sg, sg, 32, nullptr), 0);
  EXPECT_EQ(pieces, (std::vector<unsigned>{16, 16}));
  ref_ecb(flat.data(), 32, KEY);
  EXPECT_EQ(memcmp(a, flat.data(), 10), 0);
  EXPECT_EQ(memcmp(c, flat.data() + 10, 22), 0);

  // 15 bytes: -EINVAL, nothing written.
  u8 *d = b.get(15);
  memset(d, 0x5a, 15);
  scatterlist one;
  sg_init_one(&one, d, 15);
  EXPECT_EQ(run(tfm, &one, &one, 15, nullptr), -EINVAL);
  for (int i = 0; i < 15; i++) EXPECT_EQ(d[i], 0x5a);
  crypto_free_skcipher(tfm);
}

// The walk of asynchronous ablkcipher drivers over a stand-alone transform
// (16-byte blocks, alignment 4, 16-byte IV).
struct ablk_fixture {
  // Never registered: the walk needs only the block size, the alignmask and the IV size reachable
  // from the transform.
  crypto_alg alg{};
  crypto_tfm tfm{};
  ablk_fixture() {
    alg.cra_blocksize = 16;
    alg.cra_alignmask = 3;
    tfm.__crt_alg = &alg;
    tfm.crt_u.ablkcipher.ivsize = 16;
  }
  // ECB-like over the walk; every piece bumps the IV's first byte.
  int crypt(scatterlist *src, scatterlist *dst, unsigned nbytes, u8 *iv, u32 *flags_out = nullptr) {
    ablkcipher_req req{};
    req.base.tfm = &tfm;
    req.nbytes = nbytes;
    req.info = iv;
    req.src = src;
    req.dst = dst;
    ablkcipher_walk walk;
    ablkcipher_walk_init(&walk, dst, src, nbytes);
    // The walk takes request and transform from req, so req must be filled before this call.
    int err = ablkcipher_walk_phys(&req, &walk);
    std::vector<hw_piece> hw;
    size_t pos = 0;
    while (!err && walk.nbytes) {
      unsigned n = walk.nbytes, use = n - n % 16;
      EXPECT_EQ(walk.src.offset & 3, 0u);
      EXPECT_EQ(walk.dst.offset & 3, 0u);
      if (use) hw.push_back({walk.src.page, walk.dst.page, walk.src.offset, walk.dst.offset, use, pos});
      pos += use;
      // Bumped once per piece in the walk's IV copy; the caller's iv[0] being non-zero afterwards
      // shows the final IV was copied back even from an odd address.
      walk.iv[0]++;
      err = ablkcipher_walk_done(&req, &walk, static_cast<int>(n - use));
    }
    for (const hw_piece &h : hw) {
      u8 *s = phys_addr_of(h.sp, h.so), *d = phys_addr_of(h.dp, h.dof);
      for (unsigned i = 0; i < h.n; i++) d[i] = static_cast<u8>((s[i] ^ KEY[(h.pos + i) % 16]) + 1);
    }
    // Copies bounced blocks back to the destination; must follow the deferred pass.
    ablkcipher_walk_complete(&walk);
    if (flags_out) *flags_out = req.base.flags;
    return err;
  }
};

TEST_F(CryptoSkcipher, AblkcipherWalkMatchesFlatBuffers) {
  ablk_fixture f;
  std::mt19937 rng(31);
  for (int iter = 0; iter < 120; iter++) {
    // Totals are whole blocks, 16 to 4800 bytes, since the ECB-like pass processes nothing else.
    unsigned total = 16 * (1 + rng() % 300);
    std::vector<u8> flat(total);
    for (auto &x : flat) x = static_cast<u8>(rng());
    bufs b;
    auto build = [&](scatterlist *sg, std::vector<std::pair<u8 *, unsigned>> &frags) {
      unsigned left = total;
      int n = 0;
      while (left) {
        // The 6th fragment takes the rest, so there are at most 6; lengths are never 0, and the
        // first 40 iterations use at most 40 bytes so blocks straddle fragments.
        unsigned len = n == 5 ? left : std::min(left, 1 + static_cast<unsigned>(rng() % (iter < 40 ? 40 : 3000)));
        // Starts 0 to 4 bytes into the allocation, which the extra 8 bytes cover, so fragments
        // miss the 4-byte alignment.
        u8 *p = b.get(len + 8) + rng() % 5;
        frags.push_back({p, len});
        left -= len;
        n++;
      }
      sg_init_table(sg, n);
      for (int i = 0; i < n; i++) sg_set_buf(&sg[i], frags[i].first, frags[i].second);
    };
    scatterlist ssg[6], dsg[6];
    std::vector<std::pair<u8 *, unsigned>> sf, df;
    build(ssg, sf);
    size_t o = 0;
    for (auto &fr : sf) {
      memcpy(fr.first, flat.data() + o, fr.second);
      o += fr.second;
    }
    bool in_place = rng() % 2;
    if (!in_place) build(dsg, df);
    u8 ivmem[20] = {};
    // The IV sits 1 or 3 bytes into ivmem, so the walk has to copy it back to an odd address.
    u8 *iv = ivmem + 1 + (iter % 2) * 2;  // aligned or not: the caller sees the final IV either way
    ASSERT_EQ(f.crypt(ssg, in_place ? ssg : dsg, total, iv), 0) << iter;
    EXPECT_NE(iv[0], 0);
    ref_ecb(flat.data(), total, KEY);
    std::vector<u8> got;
    for (auto &fr : (in_place ? sf : df)) got.insert(got.end(), fr.first, fr.first + fr.second);
    ASSERT_EQ(got, flat) << "iteration " << iter;
  }
}

TEST_F(CryptoSkcipher, AblkcipherWalkShortTotal) {
  ablk_fixture f;
  bufs b;
  u8 *d = b.get(15);
  memset(d, 0x5a, 15);
  scatterlist one;
  sg_init_one(&one, d, 15);
  u8 iv[16] = {};
  u32 flags = 0;
  // 15 bytes is below one block: the walk refuses before offering a piece, sets the
  // bad-block-length flag and writes nothing.
  EXPECT_EQ(f.crypt(&one, &one, 15, iv, &flags), -EINVAL);
  EXPECT_TRUE(flags & TFM_RES_BAD_BLOCK_LEN);
  for (int i = 0; i < 15; i++) EXPECT_EQ(d[i], 0x5a);
  // Nothing to do for an empty request.
  EXPECT_EQ(f.crypt(&one, &one, 0, iv), 0);
}

}  // namespace
