// The random-number generator kind: the descriptor generators register,
// the handle users draw bytes through, and the shared default generator
// ("stdrng").
#pragma once

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>

namespace varnu {

struct crypto_rng;

struct rng_algorithm {
  int (*generate)(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
  int (*seed)(crypto_rng *tfm, const u8 *seed, unsigned int slen);
  void (*set_ent)(crypto_rng *tfm, const u8 *data, unsigned int len);
  unsigned int seedsize;
  crypto_alg base;
};
using rng_alg = rng_algorithm;

// The handle is the transform itself.
struct crypto_rng {
  crypto_tfm base;
};

extern const crypto_type crypto_rng_type;

__always_inline crypto_tfm *crypto_rng_tfm(crypto_rng *tfm) { return &tfm->base; }
__always_inline rng_algorithm *crypto_rng_alg(crypto_rng *tfm) {
  return container_of(tfm->base.__crt_alg, rng_algorithm, base);
}
__always_inline void *crypto_rng_ctx(crypto_rng *tfm) { return crypto_tfm_ctx(&tfm->base); }

crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
__always_inline void crypto_free_rng(crypto_rng *tfm) { crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm)); }
__always_inline int crypto_rng_generate(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                        unsigned int dlen) {
  return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
__always_inline int crypto_rng_get_bytes(crypto_rng *tfm, u8 *rdata, unsigned int dlen) {
  return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}
__always_inline unsigned int crypto_rng_seedsize(crypto_rng *tfm) { return crypto_rng_alg(tfm)->seedsize; }
int crypto_rng_reset(crypto_rng *tfm, const u8 *seed, unsigned int slen);

int crypto_register_rng(rng_algorithm *alg);
int crypto_unregister_rng(rng_algorithm *alg);
int crypto_register_rngs(rng_algorithm *algs, int count);
void crypto_unregister_rngs(rng_algorithm *algs, int count);

extern crypto_rng *crypto_default_rng;
int crypto_get_default_rng();
void crypto_put_default_rng();
int crypto_del_default_rng();

// The HMAC deterministic random bit generators ("stdrng") and the jitter
// entropy source.
int drbg_init();
void drbg_exit();
int jent_mod_init();
void jent_mod_exit();
// The timer health test: 0 when the cycle counter is usable as a noise
// source, else the reason (1 no timer, 2 too coarse, 3 not monotonic,
// 5 no variation, 6 too little variation, 8 every measurement stuck).
int jent_entropy_init();

}  // namespace varnu
