// Private declarations of the cryptographic API core.
#pragma once

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>
#include <varnu/completion.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>

namespace varnu {

// Guards the algorithm list.
extern rwsem crypto_alg_sem;
extern blocking_notifier_chain crypto_chain;

// PLACEHOLDER for module requests (module loading is not built): a
// request always finds no module.
int crypto_request_module(const char *fmt, const char *name);
// The calling task has SIGKILL pending (a wait for an algorithm ends).
bool crypto_fatal_signal_pending();

struct crypto_larval {
  crypto_alg alg;
  crypto_alg *adult;
  ::varnu::completion completion;
  u32 mask;
};

__always_inline bool crypto_is_larval(const crypto_alg *alg) { return alg->cra_flags & ALG_LARVAL; }
__always_inline bool crypto_is_dead(const crypto_alg *alg) { return alg->cra_flags & ALG_DEAD; }
__always_inline bool crypto_is_moribund(const crypto_alg *alg) { return alg->cra_flags & (ALG_DEAD | ALG_DYING); }
__always_inline bool crypto_is_test_larval(const crypto_larval *larval) { return larval->alg.cra_driver_name[0]; }

crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
void crypto_larval_destroy(crypto_alg *alg);
crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);

__always_inline crypto_alg *crypto_alg_get(crypto_alg *alg) {
  atomic_inc(&alg->cra_refcnt);
  return alg;
}
__always_inline void crypto_alg_put(crypto_alg *alg) {
  if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy) alg->cra_destroy(alg);
}

// Per-kind set-up of the legacy kinds (cipher.cc, compress.cc).
int crypto_init_cipher_ops(crypto_tfm *tfm);
int crypto_init_compress_ops(crypto_tfm *tfm);

// /proc/crypto.
int crypto_init_proc();
void crypto_exit_proc();

// Bounded copy of a name into a 64-byte field (always NUL-terminated).
void crypto_copy_name(char *dst, const char *src);

}  // namespace varnu

namespace varnu {
int crypto_proc_read(seq_file *m, loff_t *pos);
}  // namespace varnu
