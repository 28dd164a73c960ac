// Algorithms that leave data as it is: a one-byte cipher, a block-cipher
// mode, a compressor and a digest of size 0, and one shared handle of the
// null block-cipher mode for copying between scatterlists.
#include <varnu/crypto/ciphers.h>
#include <varnu/crypto/hash.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/init.h>

namespace varnu {

namespace {

// Used for both compression and decompression: it copies src to dst unchanged. If the capacity in
// *dlen is smaller than slen, it fails with -EINVAL and writes nothing; otherwise *dlen becomes
// slen.
int null_compress(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  if (slen > *dlen) return -EINVAL;
  memcpy(dst, src, slen);
  *dlen = slen;
  return 0;
}

// The hash operations do nothing at all. With a digest size of 0 nothing needs to be written, and
// any key is accepted.
int null_init(shash_req *) { return 0; }
int null_update(shash_req *, const u8 *, unsigned int) { return 0; }
int null_hash_setkey(crypto_shash *, const u8 *, unsigned int) { return 0; }
int null_setkey(crypto_tfm *, const u8 *, unsigned int) { return 0; }
int null_final(shash_req *, u8 *) { return 0; }
int null_digest(shash_req *, const u8 *, unsigned int, u8 *) { return 0; }

// cipher_null has a block size of 1, so each call copies exactly one byte.
void null_crypt(crypto_tfm *, u8 *dst, const u8 *src) { memcpy(dst, src, 1); }

// Walks both scatterlists and copies each mapped piece only when source and destination differ, so
// in-place requests copy nothing. Passing 0 to blkcipher_walk_done reports every byte as handled.
// The result is the error from the last walk step.
int skcipher_null_crypt(blkcipher_req *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  blkcipher_walk walk{};
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  while (walk.nbytes) {
    if (walk.src.virt.addr != walk.dst.virt.addr) memcpy(walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
    err = blkcipher_walk_done(desc, &walk, 0);
  }
  return err;
}

shash_algorithm digest_null = {
    .init = null_init,
    .update = null_update,
    .final = null_final,
    .finup = null_digest,
    .digest = null_digest,
    .setkey = null_hash_setkey,
    .descsize = 0,
    .digestsize = 0,
    .base = {.cra_flags = ALG_TYPE_SHASH, .cra_blocksize = 1, .cra_name = "digest_null"},
};

// The cipher, the ECB mode and the compressor are registered and unregistered together as one
// array of three.
crypto_alg null_algs[3] = {
    {
        .cra_flags = ALG_TYPE_CIPHER,
        .cra_blocksize = 1,
        .cra_name = "cipher_null",
        .cra_u = {.cipher = {.cia_min_keysize = 0,
                             .cia_max_keysize = 0,
                             .cia_setkey = null_setkey,
                             .cia_encrypt = null_crypt,
                             .cia_decrypt = null_crypt}},
    },
    {
        .cra_flags = ALG_TYPE_BLKCIPHER,
        .cra_blocksize = 1,
        .cra_priority = 100,
        .cra_name = "ecb(cipher_null)",
        .cra_driver_name = "ecb-cipher_null",
        .cra_type = &crypto_blkcipher_type,
        .cra_u = {.blkcipher = {.setkey = null_setkey,
                                .encrypt = skcipher_null_crypt,
                                .decrypt = skcipher_null_crypt,
                                .min_keysize = 0,
                                .max_keysize = 0,
                                .ivsize = 0}},
    },
    {
        .cra_flags = ALG_TYPE_COMPRESS,
        .cra_blocksize = 1,
        .cra_name = "compress_null",
        .cra_u = {.compress = {.coa_compress = null_compress, .coa_decompress = null_compress}},
    },
};

// Serialises access to the shared handle and its reference count.
DEFINE_MUTEX(crypto_default_null_skcipher_lock);
// Null until the first get and again after the last put.
crypto_skcipher *crypto_default_null_skcipher;
unsigned int crypto_default_null_skcipher_refcnt;

}  // namespace

// The first caller allocates a synchronous ecb(cipher_null); type 0 with mask ALG_ASYNC asks for a
// synchronous one. Later callers share that handle and increase the count. If allocation fails,
// the count is untouched and the error pointer is returned.
crypto_skcipher *crypto_get_default_null_skcipher() {
  mutex_lock(&crypto_default_null_skcipher_lock);
  crypto_skcipher *tfm = crypto_default_null_skcipher;
  if (!tfm) {
    tfm = crypto_alloc_skcipher("ecb(cipher_null)", 0, ALG_ASYNC);
    if (IS_ERR(tfm)) {
      mutex_unlock(&crypto_default_null_skcipher_lock);
      return tfm;
    }
    crypto_default_null_skcipher = tfm;
  }
  crypto_default_null_skcipher_refcnt++;
  mutex_unlock(&crypto_default_null_skcipher_lock);
  return tfm;
}

// Every call must match an earlier successful get. The last put clears the shared pointer under
// the lock but frees the handle only after unlocking.
void crypto_put_default_null_skcipher() {
  crypto_skcipher *victim = nullptr;
  mutex_lock(&crypto_default_null_skcipher_lock);
  if (!--crypto_default_null_skcipher_refcnt) {
    victim = crypto_default_null_skcipher;
    crypto_default_null_skcipher = nullptr;
  }
  mutex_unlock(&crypto_default_null_skcipher_lock);
  if (victim) crypto_free_skcipher(victim);
}

// Registers the array first, then digest_null. If the second step fails, the array is unregistered
// so nothing is left half-registered.
int crypto_null_mod_init() {
  int ret = crypto_register_algs(null_algs, 3);
  if (ret < 0) return ret;
  ret = crypto_register_shash(&digest_null);
  if (ret < 0) crypto_unregister_algs(null_algs, 3);
  return ret;
}

// Unregisters in the reverse order of registration.
void crypto_null_mod_fini() {
  crypto_unregister_shash(&digest_null);
  crypto_unregister_algs(null_algs, 3);
}

device_initcall(crypto_null_mod_init);

}  // namespace varnu
