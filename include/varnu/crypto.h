// Cryptographic API: algorithm records, transforms, type classes and the
// entry points every user of the API calls (lookup, allocation, the legacy
// single-block cipher and compressor kinds).  The per-kind frontends live
// in include/varnu/crypto/*.h; the registration side in
// include/varnu/crypto/algapi.h.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/err.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

// Kinds (low four bits of the flags).
constexpr u32 ALG_TYPE_MASK = 0x0000000f;
// Kinds are small numbers held in the low four bits, not independent flag bits, so a kind is read
// by masking the flags with ALG_TYPE_MASK and comparing the result, never by testing one bit.
constexpr u32 ALG_TYPE_CIPHER = 0x00000001;
constexpr u32 ALG_TYPE_COMPRESS = 0x00000002;
constexpr u32 ALG_TYPE_AEAD = 0x00000003;
constexpr u32 ALG_TYPE_BLKCIPHER = 0x00000004;
constexpr u32 ALG_TYPE_ABLKCIPHER = 0x00000005;
// Shares the value 5 with ALG_TYPE_ABLKCIPHER, so the two names denote one kind and no kind test
// can tell them apart.
constexpr u32 ALG_TYPE_SKCIPHER = 0x00000005;
constexpr u32 ALG_TYPE_GIVCIPHER = 0x00000006;
constexpr u32 ALG_TYPE_KPP = 0x00000008;
constexpr u32 ALG_TYPE_ACOMPRESS = 0x0000000a;
constexpr u32 ALG_TYPE_SCOMPRESS = 0x0000000b;
constexpr u32 ALG_TYPE_RNG = 0x0000000c;
constexpr u32 ALG_TYPE_AKCIPHER = 0x0000000d;
constexpr u32 ALG_TYPE_SHASH = 0x0000000e;
constexpr u32 ALG_TYPE_AHASH = 0x0000000f;

// Masks that ignore low kind bits so that one lookup matches a family of kinds. Under 0xe, SHASH
// (0xe) and AHASH (0xf) both mask to 0xe, and so do SCOMPRESS (0xb) and ACOMPRESS (0xa), both
// masking to 0xa. Under 0xc, the kinds 4 to 7 (blkcipher, ablkcipher and skcipher, givcipher, and
// 7) all mask to 4.
constexpr u32 ALG_TYPE_HASH_MASK = 0x0000000e;
constexpr u32 ALG_TYPE_AHASH_MASK = 0x0000000e;
constexpr u32 ALG_TYPE_BLKCIPHER_MASK = 0x0000000c;
constexpr u32 ALG_TYPE_ACOMPRESS_MASK = 0x0000000e;

// Flag bits above the kind.
constexpr u32 ALG_LARVAL = 0x00000010;
constexpr u32 ALG_DEAD = 0x00000020;
constexpr u32 ALG_DYING = 0x00000040;
constexpr u32 ALG_ASYNC = 0x00000080;
constexpr u32 ALG_NEED_FALLBACK = 0x00000100;
constexpr u32 ALG_GENIV = 0x00000200;
constexpr u32 ALG_TESTED = 0x00000400;
constexpr u32 ALG_INSTANCE = 0x00000800;
constexpr u32 ALG_INTERNAL = 0x00002000;

// Transform flags: request bits set by the user, result bits by operations.
constexpr u32 TFM_REQ_MASK = 0x000fff00;
constexpr u32 TFM_RES_MASK = 0xfff00000;
constexpr u32 TFM_REQ_WEAK_KEY = 0x00000100;
constexpr u32 TFM_REQ_MAY_SLEEP = 0x00000200;
constexpr u32 TFM_REQ_MAY_BACKLOG = 0x00000400;
constexpr u32 TFM_RES_WEAK_KEY = 0x00100000;
constexpr u32 TFM_RES_BAD_KEY_LEN = 0x00200000;
constexpr u32 TFM_RES_BAD_BLOCK_LEN = 0x00800000;

// Both name fields of crypto_alg are fixed arrays of this many bytes.
constexpr unsigned CRYPTO_MAX_ALG_NAME = 64;
// Context alignment of transforms, requests and instances.
constexpr unsigned CRYPTO_MINALIGN = 128;
// Rounds n up to a multiple of 128; this works only because CRYPTO_MINALIGN is a power of two. For
// example, 40 becomes (40 + 127) & ~127 = 128, 128 stays 128, 129 becomes 256 and 0 stays 0.
constexpr unsigned crypto_align_up(unsigned n) { return (n + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1); }

// Largest block, IV, digest or state size the API accepts (a page / 8).
constexpr unsigned CRYPTO_MAX_SIZE = 512;

struct crypto_tfm;
struct crypto_alg;
struct crypto_type;
struct crypto_instance;
struct scatterlist;
struct seq_file;
struct skbuff;
struct module;
struct blkcipher_req;
struct ablkcipher_req;

struct cipher_alg {
  unsigned int cia_min_keysize;
  unsigned int cia_max_keysize;
  int (*cia_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  void (*cia_encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
  void (*cia_decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
  int (*coa_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
  int (*coa_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct blkcipher_alg {
  int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(blkcipher_req *req, scatterlist *dst, scatterlist *src, unsigned int nbytes);
  int (*decrypt)(blkcipher_req *req, scatterlist *dst, scatterlist *src, unsigned int nbytes);
  const char *geniv;
  unsigned int min_keysize;
  unsigned int max_keysize;
  unsigned int ivsize;
};

struct ablkcipher_alg {
  int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(ablkcipher_req *req);
  int (*decrypt)(ablkcipher_req *req);
  int (*givencrypt)(void *req);
  int (*givdecrypt)(void *req);
  const char *geniv;
  unsigned int min_keysize;
  unsigned int max_keysize;
  unsigned int ivsize;
};

// One algorithm of the registry.
struct crypto_alg {
  list_link cra_list;
  list_link cra_users;
  u32 cra_flags;
  unsigned int cra_blocksize;
  unsigned int cra_ctxsize;
  // crypto_tfm_ctx_aligned uses this value as a bit mask, so rounding comes out right only when it
  // is one less than a power of two (0, 3, 15, and so on).
  unsigned int cra_alignmask;
  int cra_priority;
  atomic_t cra_refcnt;
  char cra_name[CRYPTO_MAX_ALG_NAME];
  char cra_driver_name[CRYPTO_MAX_ALG_NAME];
  const crypto_type *cra_type;
  union {
    cipher_alg cipher;
    compress_alg compress;
    blkcipher_alg blkcipher;
    ablkcipher_alg ablkcipher;
  } cra_u;
  int (*cra_init)(crypto_tfm *tfm);
  void (*cra_exit)(crypto_tfm *tfm);
  void (*cra_destroy)(crypto_alg *alg);
  module *cra_module;
};

// The crypto_cipher_ inlines below call these pointers through crt_u.cipher without checking them,
// so they must be set before any of those inlines runs on the transform.
struct cipher_tfm {
  int (*cit_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  void (*cit_encrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
  void (*cit_decrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_tfm {
  int (*cot_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
  int (*cot_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct blkcipher_tfm {
  void *iv;
  int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(blkcipher_req *req, scatterlist *dst, scatterlist *src, unsigned int nbytes);
  int (*decrypt)(blkcipher_req *req, scatterlist *dst, scatterlist *src, unsigned int nbytes);
};

struct ablkcipher_tfm {
  int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(ablkcipher_req *req);
  int (*decrypt)(ablkcipher_req *req);
  crypto_tfm *base;
  unsigned int ivsize;
  unsigned int reqsize;
};

// A transform: one user's instance of an algorithm.
struct crypto_tfm {
  u32 crt_flags;
  union {
    cipher_tfm cipher;
    compress_tfm compress;
    blkcipher_tfm blkcipher;
    ablkcipher_tfm ablkcipher;
  } crt_u;
  void (*exit)(crypto_tfm *tfm);
  // Every crypto_tfm_alg_ accessor and crypto_tfm_ctx_aligned read through this pointer, so it
  // must be set before any of them is used.
  crypto_alg *__crt_alg;
  // Bytes of the allocation that holds the transform, so that destruction
  // can wipe all of it.
  unsigned int __crt_size;
};

// sizeof(crypto_tfm) rounded up to 128. A header of, say, 80 bytes therefore reserves 128, which
// keeps the context at the same 128-byte alignment as the transform.
constexpr unsigned CRYPTO_TFM_HEADER = crypto_align_up(sizeof(crypto_tfm));

__always_inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return reinterpret_cast<u8 *>(tfm) + CRYPTO_TFM_HEADER; }
// Rounds the context address up to the next multiple of alignmask + 1. With m = 15, 0x1084 becomes
// 0x1093 & ~0xf = 0x1090, while 0x1080 is left as it is. The result can therefore lie up to m
// bytes past crypto_tfm_ctx.
__always_inline void *crypto_tfm_ctx_aligned(crypto_tfm *tfm) {
  unsigned long a = reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm));
  unsigned long m = tfm->__crt_alg->cra_alignmask;
  return reinterpret_cast<void *>((a + m) & ~m);
}

// The type class of a kind.
struct crypto_type {
  unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask);
  unsigned int (*extsize)(crypto_alg *alg);
  int (*init)(crypto_tfm *tfm, u32 type, u32 mask);
  int (*init_tfm)(crypto_tfm *tfm);
  void (*show)(seq_file *m, crypto_alg *alg);
  int (*report)(skbuff *skb, crypto_alg *alg);
  crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
  void (*free)(crypto_instance *inst);
  unsigned int type;
  unsigned int maskclear;
  unsigned int maskset;
  unsigned int tfmsize;
};

// Common head of every asynchronous request.
struct crypto_async_request;
typedef void (*crypto_completion_t)(crypto_async_request *req, int err);
struct crypto_async_request {
  list_link list;
  crypto_completion_t complete;
  void *data;
  crypto_tfm *tfm;
  u32 flags;
};
using crypto_req_base = crypto_async_request;

__always_inline crypto_alg *crypto_tfm_alg(const crypto_tfm *tfm) { return tfm->__crt_alg; }
__always_inline const char *crypto_tfm_alg_name(crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
__always_inline const char *crypto_tfm_alg_driver_name(crypto_tfm *tfm) { return tfm->__crt_alg->cra_driver_name; }
__always_inline unsigned int crypto_tfm_alg_blocksize(crypto_tfm *tfm) { return tfm->__crt_alg->cra_blocksize; }
__always_inline unsigned int crypto_tfm_alg_alignmask(crypto_tfm *tfm) { return tfm->__crt_alg->cra_alignmask; }
// Strips every flag bit and returns only the kind; for example, flags 0x48f (tested, async, ahash)
// give 0xf.
__always_inline u32 crypto_tfm_alg_type(crypto_tfm *tfm) { return tfm->__crt_alg->cra_flags & ALG_TYPE_MASK; }
__always_inline u32 crypto_tfm_get_flags(crypto_tfm *tfm) { return tfm->crt_flags; }
// ORs the bits in and keeps those already set (0x100 with 0x200 gives 0x300);
// crypto_tfm_clear_flags removes only the bits passed to it.
__always_inline void crypto_tfm_set_flags(crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
__always_inline void crypto_tfm_clear_flags(crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }

// References.
crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);

// Lookup and allocation.
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_find_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask);
void *crypto_create_tfm(crypto_alg *alg, const crypto_type *frontend);
void *crypto_alloc_tfm(const char *name, const crypto_type *frontend, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);
// A plain transform is itself the start of its allocation, so the same pointer is passed both as
// the memory to release and as the transform.
__always_inline void crypto_free_tfm(crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }

// Single-block cipher (legacy kind).
struct crypto_cipher {
  crypto_tfm base;
};
__always_inline crypto_tfm *crypto_cipher_tfm(crypto_cipher *tfm) { return &tfm->base; }
// Forces the cipher kind whatever the caller passed. Any kind bits in type are replaced, and
// ALG_TYPE_MASK is added to mask so the kind must match exactly. For example, type 0x83 with mask
// 0x80 becomes type 0x81 with mask 0x8f, and other flag bits pass through unchanged.
inline crypto_cipher *crypto_alloc_cipher(const char *name, u32 type, u32 mask) {
  type &= ~ALG_TYPE_MASK;
  type |= ALG_TYPE_CIPHER;
  mask |= ALG_TYPE_MASK;
  return reinterpret_cast<crypto_cipher *>(crypto_alloc_base(name, type, mask));
}
__always_inline void crypto_free_cipher(crypto_cipher *tfm) { crypto_free_tfm(&tfm->base); }
__always_inline unsigned int crypto_cipher_blocksize(crypto_cipher *tfm) { return tfm->base.__crt_alg->cra_blocksize; }
__always_inline u32 crypto_cipher_get_flags(crypto_cipher *tfm) { return tfm->base.crt_flags; }
__always_inline void crypto_cipher_set_flags(crypto_cipher *tfm, u32 flags) { tfm->base.crt_flags |= flags; }
__always_inline void crypto_cipher_clear_flags(crypto_cipher *tfm, u32 flags) { tfm->base.crt_flags &= ~flags; }
__always_inline int crypto_cipher_setkey(crypto_cipher *tfm, const u8 *key, unsigned int keylen) {
  return tfm->base.crt_u.cipher.cit_setkey(&tfm->base, key, keylen);
}
__always_inline void crypto_cipher_encrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src) {
  tfm->base.crt_u.cipher.cit_encrypt_one(&tfm->base, dst, src);
}
__always_inline void crypto_cipher_decrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src) {
  tfm->base.crt_u.cipher.cit_decrypt_one(&tfm->base, dst, src);
}

// Compressor (legacy kind).
struct crypto_comp {
  crypto_tfm base;
};
// Same forcing as crypto_alloc_cipher, with the compress kind (2) in place of the cipher kind.
inline crypto_comp *crypto_alloc_comp(const char *name, u32 type, u32 mask) {
  type &= ~ALG_TYPE_MASK;
  type |= ALG_TYPE_COMPRESS;
  mask |= ALG_TYPE_MASK;
  return reinterpret_cast<crypto_comp *>(crypto_alloc_base(name, type, mask));
}
__always_inline void crypto_free_comp(crypto_comp *tfm) { crypto_free_tfm(&tfm->base); }
// Calls the transform's cot_compress pointer without checking it; the decompress inline below does
// the same with cot_decompress.
__always_inline int crypto_comp_compress(crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                         unsigned int *dlen) {
  return tfm->base.crt_u.compress.cot_compress(&tfm->base, src, slen, dst, dlen);
}
__always_inline int crypto_comp_decompress(crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                           unsigned int *dlen) {
  return tfm->base.crt_u.compress.cot_decompress(&tfm->base, src, slen, dst, dlen);
}
int crypto_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
int crypto_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);

// Registration of plain algorithms.
int crypto_register_alg(crypto_alg *alg);
int crypto_unregister_alg(crypto_alg *alg);
int crypto_register_algs(crypto_alg *algs, int count);
int crypto_unregister_algs(crypto_alg *algs, int count);

// Constant-time comparison: 0 when equal.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
__always_inline int crypto_memneq(const void *a, const void *b, size_t size) {
  // The raw result is any nonzero value when the buffers differ. Comparing it with zero folds it
  // to exactly 0 or 1, so no difference can be lost when narrowing to int: where long is wider
  // than int, a direct cast of a result with only high bits set would give 0.
  return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

}  // namespace varnu
