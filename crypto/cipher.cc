// Single-block cipher and compressor transforms (the two legacy kinds).
#include "internal.h"

#include <varnu/init.h>

#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

// Copies the key into a heap buffer with alignmask bytes of slack and rounds the pointer up
// (alignmask 7 turns an address ending in 03 into one ending in 08). It keys the cipher from the
// copy and wipes the whole buffer before freeing it. GFP_ATOMIC keeps the allocation from
// sleeping.
int setkey_unaligned(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  cipher_alg *cia = &tfm->__crt_alg->cra_u.cipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  unsigned int absize = keylen + alignmask;
  u8 *buffer = static_cast<u8 *>(kmalloc(absize, GFP_ATOMIC));
  if (!buffer) return -ENOMEM;
  u8 *alignbuffer = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(buffer) + alignmask) & ~alignmask);
  memcpy(alignbuffer, key, keylen);
  int ret = cia->cia_setkey(tfm, alignbuffer, keylen);
  memzero_explicit(buffer, absize);
  kfree(buffer);
  return ret;
}

// Clears old result flags. Lengths outside the algorithm's range set TFM_RES_BAD_KEY_LEN and
// return -EINVAL. The key is copied only when its address fails the alignmask.
int setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  cipher_alg *cia = &tfm->__crt_alg->cra_u.cipher;
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  tfm->crt_flags &= ~TFM_RES_MASK;
  if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
    tfm->crt_flags |= TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
  }
  if (reinterpret_cast<unsigned long>(key) & alignmask) return setkey_unaligned(tfm, key, keylen);
  return cia->cia_setkey(tfm, key, keylen);
}

// Bounces one block through an aligned stack buffer and runs fn on it in place. The buffer has
// CRYPTO_MINALIGN bytes of slack for the round-up before the block.
void cipher_crypt_unaligned(void (*fn)(crypto_tfm *, u8 *, const u8 *), crypto_tfm *tfm, u8 *dst,
                            const u8 *src) {
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  unsigned int size = crypto_tfm_alg_blocksize(tfm);
  u8 buffer[CRYPTO_MAX_SIZE + CRYPTO_MINALIGN];
  u8 *tmp = reinterpret_cast<u8 *>((reinterpret_cast<unsigned long>(buffer) + alignmask) & ~alignmask);
  memcpy(tmp, src, size);
  fn(tfm, tmp, tmp);
  memcpy(dst, tmp, size);
}

void cipher_encrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
  // ORing the two addresses tests both at once: if either is off alignment, the block goes through
  // the bounce buffer.
  if ((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & alignmask) {
    cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
    return;
  }
  cipher->cia_encrypt(tfm, dst, src);
}

void cipher_decrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
  cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
  if ((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & alignmask) {
    cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
    return;
  }
  cipher->cia_decrypt(tfm, dst, src);
}

}  // namespace

// With alignmask zero every address is aligned, so the algorithm's own functions are installed
// directly and the alignment check is skipped.
int crypto_init_cipher_ops(crypto_tfm *tfm) {
  cipher_tfm *ops = &tfm->crt_u.cipher;
  cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
  ops->cit_setkey = setkey;
  ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
  ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
  return 0;
}

int crypto_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->__crt_alg->cra_u.compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  return tfm->__crt_alg->cra_u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

int crypto_init_compress_ops(crypto_tfm *tfm) {
  compress_tfm *ops = &tfm->crt_u.compress;
  ops->cot_compress = crypto_compress;
  ops->cot_decompress = crypto_decompress;
  return 0;
}

// Returns nonzero exactly when the buffers differ. It ORs the XOR of every byte pair without
// stopping early, so the time taken does not depend on where they differ, and volatile keeps each
// byte read. Size 0 returns 0, and size 16 is unrolled.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size) {
  const volatile u8 *x = static_cast<const volatile u8 *>(a);
  const volatile u8 *y = static_cast<const volatile u8 *>(b);
  unsigned long neq = 0;
  if (size == 16) {
    neq |= x[0] ^ y[0];
    neq |= x[1] ^ y[1];
    neq |= x[2] ^ y[2];
    neq |= x[3] ^ y[3];
    neq |= x[4] ^ y[4];
    neq |= x[5] ^ y[5];
    neq |= x[6] ^ y[6];
    neq |= x[7] ^ y[7];
    neq |= x[8] ^ y[8];
    neq |= x[9] ^ y[9];
    neq |= x[10] ^ y[10];
    neq |= x[11] ^ y[11];
    neq |= x[12] ^ y[12];
    neq |= x[13] ^ y[13];
    neq |= x[14] ^ y[14];
    neq |= x[15] ^ y[15];
    return neq;
  }
  while (size--) neq |= *x++ ^ *y++;
  return neq;
}

// The "crypto" workqueue: offered to asynchronous drivers, none of which
// is built in, so nothing is ever queued on it.
workqueue *kcrypto_wq;

// Creates the queue at startup through subsys_initcall. On failure kcrypto_wq stays null and
// -ENOMEM is returned.
int crypto_wq_init() {
  kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
  return kcrypto_wq ? 0 : -ENOMEM;
}

// The pointer is cleared after the queue is destroyed.
void crypto_wq_exit() {
  destroy_workqueue(kcrypto_wq);
  kcrypto_wq = nullptr;
}

subsys_initcall(crypto_wq_init);

}  // namespace varnu
