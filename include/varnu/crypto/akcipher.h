// Public-key cipher and key-agreement frontends, offered to algorithms and
// users loaded as modules (none is built in).
#pragma once

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>

namespace varnu {

struct crypto_akcipher;
struct akcipher_req;
struct crypto_kpp;
struct kpp_req;

// Operation table for public-key algorithms. reqsize is the driver context each request reserves,
// and max_size takes the handle rather than the algorithm.
struct akcipher_algorithm {
  int (*sign)(akcipher_req *req);
  int (*verify)(akcipher_req *req);
  int (*encrypt)(akcipher_req *req);
  int (*decrypt)(akcipher_req *req);
  int (*set_pub_key)(crypto_akcipher *tfm, const void *key, unsigned int keylen);
  int (*set_priv_key)(crypto_akcipher *tfm, const void *key, unsigned int keylen);
  int (*max_size)(crypto_akcipher *tfm);
  int (*init)(crypto_akcipher *tfm);
  void (*exit)(crypto_akcipher *tfm);
  unsigned int reqsize;
  crypto_alg base;
};
using akcipher_alg = akcipher_algorithm;

// Unlike crypto_aead or crypto_acomp, this handle keeps no per-handle fields. Every operation is
// reached through crypto_akcipher_alg.
struct crypto_akcipher {
  crypto_tfm base;
};

// Instance wrapper laid out like aead_inst, with the free callback ahead of the embedded
// algorithm.
struct akcipher_inst {
  void (*free)(akcipher_inst *inst);
  akcipher_algorithm alg;
};

// Key-agreement operation table. set_secret and max_size act on the handle, while key generation
// and the shared-secret computation act on a request.
struct kpp_algorithm {
  int (*set_secret)(crypto_kpp *tfm, const void *buffer, unsigned int len);
  int (*generate_public_key)(kpp_req *req);
  int (*compute_shared_secret)(kpp_req *req);
  int (*max_size)(crypto_kpp *tfm);
  int (*init)(crypto_kpp *tfm);
  void (*exit)(crypto_kpp *tfm);
  unsigned int reqsize;
  crypto_alg base;
};
using kpp_alg = kpp_algorithm;

// Holds only base, so kpp operations are reached through crypto_kpp_alg.
struct crypto_kpp {
  crypto_tfm base;
};

extern const crypto_type crypto_akcipher_type;
extern const crypto_type crypto_kpp_type;

// container_of from the handle's crypto_alg. It is valid only when that crypto_alg is the base of
// an akcipher_algorithm, and the same holds for crypto_kpp_alg with kpp_algorithm.
__always_inline akcipher_algorithm *crypto_akcipher_alg(crypto_akcipher *tfm) {
  return container_of(tfm->base.__crt_alg, akcipher_algorithm, base);
}
__always_inline kpp_algorithm *crypto_kpp_alg(crypto_kpp *tfm) {
  return container_of(tfm->base.__crt_alg, kpp_algorithm, base);
}

crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask);
__always_inline void crypto_free_akcipher(crypto_akcipher *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
int crypto_register_akcipher(akcipher_algorithm *alg);
void crypto_unregister_akcipher(akcipher_algorithm *alg);
int akcipher_register_instance(crypto_template *tmpl, akcipher_inst *inst);
void crypto_akcipher_free_instance(crypto_instance *inst);
int crypto_grab_akcipher(crypto_spawn *spawn, const char *name, u32 type, u32 mask);

crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask);
__always_inline void crypto_free_kpp(crypto_kpp *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
int crypto_register_kpp(kpp_algorithm *alg);
void crypto_unregister_kpp(kpp_algorithm *alg);

}  // namespace varnu
