// The random-number generator kind and the shared default generator.
#include <varnu/crypto/rng.h>
#include <varnu/random.h>
#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

#include "report.h"

namespace varnu {

namespace {

// crypto_register_rng rejects any algorithm whose seedsize is above this bound.
constexpr unsigned RNG_MAX_SEEDSIZE = 512;  // a page / 8

int crypto_rng_init_tfm(crypto_tfm *) { return 0; }

// The container_of is valid because this type is only installed by crypto_register_rng, on the
// base member of an rng_algorithm.
void crypto_rng_show(seq_file *m, crypto_alg *alg) {
  seq_printf(m, "type         : rng\n");
  seq_printf(m, "seedsize     : %u\n", container_of(alg, rng_algorithm, base)->seedsize);
}

// The configuration report: the type text "rng" and the seed size.
int crypto_rng_report(skbuff *skb, crypto_alg *alg) {
  crypto_report_rng rrng;
  // The record is cleared first, so the text field is NUL-padded and no leftover stack bytes reach
  // the message.
  memset(&rrng, 0, sizeof(rrng));
  crypto_report_copy_text(rrng.type, "rng");
  rrng.seedsize = container_of(alg, rng_algorithm, base)->seedsize;
  return crypto_report_put(skb, CRYPTOCFGA_REPORT_RNG, rrng);
}

DEFINE_MUTEX(crypto_default_rng_lock);
// This counts the references taken by crypto_get_default_rng and is guarded by
// crypto_default_rng_lock. crypto_del_default_rng refuses while it is nonzero.
unsigned int crypto_default_rng_refcnt;

}  // namespace

const crypto_type crypto_rng_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init = nullptr,
    .init_tfm = crypto_rng_init_tfm,
    .show = crypto_rng_show,
    .report = crypto_rng_report,
    .lookup = nullptr,
    .free = nullptr,
    .type = ALG_TYPE_RNG,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_MASK,
    .tfmsize = 0,
};

crypto_rng *crypto_default_rng;

crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_rng *>(crypto_alloc_tfm(alg_name, &crypto_rng_type, type, mask));
}

// A null seed with a nonzero slen means the seed is drawn into a temporary buffer with
// get_random_bytes. That buffer is wiped and freed whatever the seed call returns. A null seed
// with slen 0 goes to the algorithm unchanged.
int crypto_rng_reset(crypto_rng *tfm, const u8 *seed, unsigned int slen) {
  u8 *buf = nullptr;
  if (!seed && slen) {
    buf = static_cast<u8 *>(kmalloc(slen, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    get_random_bytes(buf, slen);
    seed = buf;
  }
  int err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
  if (buf) {
    memzero_explicit(buf, slen);
    kfree(buf);
  }
  return err;
}

int crypto_register_rng(rng_algorithm *alg) {
  crypto_alg *base = &alg->base;
  // The check runs before any field is touched, so a rejected algorithm is left as it was.
  if (alg->seedsize > RNG_MAX_SEEDSIZE) return -EINVAL;
  base->cra_type = &crypto_rng_type;
  // The type bits are forced to RNG, whatever the caller set there.
  base->cra_flags &= ~ALG_TYPE_MASK;
  base->cra_flags |= ALG_TYPE_RNG;
  return crypto_register_alg(base);
}

int crypto_unregister_rng(rng_algorithm *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_rngs(rng_algorithm *algs, int count) {
  for (int i = 0; i < count; i++) {
    int ret = crypto_register_rng(&algs[i]);
    // On failure, only the entries before i are unregistered, in reverse order; entry i itself
    // never registered.
    if (ret) {
      while (--i >= 0) crypto_unregister_rng(&algs[i]);
      return ret;
    }
  }
  return 0;
}

void crypto_unregister_rngs(rng_algorithm *algs, int count) {
  for (int i = count - 1; i >= 0; --i) crypto_unregister_rng(&algs[i]);
}

// The first call creates the shared "stdrng" instance and seeds it with random bytes of its full
// seed size. Each successful call adds one reference. On any error no reference is taken and
// crypto_default_rng stays null.
int crypto_get_default_rng() {
  mutex_lock(&crypto_default_rng_lock);
  if (!crypto_default_rng) {
    crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
    int err = PTR_ERR(rng);
    if (IS_ERR(rng)) {
      mutex_unlock(&crypto_default_rng_lock);
      return err;
    }
    err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
    if (err) {
      crypto_free_rng(rng);
      mutex_unlock(&crypto_default_rng_lock);
      return err;
    }
    crypto_default_rng = rng;
  }
  crypto_default_rng_refcnt++;
  mutex_unlock(&crypto_default_rng_lock);
  return 0;
}

void crypto_put_default_rng() {
  mutex_lock(&crypto_default_rng_lock);
  // Dropping to zero does not free the generator; only crypto_del_default_rng does.
  crypto_default_rng_refcnt--;
  mutex_unlock(&crypto_default_rng_lock);
}

int crypto_del_default_rng() {
  mutex_lock(&crypto_default_rng_lock);
  if (crypto_default_rng_refcnt) {
    mutex_unlock(&crypto_default_rng_lock);
    return -EBUSY;
  }
  // The pointer is cleared under the lock and the generator is freed after release. A later get
  // therefore builds a fresh instance.
  crypto_rng *rng = crypto_default_rng;
  crypto_default_rng = nullptr;
  mutex_unlock(&crypto_default_rng_lock);
  if (rng) crypto_free_rng(rng);
  return 0;
}

}  // namespace varnu
