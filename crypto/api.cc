// The algorithm registry: references, lookup by name and driver name with
// priorities, larvals, and the creation and destruction of transforms.
#include "internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu {

list_link crypto_alg_list = LIST_LINK_INIT(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

// Always fails with -ENOENT; the callers in this file ignore its result, so a lookup miss simply
// falls through to a second lookup and then to a new larval.
int crypto_request_module(const char *, const char *) { return -ENOENT; }
bool crypto_fatal_signal_pending() { return fatal_signal_pending(current); }

// strscpy copies at most CRYPTO_MAX_ALG_NAME - 1 characters and always terminates, so a longer
// name is stored truncated.
void crypto_copy_name(char *dst, const char *src) { strscpy(dst, src, CRYPTO_MAX_ALG_NAME); }

namespace {
// Larval waits are bounded by 60 s (in ticks of 1 ms).
constexpr unsigned long CRYPTO_LARVAL_TIMEOUT = 60000;

// Modules are not built: every algorithm belongs to the kernel image, whose
// "module" can always be pinned.
bool try_module_get(module *) { return true; }
void module_put(module *) {}
}  // namespace

// Since try_module_get always succeeds here, the result is whatever crypto_alg_get returns; a
// non-null result carries a reference that crypto_mod_put must drop.
crypto_alg *crypto_mod_get(crypto_alg *alg) {
  return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}

void crypto_mod_put(crypto_alg *alg) {
  // The module is read before the put so that alg is not touched after its reference is dropped.
  module *m = alg->cra_module;
  crypto_alg_put(alg);
  module_put(m);
}

// Called when a transform's init returns -EAGAIN, before the allocation loops look the name up
// again; the flag changes under the write lock like every other list change.
void crypto_shoot_alg(crypto_alg *alg) {
  down_write(&crypto_alg_sem);
  alg->cra_flags |= ALG_DYING;
  up_write(&crypto_alg_sem);
}

// The caller must hold crypto_alg_sem, and the result carries a reference. For example, with
// drivers "x-generic" (priority 100) and "x-fast" (priority 300) both named "x", looking up "x"
// takes x-generic (100 > -2), then replaces it with x-fast (300 > 100) and drops the first
// reference, while looking up "x-generic" stops at that exact match.
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask) {
  crypto_alg *match = nullptr;
  int best = -2;
  for (crypto_alg *q : list_entries(&crypto_alg_list, crypto_alg, cra_list)) {
    if (crypto_is_moribund(q)) continue;
    // Only bits set in mask are compared: with type and mask both ALG_TESTED, every entry lacking
    // ALG_TESTED is skipped.
    if ((q->cra_flags ^ type) & mask) continue;
    // A larval that is not a test larval is shared only by lookups that use the same mask.
    if (crypto_is_larval(q) && !crypto_is_test_larval(reinterpret_cast<crypto_larval *>(q)) &&
        reinterpret_cast<crypto_larval *>(q)->mask != mask)
      continue;
    bool exact = strcmp(q->cra_driver_name, name) == 0;
    bool fuzzy = strcmp(q->cra_name, name) == 0;
    // A driver-name match is always taken and ends the scan. A name match needs strictly higher
    // priority, so on a tie the earlier list entry wins, and best starting at -2 lets a larval's
    // -1 still win.
    if (!exact && !(fuzzy && q->cra_priority > best)) continue;
    if (crypto_mod_get(q) == nullptr) continue;
    best = q->cra_priority;
    if (match) crypto_mod_put(match);
    match = q;
    if (exact) break;
  }
  return match;
}

crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask) {
  down_read(&crypto_alg_sem);
  crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
  up_read(&crypto_alg_sem);
  return alg;
}

void crypto_larval_destroy(crypto_alg *alg) {
  crypto_larval *larval = reinterpret_cast<crypto_larval *>(alg);
  BUG_ON(!crypto_is_larval(alg));
  // A larval holds a reference on its adult, which is dropped here.
  if (larval->adult) crypto_mod_put(larval->adult);
  kfree(larval);
}

// The larval is returned unlisted and with the reference count left by kzalloc; crypto_larval_add
// sets the count.
crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask) {
  crypto_larval *larval = static_cast<crypto_larval *>(kzalloc(sizeof(*larval), GFP_KERNEL));
  if (larval == nullptr) return ERR_PTR<crypto_larval>(-ENOMEM);
  list_init(&larval->alg.cra_list);
  list_init(&larval->alg.cra_users);
  larval->mask = mask;
  larval->alg.cra_flags = ALG_LARVAL | type;
  larval->alg.cra_priority = -1;
  larval->alg.cra_destroy = crypto_larval_destroy;
  crypto_copy_name(larval->alg.cra_name, name);
  init_completion(&larval->completion);
  return larval;
}

namespace {

crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask) {
  crypto_larval *larval = crypto_larval_alloc(name, type, mask);
  if (IS_ERR(larval)) return ERR_CAST<crypto_alg>(larval);
  // Two references: one for the list, dropped by crypto_larval_kill, and one for the caller,
  // dropped by crypto_larval_wait or crypto_mod_put.
  atomic_set(&larval->alg.cra_refcnt, 2);
  down_write(&crypto_alg_sem);
  // The name is looked up again under the write lock, because another task may have added it since
  // the unlocked miss; in that case the existing entry (with a reference) is returned and this
  // larval is freed.
  crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
  if (alg == nullptr) {
    alg = &larval->alg;
    list_add(&alg->cra_list, &crypto_alg_list);
  }
  up_write(&crypto_alg_sem);
  if (alg != &larval->alg) kfree(larval);
  return alg;
}

// Waits up to CRYPTO_LARVAL_TIMEOUT ticks. The killable wait returns a negative value on a fatal
// signal and 0 on timeout. A test larval whose adult is still untested, or an adult that cannot be
// pinned, gives -EAGAIN so the allocation loops retry. The caller's larval reference is always
// dropped.
crypto_alg *crypto_larval_wait(crypto_alg *alg) {
  crypto_larval *larval = reinterpret_cast<crypto_larval *>(alg);
  long timeout = wait_for_completion_killable_timeout(&larval->completion, CRYPTO_LARVAL_TIMEOUT);
  alg = larval->adult;
  if (timeout < 0)
    alg = ERR_PTR<crypto_alg>(-EINTR);
  else if (timeout == 0)
    alg = ERR_PTR<crypto_alg>(-ETIMEDOUT);
  else if (alg == nullptr)
    alg = ERR_PTR<crypto_alg>(-ENOENT);
  else if (crypto_is_test_larval(larval) && !(alg->cra_flags & ALG_TESTED))
    alg = ERR_PTR<crypto_alg>(-EAGAIN);
  else if (crypto_mod_get(alg) == nullptr)
    alg = ERR_PTR<crypto_alg>(-EAGAIN);
  crypto_mod_put(&larval->alg);
  return alg;
}

}  // namespace

void crypto_larval_kill(crypto_alg *alg) {
  crypto_larval *larval = reinterpret_cast<crypto_larval *>(alg);
  // The entry is unlinked before waiters are woken, so no new lookup finds it. The final put drops
  // the list's reference.
  down_write(&crypto_alg_sem);
  list_del_init(&alg->cra_list);
  up_write(&crypto_alg_sem);
  complete_all(&larval->completion);
  crypto_alg_put(alg);
}

crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask) {
  if (name == nullptr) return ERR_PTR<crypto_alg>(-ENOENT);
  // The larval and dead bits are cleared from both, so no caller can filter on them.
  type &= ~(ALG_LARVAL | ALG_DEAD);
  mask &= ~(ALG_LARVAL | ALG_DEAD);
  crypto_alg *alg = crypto_alg_lookup(name, type, mask);
  if (alg == nullptr) {
    crypto_request_module("crypto-%s", name);
    // True unless mask has ALG_NEED_FALLBACK and type lacks it, that is, unless the caller
    // requires an algorithm that needs no fallback.
    if (!((type ^ ALG_NEED_FALLBACK) & mask & ALG_NEED_FALLBACK)) crypto_request_module("crypto-%s-all", name);
    alg = crypto_alg_lookup(name, type, mask);
  }
  // A miss yields a new larval, a hit on a larval waits for its adult, and any other hit is
  // returned as it is.
  if (alg == nullptr) return crypto_larval_add(name, type, mask);
  if (crypto_is_larval(alg)) return crypto_larval_wait(alg);
  return alg;
}

int crypto_probing_notify(unsigned long val, void *v) {
  int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
  // NOTIFY_DONE means no notifier handled the event, so the chain is asked a second time after the
  // module request.
  if (ok == NOTIFY_DONE) {
    crypto_request_module("%s", "cryptomgr");
    ok = blocking_notifier_call_chain(&crypto_chain, val, v);
  }
  return ok;
}

crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask) {
  // By default only tested algorithms are accepted and internal ones are excluded: ALG_INTERNAL
  // goes into mask while its type bit stays clear.
  if (!((type | mask) & ALG_TESTED)) {
    type |= ALG_TESTED;
    mask |= ALG_TESTED;
  }
  if (!((type | mask) & ALG_INTERNAL)) mask |= ALG_INTERNAL;
  crypto_alg *larval = crypto_larval_lookup(name, type, mask);
  if (IS_ERR(larval) || !crypto_is_larval(larval)) return larval;
  crypto_alg *alg;
  // Only a larval this call added reaches here. NOTIFY_STOP means a probe was started and its
  // adult is awaited; otherwise the caller's reference is dropped. Either way the larval is then
  // killed.
  int ok = crypto_probing_notify(MSG_ALG_REQUEST, larval);
  if (ok == NOTIFY_STOP) {
    alg = crypto_larval_wait(larval);
  } else {
    crypto_mod_put(larval);
    alg = ERR_PTR<crypto_alg>(-ENOENT);
  }
  crypto_larval_kill(larval);
  return alg;
}

crypto_alg *crypto_find_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask) {
  if (frontend) {
    type &= frontend->maskclear;
    mask &= frontend->maskclear;
    type |= frontend->type;
    mask |= frontend->maskset;
    if (frontend->lookup) return frontend->lookup(name, type, mask);
  }
  return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask) {
  crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
  // The reference taken by the lookup is dropped at once; only presence is reported.
  if (IS_ERR(alg)) return 0;
  crypto_mod_put(alg);
  return 1;
}

namespace {

unsigned int crypto_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
  const crypto_type *type_obj = alg->cra_type;
  // Alignment bits above CRYPTO_MINALIGN add room. For example, if CRYPTO_MINALIGN were 8, an
  // alignmask of 63 would add 63 & ~7 = 56 bytes.
  unsigned int len = CRYPTO_TFM_HEADER + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1));
  if (type_obj) return len + type_obj->ctxsize(alg, type, mask);
  switch (alg->cra_flags & ALG_TYPE_MASK) {
    case ALG_TYPE_CIPHER:
    case ALG_TYPE_COMPRESS:
      return len + alg->cra_ctxsize;
    default:
      BUG();
  }
}

int crypto_init_ops(crypto_tfm *tfm, u32 type, u32 mask) {
  const crypto_type *type_obj = tfm->__crt_alg->cra_type;
  if (type_obj) return type_obj->init(tfm, type, mask);
  switch (crypto_tfm_alg_type(tfm)) {
    case ALG_TYPE_CIPHER:
      return crypto_init_cipher_ops(tfm);
    case ALG_TYPE_COMPRESS:
      return crypto_init_compress_ops(tfm);
    default:
      BUG();
  }
}

void crypto_exit_ops(crypto_tfm *tfm) {
  const crypto_type *type = tfm->__crt_alg->cra_type;
  // Only transforms with a cra_type have their exit hook run here; cra_exit is the caller's
  // concern.
  if (type && tfm->exit) tfm->exit(tfm);
}

// Wipes and frees a transform allocation: keys must not linger in freed
// memory.
void crypto_free_zeroed(void *mem, crypto_tfm *tfm) {
  // Relies on __crt_size holding the full allocation length, which both allocators set before any
  // failure path can reach this.
  memzero_explicit(mem, tfm->__crt_size);
  kfree(mem);
}

}  // namespace

// On success the caller's reference on alg passes to the transform. cra_init runs only when the
// type init left no exit hook, and -EAGAIN marks alg dying so the retry does not pick it again.
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask) {
  unsigned int tfm_size = crypto_ctxsize(alg, type, mask);
  crypto_tfm *tfm = static_cast<crypto_tfm *>(kzalloc(tfm_size, GFP_KERNEL));
  int err = -ENOMEM;
  if (tfm == nullptr) goto out_err;
  tfm->__crt_alg = alg;
  tfm->__crt_size = tfm_size;
  err = crypto_init_ops(tfm, type, mask);
  if (err) goto out_free_tfm;
  if (!tfm->exit && alg->cra_init && (err = alg->cra_init(tfm))) goto cra_init_failed;
  return tfm;

cra_init_failed:
  crypto_exit_ops(tfm);
out_free_tfm:
  if (err == -EAGAIN) crypto_shoot_alg(alg);
  crypto_free_zeroed(tfm, tfm);
out_err:
  return ERR_PTR<crypto_tfm>(err);
}

// Retries on -EAGAIN until a fatal signal is pending, which gives -EINTR; other errors are
// returned as they are.
crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask) {
  for (;;) {
    crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
    int err;
    if (IS_ERR(alg)) {
      err = PTR_ERR(alg);
    } else {
      crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
      if (!IS_ERR(tfm)) return tfm;
      crypto_mod_put(alg);
      err = PTR_ERR(tfm);
    }
    if (err != -EAGAIN) return ERR_PTR<crypto_tfm>(err);
    if (crypto_fatal_signal_pending()) return ERR_PTR<crypto_tfm>(-EINTR);
  }
}

void *crypto_create_tfm(crypto_alg *alg, const crypto_type *frontend) {
  unsigned int tfmsize = frontend->tfmsize;
  // The frontend's tfmsize bytes come first and the crypto_tfm follows. For example, with tfmsize
  // 16 and an extsize of 32, the allocation is 16 + CRYPTO_TFM_HEADER + 32 bytes, and tfm sits at
  // mem + 16.
  unsigned int total = tfmsize + CRYPTO_TFM_HEADER + frontend->extsize(alg);
  u8 *mem = static_cast<u8 *>(kzalloc(total, GFP_KERNEL));
  if (mem == nullptr) return ERR_PTR<void>(-ENOMEM);
  crypto_tfm *tfm = reinterpret_cast<crypto_tfm *>(mem + tfmsize);
  tfm->__crt_alg = alg;
  tfm->__crt_size = total;
  int err = frontend->init_tfm(tfm);
  if (err) goto out_free_tfm;
  if (!tfm->exit && alg->cra_init && (err = alg->cra_init(tfm))) goto cra_init_failed;
  return mem;

cra_init_failed:
  crypto_exit_ops(tfm);
out_free_tfm:
  if (err == -EAGAIN) crypto_shoot_alg(alg);
  crypto_free_zeroed(mem, tfm);
  return ERR_PTR<void>(err);
}

void *crypto_alloc_tfm(const char *alg_name, const crypto_type *frontend, u32 type, u32 mask) {
  for (;;) {
    crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
    int err;
    if (IS_ERR(alg)) {
      err = PTR_ERR(alg);
    } else {
      void *tfm = crypto_create_tfm(alg, frontend);
      if (!IS_ERR(tfm)) return tfm;
      crypto_mod_put(alg);
      err = PTR_ERR(tfm);
    }
    if (err != -EAGAIN) return ERR_PTR<void>(err);
    if (crypto_fatal_signal_pending()) return ERR_PTR<void>(-EINTR);
  }
}

// Takes mem and tfm as given by crypto_create_tfm; a null mem is ignored. It tears down in reverse
// order: cra_exit, then the type exit, then the algorithm reference, then the wiped memory.
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm) {
  if (unlikely(!mem)) return;
  crypto_alg *alg = tfm->__crt_alg;
  if (!tfm->exit && alg->cra_exit) alg->cra_exit(tfm);
  crypto_exit_ops(tfm);
  crypto_mod_put(alg);
  crypto_free_zeroed(mem, tfm);
}

}  // namespace varnu
