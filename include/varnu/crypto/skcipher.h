// Symmetric cipher interfaces: the legacy blkcipher, ablkcipher and
// givcipher kinds, the skcipher frontend that serves them all, and the
// scatterlist walks the modes use.
#pragma once

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>
#include <varnu/crypto/scatterwalk.h>

namespace varnu {

struct crypto_skcipher;
struct skcipher_req;

// Call descriptor of a synchronous block cipher.
struct blkcipher_req {
  crypto_tfm *tfm;
  void *info;  // the IV
  u32 flags;
};
using blkcipher_desc = blkcipher_req;

struct ablkcipher_req {
  crypto_async_request base;
  unsigned int nbytes;
  void *info;
  scatterlist *src;
  scatterlist *dst;
};
// The request header size rounded up by crypto_align_up; the driver's per-request context starts
// this many bytes past the request, which is where ablkcipher_request_ctx points.
constexpr unsigned ABLKCIPHER_REQ_HEADER = crypto_align_up(sizeof(ablkcipher_req));
__always_inline void *ablkcipher_request_ctx(ablkcipher_req *req) {
  return reinterpret_cast<u8 *>(req) + ABLKCIPHER_REQ_HEADER;
}

// The descriptor that skcipher drivers register. base is embedded rather than pointed to, because
// crypto_skcipher_alg steps back from the transform's __crt_alg with container_of; that only works
// when __crt_alg is this descriptor's own base.
struct skcipher_algorithm {
  int (*setkey)(crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
  int (*encrypt)(skcipher_req *req);
  int (*decrypt)(skcipher_req *req);
  int (*init)(crypto_skcipher *tfm);
  void (*exit)(crypto_skcipher *tfm);
  unsigned int min_keysize;
  unsigned int max_keysize;
  unsigned int ivsize;
  unsigned int chunksize;
  crypto_alg base;
};
using skcipher_alg = skcipher_algorithm;

// A handle that carries copies of setkey, encrypt, decrypt and the sizes, so the inline wrappers
// below call through the handle and not the algorithm. The __front array makes the leading union
// at least CRYPTO_MINALIGN bytes long.
struct crypto_skcipher {
  union {
    struct {
      int (*setkey)(crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
      int (*encrypt)(skcipher_req *req);
      int (*decrypt)(skcipher_req *req);
      unsigned int ivsize;
      unsigned int reqsize;
      unsigned int keysize;
    };
    u8 __front[CRYPTO_MINALIGN];
  };
  // __crypto_skcipher_cast and crypto_skcipher_reqtfm recover the handle from this member with
  // container_of, so a crypto_tfm passed to them must be the one embedded here.
  crypto_tfm base;
};

// Asks for cryptlen bytes from src to be processed into dst with iv. The driver's context follows
// at SKCIPHER_REQ_HEADER, so the request's memory must be skcipher_request_size bytes.
struct skcipher_req {
  crypto_async_request base;
  unsigned int cryptlen;
  u8 *iv;
  scatterlist *src;
  scatterlist *dst;
};
using skcipher_request = skcipher_req;
constexpr unsigned SKCIPHER_REQ_HEADER = crypto_align_up(sizeof(skcipher_req));
__always_inline void *skcipher_request_ctx(skcipher_req *req) {
  return reinterpret_cast<u8 *>(req) + SKCIPHER_REQ_HEADER;
}

// skcipher_crypto_instance treats &alg.base as the alg member of a crypto_instance and steps back
// to that instance's start; skcipher_instance_ctx reaches the template's context through it.
struct skcipher_inst {
  void (*free)(skcipher_inst *inst);
  skcipher_algorithm alg;
};

extern const crypto_type crypto_blkcipher_type;
extern const crypto_type crypto_ablkcipher_type;
extern const crypto_type crypto_givcipher_type;
extern const crypto_type crypto_skcipher_type2;

__always_inline crypto_skcipher *__crypto_skcipher_cast(crypto_tfm *tfm) {
  return container_of(tfm, crypto_skcipher, base);
}
__always_inline crypto_tfm *crypto_skcipher_tfm(crypto_skcipher *tfm) { return &tfm->base; }
__always_inline skcipher_algorithm *crypto_skcipher_alg(crypto_skcipher *tfm) {
  return container_of(tfm->base.__crt_alg, skcipher_algorithm, base);
}
__always_inline void *crypto_skcipher_ctx(crypto_skcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
__always_inline unsigned int crypto_skcipher_ivsize(crypto_skcipher *tfm) { return tfm->ivsize; }
// Block size and alignment mask are read from the algorithm each time, whereas ivsize and reqsize
// are the handle's own copies.
__always_inline unsigned int crypto_skcipher_blocksize(crypto_skcipher *tfm) {
  return tfm->base.__crt_alg->cra_blocksize;
}
__always_inline unsigned int crypto_skcipher_alignmask(crypto_skcipher *tfm) {
  return tfm->base.__crt_alg->cra_alignmask;
}
__always_inline unsigned int crypto_skcipher_reqsize(crypto_skcipher *tfm) { return tfm->reqsize; }
__always_inline u32 crypto_skcipher_get_flags(crypto_skcipher *tfm) { return tfm->base.crt_flags; }
// Set ORs bits in and clear ANDs them out, so flags not named keep their values.
__always_inline void crypto_skcipher_set_flags(crypto_skcipher *tfm, u32 f) { tfm->base.crt_flags |= f; }
__always_inline void crypto_skcipher_clear_flags(crypto_skcipher *tfm, u32 f) { tfm->base.crt_flags &= ~f; }
// Valid only after skcipher_request_set_tfm has stored the handle's base in req->base.tfm.
__always_inline crypto_skcipher *crypto_skcipher_reqtfm(skcipher_req *req) {
  return __crypto_skcipher_cast(req->base.tfm);
}
unsigned int crypto_skcipher_chunksize(crypto_skcipher *tfm);

crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
__always_inline void crypto_free_skcipher(crypto_skcipher *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask);
// Calls the handle's copy of setkey, which need not be the algorithm descriptor's setkey.
__always_inline int crypto_skcipher_setkey(crypto_skcipher *tfm, const u8 *key, unsigned int keylen) {
  return tfm->setkey(tfm, key, keylen);
}
__always_inline int crypto_skcipher_encrypt(skcipher_req *req) { return crypto_skcipher_reqtfm(req)->encrypt(req); }
__always_inline int crypto_skcipher_decrypt(skcipher_req *req) { return crypto_skcipher_reqtfm(req)->decrypt(req); }

// The header plus the handle's reqsize. For example, a handle with reqsize 16 needs
// SKCIPHER_REQ_HEADER + 16 bytes.
__always_inline unsigned int skcipher_request_size(crypto_skcipher *tfm) { return SKCIPHER_REQ_HEADER + tfm->reqsize; }
__always_inline void skcipher_request_set_tfm(skcipher_req *req, crypto_skcipher *tfm) { req->base.tfm = &tfm->base; }
// flags is overwritten, not ORed, so earlier callback flags are lost.
__always_inline void skcipher_request_set_callback(skcipher_req *req, u32 flags, crypto_completion_t complete,
                                                   void *data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
// Records only the lists, the length and the IV pointer; the IV's length is implied by the
// handle's ivsize.
__always_inline void skcipher_request_set_crypt(skcipher_req *req, scatterlist *src, scatterlist *dst,
                                                unsigned int cryptlen, void *iv) {
  req->src = src;
  req->dst = dst;
  req->cryptlen = cryptlen;
  req->iv = static_cast<u8 *>(iv);
}

int crypto_register_skcipher(skcipher_algorithm *alg);
void crypto_unregister_skcipher(skcipher_algorithm *alg);
int crypto_register_skciphers(skcipher_algorithm *algs, int count);
void crypto_unregister_skciphers(skcipher_algorithm *algs, int count);
int skcipher_register_instance(crypto_template *tmpl, skcipher_inst *inst);
void crypto_skcipher_free_instance(crypto_instance *inst);
int crypto_grab_skcipher(crypto_spawn *spawn, const char *name, u32 type, u32 mask);
__always_inline crypto_instance *skcipher_crypto_instance(skcipher_inst *inst) {
  return container_of(&inst->alg.base, crypto_instance, alg);
}
__always_inline void *skcipher_instance_ctx(skcipher_inst *inst) {
  return crypto_instance_ctx(skcipher_crypto_instance(inst));
}

// Legacy blkcipher access for modes (their own transform).
__always_inline void *crypto_blkcipher_ctx(crypto_tfm *tfm) { return crypto_tfm_ctx(tfm); }

// --- Walks --------------------------------------------------------------------

constexpr unsigned BLKCIPHER_WALK_PHYS = 0x1;
constexpr unsigned BLKCIPHER_WALK_SLOW = 0x2;
constexpr unsigned BLKCIPHER_WALK_COPY = 0x4;
constexpr unsigned BLKCIPHER_WALK_DIFF = 0x8;

// The src and dst pieces are read through phys (page and offset) or virt (addresses), according to
// how the walk was started.
struct blkcipher_walk {
  union {
    struct {
      struct page *page;
      unsigned long offset;
    } phys;
    struct {
      u8 *page;
      u8 *addr;
    } virt;
  } src, dst;
  scatter_walk in;
  unsigned int nbytes;
  scatter_walk out;
  unsigned int total;
  void *page;
  u8 *buffer;
  u8 *iv;
  unsigned int ivsize;
  int flags;
  unsigned int walk_blocksize;
  unsigned int cipher_blocksize;
  unsigned int alignmask;
};

// Records only the two lists and the byte count and touches no other field; the blkcipher_walk_*
// start functions set up the rest.
__always_inline void blkcipher_walk_init(blkcipher_walk *walk, scatterlist *dst, scatterlist *src,
                                         unsigned int nbytes) {
  walk->in.sg = src;
  walk->out.sg = dst;
  walk->total = nbytes;
}

int blkcipher_walk_virt(blkcipher_req *desc, blkcipher_walk *walk);
int blkcipher_walk_phys(blkcipher_req *desc, blkcipher_walk *walk);
int blkcipher_walk_virt_block(blkcipher_req *desc, blkcipher_walk *walk, unsigned int blocksize);
int blkcipher_walk_done(blkcipher_req *desc, blkcipher_walk *walk, int err);

// The same bit values as the blkcipher walk flags, plus SKCIPHER_WALK_SLEEP.
constexpr unsigned SKCIPHER_WALK_PHYS = 0x1;
constexpr unsigned SKCIPHER_WALK_SLOW = 0x2;
constexpr unsigned SKCIPHER_WALK_COPY = 0x4;
constexpr unsigned SKCIPHER_WALK_DIFF = 0x8;
constexpr unsigned SKCIPHER_WALK_SLEEP = 0x10;

// buffers holds the records used for bouncing, oiv the caller's IV and iv the one in use. The
// src/dst union has phys and virt forms like the blkcipher walk, with virt holding a single
// address.
struct skcipher_walk {
  union {
    struct {
      struct page *page;
      unsigned long offset;
    } phys;
    struct {
      void *addr;
    } virt;
  } src, dst;
  scatter_walk in;
  unsigned int nbytes;
  scatter_walk out;
  unsigned int total;
  list_link buffers;
  u8 *page;
  u8 *buffer;
  u8 *oiv;
  void *iv;
  unsigned int ivsize;
  int flags;
  unsigned int blocksize;
  unsigned int chunksize;
  unsigned int alignmask;
};

// atomic selects a walk that does not sleep, and SKCIPHER_WALK_SLEEP records the choice.
// skcipher_walk_atomise clears the sleeping mode of a walk already started.
int skcipher_walk_virt(skcipher_walk *walk, skcipher_req *req, bool atomic);
// Asynchronous (physical) mode: pieces are handed out as page and offset;
// bounced data is written back by skcipher_walk_complete once the
// hardware has finished, which also frees what the walk holds (call it
// after every asynchronous walk, also when one failed).
int skcipher_walk_async(skcipher_walk *walk, skcipher_req *req);
void skcipher_walk_complete(skcipher_walk *walk, int err);
struct aead_req;
// Walks of an AEAD request's data; the encrypt and decrypt variants differ in how much of the
// request they cover.
int skcipher_walk_aead(skcipher_walk *walk, aead_req *req, bool atomic);
int skcipher_walk_aead_encrypt(skcipher_walk *walk, aead_req *req, bool atomic);
int skcipher_walk_aead_decrypt(skcipher_walk *walk, aead_req *req, bool atomic);
void skcipher_walk_atomise(skcipher_walk *walk);
// Takes the error of the step just done and returns the error that ends the loop, or 0 with the
// next piece set up.
int skcipher_walk_done(skcipher_walk *walk, int err);

// The walk of asynchronous ablkcipher drivers: physical addresses only.
constexpr unsigned ABLKCIPHER_WALK_SLOW = 0x1;

// Unlike the other walks, src and dst are always a page and an offset.
struct ablkcipher_walk {
  struct {
    struct page *page;
    unsigned int offset;
  } src, dst;
  scatter_walk in;
  unsigned int nbytes;
  scatter_walk out;
  unsigned int total;
  list_link buffers;
  u8 *iv;
  u8 *iv_buffer;
  int flags;
  unsigned int blocksize;
};

// Empties buffers and clears iv_buffer, which ablkcipher_walk_complete relies on: a walk
// initialised here that bounced nothing has an empty list and skips __ablkcipher_walk_complete.
__always_inline void ablkcipher_walk_init(ablkcipher_walk *walk, scatterlist *dst, scatterlist *src,
                                          unsigned int nbytes) {
  walk->in.sg = src;
  walk->out.sg = dst;
  walk->total = nbytes;
  list_init(&walk->buffers);
  walk->iv_buffer = nullptr;
}

int ablkcipher_walk_phys(ablkcipher_req *req, ablkcipher_walk *walk);
int ablkcipher_walk_done(ablkcipher_req *req, ablkcipher_walk *walk, int err);
// Writes every bounced block back to its destination and frees the records.
void __ablkcipher_walk_complete(ablkcipher_walk *walk);
// Calls out only when bounced records are queued, so it does nothing for a walk that never bounced
// a block.
__always_inline void ablkcipher_walk_complete(ablkcipher_walk *walk) {
  if (unlikely(!list_empty(&walk->buffers))) __ablkcipher_walk_complete(walk);
}

}  // namespace varnu
