// Hash interfaces: the synchronous shash on flat buffers and the
// asynchronous ahash on scatterlists (which also serves every shash
// algorithm).
#pragma once

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>

namespace varnu {

struct shash_req;
struct crypto_shash;
struct ahash_req;
struct crypto_ahash;

// Synchronous hash operations on flat buffers. Each operation takes a state (shash_req) whose
// descsize bytes of context follow SHASH_REQ_HEADER, while setkey acts on the handle shared by all
// its states.
struct shash_algorithm {
  int (*init)(shash_req *desc);
  int (*update)(shash_req *desc, const u8 *data, unsigned int len);
  int (*final)(shash_req *desc, u8 *out);
  int (*finup)(shash_req *desc, const u8 *data, unsigned int len, u8 *out);
  int (*digest)(shash_req *desc, const u8 *data, unsigned int len, u8 *out);
  int (*export_)(shash_req *desc, void *out);
  int (*import)(shash_req *desc, const void *in);
  int (*setkey)(crypto_shash *tfm, const u8 *key, unsigned int keylen);
  unsigned int descsize;
  // digestsize and statesize sit right before base, as in ahash_algorithm.
  unsigned int digestsize;
  unsigned int statesize;
  crypto_alg base;
};
using shash_alg = shash_algorithm;

// Common tail of hash algorithms. ahash_algorithm embeds it as halg, and shash_algorithm repeats
// digestsize, statesize and base with the same spacing, so code holding only a crypto_alg can read
// digestsize through this struct.
struct hash_alg_common {
  unsigned int digestsize;
  unsigned int statesize;
  crypto_alg base;
};

// Checks that the distance from digestsize to base is equal in both structs. That way
// container_of(alg, hash_alg_common, base) applied to an shash algorithm's base lands on
// shash_algorithm::digestsize. Adding a member between them in only one struct stops compilation
// here.
static_assert(offsetof(shash_algorithm, base) - offsetof(shash_algorithm, digestsize) ==
              offsetof(hash_alg_common, base) - offsetof(hash_alg_common, digestsize));

// halg comes last, so the algorithm's crypto_alg is reached as halg.base, and
// __crypto_hash_alg_common finds halg from it.
struct ahash_algorithm {
  int (*init)(ahash_req *req);
  int (*update)(ahash_req *req);
  int (*final)(ahash_req *req);
  int (*finup)(ahash_req *req);
  int (*digest)(ahash_req *req);
  int (*export_)(ahash_req *req, void *out);
  int (*import)(ahash_req *req, const void *in);
  int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
  hash_alg_common halg;
};
using ahash_alg = ahash_algorithm;

// The union pads the per-handle descsize to at least CRYPTO_MINALIGN bytes before base.
struct crypto_shash {
  union {
    unsigned int descsize;
    u8 __front[CRYPTO_MINALIGN];
  };
  crypto_tfm base;
};

// A hash state: the handle and flags, followed by descsize bytes of algorithm context at
// SHASH_REQ_HEADER, which shash_desc_ctx returns. shash_req_size gives the total bytes to reserve.
struct shash_req {
  crypto_shash *tfm;
  u32 flags;
};
using shash_desc = shash_req;
constexpr unsigned SHASH_REQ_HEADER = crypto_align_up(sizeof(shash_req));
__always_inline void *shash_desc_ctx(shash_req *desc) { return reinterpret_cast<u8 *>(desc) + SHASH_REQ_HEADER; }

// Handle holding its own copies of the operations. crypto_ahash_init, update, export and import
// call these copies, not the ahash_algorithm table.
struct crypto_ahash {
  union {
    struct {
      int (*init)(ahash_req *req);
      int (*update)(ahash_req *req);
      int (*final)(ahash_req *req);
      int (*finup)(ahash_req *req);
      int (*digest)(ahash_req *req);
      int (*export_)(ahash_req *req, void *out);
      int (*import)(ahash_req *req, const void *in);
      int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
      unsigned int reqsize;
      bool has_setkey;
    };
    u8 __front[CRYPTO_MINALIGN];
  };
  crypto_tfm base;
};

// Request. ahash_request_set_crypt fills nbytes, src and result, and the callback setters fill
// base. No helper in this header sets priv.
struct ahash_req {
  crypto_async_request base;
  unsigned int nbytes;
  scatterlist *src;
  u8 *result;
  void *priv;
};
using ahash_request = ahash_req;
constexpr unsigned AHASH_REQ_HEADER = crypto_align_up(sizeof(ahash_req));
__always_inline void *ahash_request_ctx(ahash_req *req) { return reinterpret_cast<u8 *>(req) + AHASH_REQ_HEADER; }

// State of a walk over a request's scatterlist. crypto_hash_walk_last treats the walk as finished
// once entrylen and total are both zero.
struct crypto_hash_walk {
  char *data;
  unsigned int offset;
  unsigned int alignmask;
  struct page *pg;
  unsigned int entrylen;
  unsigned int total;
  scatterlist *sg;
  unsigned int flags;
};

struct shash_inst {
  void (*free)(shash_inst *inst);
  shash_algorithm alg;
};
struct ahash_inst {
  void (*free)(ahash_inst *inst);
  ahash_algorithm alg;
};

extern const crypto_type crypto_shash_type;
extern const crypto_type crypto_ahash_type;

// shash.
__always_inline crypto_tfm *crypto_shash_tfm(crypto_shash *tfm) { return &tfm->base; }
__always_inline crypto_shash *__crypto_shash_cast(crypto_tfm *tfm) { return container_of(tfm, crypto_shash, base); }
// Valid only for a crypto_alg embedded as base in a shash_algorithm.
__always_inline shash_algorithm *__crypto_shash_alg(crypto_alg *alg) { return container_of(alg, shash_algorithm, base); }
__always_inline shash_algorithm *crypto_shash_alg(crypto_shash *tfm) { return __crypto_shash_alg(tfm->base.__crt_alg); }
// digestsize and statesize are read from the shared algorithm, whereas descsize is read from the
// handle.
__always_inline unsigned int crypto_shash_digestsize(crypto_shash *tfm) { return crypto_shash_alg(tfm)->digestsize; }
__always_inline unsigned int crypto_shash_statesize(crypto_shash *tfm) { return crypto_shash_alg(tfm)->statesize; }
__always_inline unsigned int crypto_shash_descsize(crypto_shash *tfm) { return tfm->descsize; }
__always_inline unsigned int crypto_shash_blocksize(crypto_shash *tfm) { return tfm->base.__crt_alg->cra_blocksize; }
__always_inline unsigned int crypto_shash_alignmask(crypto_shash *tfm) { return tfm->base.__crt_alg->cra_alignmask; }
__always_inline u32 crypto_shash_get_flags(crypto_shash *tfm) { return tfm->base.crt_flags; }
__always_inline void *crypto_shash_ctx(crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
// Bytes a caller reserves for a state of this handle.
__always_inline unsigned int shash_req_size(crypto_shash *tfm) { return SHASH_REQ_HEADER + tfm->descsize; }

crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
__always_inline void crypto_free_shash(crypto_shash *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(shash_req *desc, const u8 *data, unsigned int len);
int crypto_shash_final(shash_req *desc, u8 *out);
int crypto_shash_finup(shash_req *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(shash_req *desc, const u8 *data, unsigned int len, u8 *out);
// shash handles carry no operation copies, so init, export and import dispatch straight to the
// algorithm's table.
__always_inline int crypto_shash_init(shash_req *desc) { return crypto_shash_alg(desc->tfm)->init(desc); }
__always_inline int crypto_shash_export(shash_req *desc, void *out) {
  return crypto_shash_alg(desc->tfm)->export_(desc, out);
}
__always_inline int crypto_shash_import(shash_req *desc, const void *in) {
  return crypto_shash_alg(desc->tfm)->import(desc, in);
}

bool crypto_shash_alg_has_setkey(shash_algorithm *alg);
int crypto_register_shash(shash_algorithm *alg);
int crypto_unregister_shash(shash_algorithm *alg);
int crypto_register_shashes(shash_algorithm *algs, int count);
int crypto_unregister_shashes(shash_algorithm *algs, int count);
int shash_register_instance(crypto_template *tmpl, shash_inst *inst);
void shash_free_instance(crypto_instance *inst);
int crypto_init_shash_spawn(crypto_spawn *spawn, shash_algorithm *alg, crypto_instance *inst);
shash_algorithm *shash_attr_alg(rtattr *rta, u32 type, u32 mask);
__always_inline crypto_instance *shash_crypto_instance(shash_inst *inst) {
  return container_of(&inst->alg.base, crypto_instance, alg);
}
__always_inline void *shash_instance_ctx(shash_inst *inst) { return crypto_instance_ctx(shash_crypto_instance(inst)); }

// ahash.
__always_inline crypto_ahash *__crypto_ahash_cast(crypto_tfm *tfm) { return container_of(tfm, crypto_ahash, base); }
// Serves ahash algorithms directly and, because of the layout check on shash_algorithm, also reads
// the correct digestsize from an shash algorithm's base.
__always_inline hash_alg_common *__crypto_hash_alg_common(crypto_alg *alg) {
  return container_of(alg, hash_alg_common, base);
}
__always_inline unsigned int crypto_ahash_digestsize(crypto_ahash *tfm) {
  return __crypto_hash_alg_common(tfm->base.__crt_alg)->digestsize;
}
__always_inline unsigned int crypto_ahash_statesize(crypto_ahash *tfm) {
  return __crypto_hash_alg_common(tfm->base.__crt_alg)->statesize;
}
__always_inline unsigned int crypto_ahash_alignmask(crypto_ahash *tfm) { return tfm->base.__crt_alg->cra_alignmask; }
__always_inline unsigned int crypto_ahash_reqsize(crypto_ahash *tfm) { return tfm->reqsize; }
__always_inline crypto_ahash *crypto_ahash_reqtfm(ahash_req *req) { return __crypto_ahash_cast(req->base.tfm); }
__always_inline void *crypto_ahash_ctx(crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }

crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
__always_inline void crypto_free_ahash(crypto_ahash *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_final(ahash_req *req);
int crypto_ahash_finup(ahash_req *req);
int crypto_ahash_digest(ahash_req *req);
// These calls go through the handle's copies rather than ahash_algorithm, so the routines stored
// at setup decide what runs, including for handles built over an shash algorithm.
__always_inline int crypto_ahash_init(ahash_req *req) { return crypto_ahash_reqtfm(req)->init(req); }
__always_inline int crypto_ahash_update(ahash_req *req) { return crypto_ahash_reqtfm(req)->update(req); }
__always_inline int crypto_ahash_export(ahash_req *req, void *out) { return crypto_ahash_reqtfm(req)->export_(req, out); }
__always_inline int crypto_ahash_import(ahash_req *req, const void *in) {
  return crypto_ahash_reqtfm(req)->import(req, in);
}

// Bytes for one request: the aligned header plus the handle's reqsize. ahash_request_ctx returns
// the part after the header.
__always_inline unsigned int ahash_request_size(crypto_ahash *tfm) { return AHASH_REQ_HEADER + tfm->reqsize; }
__always_inline void ahash_request_set_tfm(ahash_req *req, crypto_ahash *tfm) { req->base.tfm = &tfm->base; }
__always_inline void ahash_request_set_callback(ahash_req *req, u32 flags, crypto_completion_t complete, void *data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
// Sets only src, nbytes and result. The tfm and the callback must be set through the other
// setters.
__always_inline void ahash_request_set_crypt(ahash_req *req, scatterlist *src, u8 *result, unsigned int nbytes) {
  req->src = src;
  req->nbytes = nbytes;
  req->result = result;
}
ahash_req *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp);
void ahash_request_free(ahash_req *req);

int crypto_register_ahash(ahash_algorithm *alg);
int crypto_unregister_ahash(ahash_algorithm *alg);
int ahash_register_instance(crypto_template *tmpl, ahash_inst *inst);
void ahash_free_instance(crypto_instance *inst);
int crypto_init_ahash_spawn(crypto_spawn *spawn, hash_alg_common *alg, crypto_instance *inst);
hash_alg_common *ahash_attr_alg(rtattr *rta, u32 type, u32 mask);

// The walk over a request's scatterlist.
int crypto_hash_walk_first(ahash_req *req, crypto_hash_walk *walk);
int crypto_ahash_walk_first(ahash_req *req, crypto_hash_walk *walk);
int crypto_hash_walk_done(crypto_hash_walk *walk, int err);
// The bitwise OR is zero only when both fields are zero. With entrylen 0 and total 0 the result is
// true, while entrylen 0 with total 64 gives false.
__always_inline bool crypto_hash_walk_last(crypto_hash_walk *walk) { return !(walk->entrylen | walk->total); }

// Each of these takes an ahash request together with a caller-supplied shash state, joining the
// scatterlist side to the flat-buffer side.
int shash_ahash_update(ahash_req *req, shash_req *desc);
int shash_ahash_finup(ahash_req *req, shash_req *desc);
int shash_ahash_digest(ahash_req *req, shash_req *desc);

}  // namespace varnu
