// Authenticated encryption with associated data: the AEAD frontend, its
// registration, and support for IV-generator templates.
#pragma once

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>
#include <varnu/spinlock.h>

namespace varnu {

struct crypto_aead;
struct aead_req;

// Operation table of an AEAD algorithm. ivsize and maxauthsize are what crypto_aead_ivsize and
// crypto_aead_maxauthsize report. base must be the member that crypto_aead_alg reaches through
// container_of.
struct aead_algorithm {
  int (*setkey)(crypto_aead *tfm, const u8 *key, unsigned int keylen);
  int (*setauthsize)(crypto_aead *tfm, unsigned int authsize);
  int (*encrypt)(aead_req *req);
  int (*decrypt)(aead_req *req);
  int (*init)(crypto_aead *tfm);
  void (*exit)(crypto_aead *tfm);
  const char *geniv;
  unsigned int ivsize;
  unsigned int maxauthsize;
  unsigned int chunksize;
  crypto_alg base;
};
using aead_alg = aead_algorithm;

// Handle. authsize and reqsize are kept per handle, while ivsize and maxauthsize are read from the
// shared algorithm. The union pads this front part to at least CRYPTO_MINALIGN bytes before base.
struct crypto_aead {
  union {
    struct {
      unsigned int authsize;
      unsigned int reqsize;
    };
    u8 __front[CRYPTO_MINALIGN];
  };
  crypto_tfm base;
};

// Request. aead_request_set_ad fills assoclen and aead_request_set_crypt fills cryptlen, iv, src
// and dst. The tfm, completion callback, data and flags live in base.
struct aead_req {
  crypto_async_request base;
  unsigned int assoclen;
  unsigned int cryptlen;
  u8 *iv;
  scatterlist *src;
  scatterlist *dst;
};
using aead_request = aead_req;
// Rounded request header. Driver context starts at this offset, and aead_request_size adds the
// handle's reqsize to it to give the full allocation.
constexpr unsigned AEAD_REQ_HEADER = crypto_align_up(sizeof(aead_req));
__always_inline void *aead_request_ctx(aead_req *req) { return reinterpret_cast<u8 *>(req) + AEAD_REQ_HEADER; }

// Template instance. aead_crypto_instance treats &alg.base as the alg member of an enclosing
// crypto_instance, so an aead_inst must sit inside one with alg.base at crypto_instance::alg.
struct aead_inst {
  void (*free)(aead_inst *inst);
  aead_algorithm alg;
};

// The context of an IV-generator handle; the salt follows it.
struct aead_geniv_ctx {
  // Guards the state of the generator handle.
  spinlock lock;
  crypto_aead *child;
  struct crypto_skcipher *sknull;
  // Flexible array aligned to 8 bytes. Its length is not counted in sizeof, so a context size for
  // this struct must add the salt bytes on top.
  alignas(8) u8 salt[];
};

extern const crypto_type crypto_aead_type;

__always_inline crypto_aead *__crypto_aead_cast(crypto_tfm *tfm) { return container_of(tfm, crypto_aead, base); }
__always_inline aead_algorithm *crypto_aead_alg(crypto_aead *tfm) {
  return container_of(tfm->base.__crt_alg, aead_algorithm, base);
}
__always_inline void *crypto_aead_ctx(crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }
__always_inline unsigned int crypto_aead_ivsize(crypto_aead *tfm) { return crypto_aead_alg(tfm)->ivsize; }
// Per-handle tag size, unlike maxauthsize, which comes from the shared algorithm.
__always_inline unsigned int crypto_aead_authsize(crypto_aead *tfm) { return tfm->authsize; }
__always_inline unsigned int crypto_aead_maxauthsize(crypto_aead *tfm) { return crypto_aead_alg(tfm)->maxauthsize; }
__always_inline unsigned int crypto_aead_blocksize(crypto_aead *tfm) { return tfm->base.__crt_alg->cra_blocksize; }
__always_inline unsigned int crypto_aead_alignmask(crypto_aead *tfm) { return tfm->base.__crt_alg->cra_alignmask; }
__always_inline unsigned int crypto_aead_reqsize(crypto_aead *tfm) { return tfm->reqsize; }
__always_inline u32 crypto_aead_get_flags(crypto_aead *tfm) { return tfm->base.crt_flags; }
__always_inline crypto_aead *crypto_aead_reqtfm(aead_req *req) { return __crypto_aead_cast(req->base.tfm); }

crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
__always_inline void crypto_free_aead(crypto_aead *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
int crypto_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen);
int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize);
// Encryption dispatches inline straight to the algorithm's encrypt, while decryption goes through
// the out-of-line crypto_aead_decrypt.
__always_inline int crypto_aead_encrypt(aead_req *req) { return crypto_aead_alg(crypto_aead_reqtfm(req))->encrypt(req); }
int crypto_aead_decrypt(aead_req *req);

// Bytes to allocate for one request of this handle. For example, if AEAD_REQ_HEADER were 64 and
// reqsize 32, the caller would reserve 96, and aead_request_ctx would point 64 bytes in.
__always_inline unsigned int aead_request_size(crypto_aead *tfm) { return AEAD_REQ_HEADER + tfm->reqsize; }
__always_inline void aead_request_set_tfm(aead_req *req, crypto_aead *tfm) { req->base.tfm = &tfm->base; }
__always_inline void aead_request_set_callback(aead_req *req, u32 flags, crypto_completion_t complete, void *data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
__always_inline void aead_request_set_crypt(aead_req *req, scatterlist *src, scatterlist *dst, unsigned int cryptlen,
                                            u8 *iv) {
  req->src = src;
  req->dst = dst;
  req->cryptlen = cryptlen;
  req->iv = iv;
}
__always_inline void aead_request_set_ad(aead_req *req, unsigned int assoclen) { req->assoclen = assoclen; }

int crypto_register_aead(aead_algorithm *alg);
void crypto_unregister_aead(aead_algorithm *alg);
int crypto_register_aeads(aead_algorithm *algs, int count);
void crypto_unregister_aeads(aead_algorithm *algs, int count);
int aead_register_instance(crypto_template *tmpl, aead_inst *inst);
void crypto_aead_free_instance(crypto_instance *inst);
int crypto_grab_aead(crypto_spawn *spawn, const char *name, u32 type, u32 mask);
__always_inline crypto_instance *aead_crypto_instance(aead_inst *inst) {
  return container_of(&inst->alg.base, crypto_instance, alg);
}
__always_inline void *aead_instance_ctx(aead_inst *inst) { return crypto_instance_ctx(aead_crypto_instance(inst)); }
// Two container_of steps: from the handle's crypto_alg to its aead_algorithm, then to the
// aead_inst holding that algorithm. The result is valid only for handles whose algorithm belongs
// to an aead_inst.
__always_inline aead_inst *aead_alg_instance(crypto_aead *aead) {
  return container_of(container_of(aead->base.__crt_alg, aead_algorithm, base), aead_inst, alg);
}

aead_inst *aead_geniv_alloc(crypto_template *tmpl, rtattr **tb, u32 type, u32 mask);
void aead_geniv_free(aead_inst *inst);
int aead_init_geniv(crypto_aead *tfm);
void aead_exit_geniv(crypto_aead *tfm);

int seqiv_module_init();
void seqiv_module_exit();

// PLACEHOLDERs for the shared default random-number generator and the
// shared null cipher (Parts of the companion issue): see aead.cc.
extern int (*crypto_default_rng_placeholder)(u8 *buf, unsigned int len);

}  // namespace varnu
