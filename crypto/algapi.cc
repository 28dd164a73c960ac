// Registration: checks, linking with a test larval, test results, the
// tear-down of instances built on replaced or removed algorithms,
// templates, instances, spawns, template parameters, the request queue,
// and the counter and XOR helpers of the block-cipher modes.
#include "internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

list_link crypto_template_list = LIST_LINK_INIT(crypto_template_list);

int crypto_check_alg(crypto_alg *alg) {
  // The alignmask must have the form 2^n − 1: 3 & 4 is 0 and passes, while 5 & 6 is 4 and is
  // refused.
  if (alg->cra_alignmask & (alg->cra_alignmask + 1)) return -EINVAL;
  if (alg->cra_blocksize > CRYPTO_MAX_SIZE) return -EINVAL;
  if (alg->cra_priority < 0) return -EINVAL;
  // A new registration starts with a single reference.
  atomic_set(&alg->cra_refcnt, 1);
  if (!alg->cra_driver_name[0]) {
    // name + "-generic" + NUL must fit in 64 bytes.
    if (strlen(alg->cra_name) >= CRYPTO_MAX_ALG_NAME - 8) return -ENAMETOOLONG;
    snprintf(alg->cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s-generic", alg->cra_name);
  }
  return 0;
}

namespace {

// The type's free hook is preferred; without one, the template frees the instance.
void crypto_free_instance(crypto_instance *inst) {
  if (!inst->alg.cra_type || !inst->alg.cra_type->free) {
    inst->tmpl->free(inst);
    return;
  }
  inst->alg.cra_type->free(inst);
}

void crypto_destroy_instance(crypto_alg *alg) {
  // Installed as cra_destroy by crypto_remove_instance, which runs once the instance's last
  // reference is dropped.
  crypto_instance *inst = reinterpret_cast<crypto_instance *>(alg);
  crypto_template *tmpl = inst->tmpl;
  crypto_free_instance(inst);
  crypto_tmpl_put(tmpl);
}

// Backtracking step of crypto_remove_spawns' depth-first walk. It pops the top spawn to
// secondary_spawns and returns the list to walk next. That is top when the popped spawn was the
// bottom one; otherwise it is the users of the instance below. If the popped spawn kept its alg
// (its path reached the replacement) and the spawn below had been cleared, that spawn gets its
// algorithm back: alg at the bottom, or else the instance of the spawn under it.
list_link *crypto_more_spawns(crypto_alg *alg, list_link *stack, list_link *top, list_link *secondary_spawns) {
  if (list_empty(stack)) return nullptr;
  crypto_spawn *spawn = list_first_entry(stack, crypto_spawn, list);
  crypto_spawn *n = list_entry(spawn->list.next, crypto_spawn, list);
  if (spawn->alg && &n->list != stack && !n->alg)
    n->alg = (n->list.next == stack) ? alg : &list_entry(n->list.next, crypto_spawn, list)->inst->alg;
  list_move(&spawn->list, secondary_spawns);
  return &n->list == stack ? top : &n->inst->alg.cra_users;
}

void crypto_remove_instance(crypto_instance *inst, list_link *list) {
  crypto_template *tmpl = inst->tmpl;
  // An instance that is already dead is left as it is, so repeated removal is harmless.
  if (crypto_is_dead(&inst->alg)) return;
  inst->alg.cra_flags |= ALG_DEAD;
  // An instance not hashed on a template list was never registered; only its dead flag is set.
  if (hlist_unhashed(&inst->list)) return;
  if (!tmpl) return;
  // The template's module is pinned until the instance is destroyed (no
  // loadable modules: pinning always succeeds).
  crypto_probing_notify(MSG_ALG_UNREGISTER, &inst->alg);
  // The instance goes onto the caller's list for the final reference drop, and its later
  // destruction frees it through its template.
  list_move(&inst->alg.cra_list, list);
  hlist_del(&inst->list);
  inst->alg.cra_destroy = crypto_destroy_instance;
  BUG_ON(!list_empty(&inst->alg.cra_users));
}

}  // namespace

void crypto_remove_spawns(crypto_alg *alg, list_link *list, crypto_alg *nalg) {
  u32 new_type = (nalg ? nalg : alg)->cra_flags;
  list_link top = LIST_LINK_INIT(top);
  list_link secondary_spawns = LIST_LINK_INIT(secondary_spawns);
  list_link stack = LIST_LINK_INIT(stack);
  list_link *spawns = &alg->cra_users;

  for (crypto_spawn *spawn : list_entries_safe(spawns, crypto_spawn, list)) {
    // Spawns whose mask rejects the new type keep using alg and are not torn down.
    if ((spawn->alg->cra_flags ^ new_type) & spawn->mask) continue;
    list_move(&spawn->list, &top);
  }

  spawns = &top;
  do {
    while (!list_empty(spawns)) {
      crypto_spawn *spawn = list_first_entry(spawns, crypto_spawn, list);
      crypto_instance *inst = spawn->inst;
      list_move(&spawn->list, &stack);
      // A chain that leads to the replacement algorithm itself is not descended; its spawns keep
      // their alg.
      if (&inst->alg == nalg) break;
      // A null alg marks this spawn's instance for removal.
      spawn->alg = nullptr;
      spawns = &inst->alg.cra_users;
    }
  } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary_spawns)));

  // Survivors go back to their algorithm's users; instances whose spawn was cleared are removed.
  for (crypto_spawn *spawn : list_entries_safe(&secondary_spawns, crypto_spawn, list)) {
    if (spawn->alg)
      list_move(&spawn->list, &spawn->alg->cra_users);
    else
      crypto_remove_instance(spawn->inst, list);
  }
}

namespace {

crypto_larval *__crypto_register_alg(crypto_alg *alg) {
  crypto_larval *larval;
  int ret = -EAGAIN;
  // A dead algorithm cannot be registered until crypto_register_alg clears the dead flag again.
  if (crypto_is_dead(alg)) goto err;
  list_init(&alg->cra_users);
  // ALG_TESTED is cleared, so the new algorithm stays untested until crypto_alg_tested marks it.
  alg->cra_flags &= ~ALG_TESTED;
  ret = -EEXIST;
  for (crypto_alg *q : list_entries(&crypto_alg_list, crypto_alg, cra_list)) {
    if (q == alg) goto err;
    if (crypto_is_moribund(q)) continue;
    if (crypto_is_larval(q)) {
      if (!strcmp(alg->cra_driver_name, q->cra_driver_name)) goto err;
      continue;
    }
    // A new name may not match another algorithm's driver name, in either direction, and driver
    // names must be unique.
    if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_name, alg->cra_driver_name)) goto err;
    if (!strcmp(q->cra_driver_name, alg->cra_driver_name)) goto err;
  }
  larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | ALG_TESTED, 0);
  if (IS_ERR(larval)) return larval;
  ret = -ENOENT;
  larval->adult = crypto_mod_get(alg);
  if (!larval->adult) goto free_larval;
  // The larval carries the algorithm's driver name and priority and goes on the list beside it.
  // The caller holds crypto_alg_sem for writing.
  atomic_set(&larval->alg.cra_refcnt, 1);
  memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
  larval->alg.cra_priority = alg->cra_priority;
  list_add(&alg->cra_list, &crypto_alg_list);
  list_add(&larval->alg.cra_list, &crypto_alg_list);
  return larval;

free_larval:
  kfree(larval);
err:
  return ERR_PTR<crypto_larval>(ret);
}

// Returns 0 once a test result was given, or -ENOMEM when no test could
// be started (the manager had no memory for it): the registration is then
// undone and fails, instead of leaving an algorithm that no lookup will
// ever return behind a reported success.
int crypto_wait_for_test(crypto_larval *larval) {
  int ret = 0;
  int err = crypto_probing_notify(MSG_ALG_REGISTER, larval->adult);
  // NOTIFY_STOP means a listener took the test. NOTIFY_DONE means none did, and the algorithm is
  // reported as passing at once.
  if (err != NOTIFY_STOP) {
    if (WARN_ON(err != NOTIFY_DONE)) {
      ret = -ENOMEM;
      goto out;
    }
    crypto_alg_tested(larval->alg.cra_driver_name, 0);
  }
  // Waits, killably and with a very long timeout, until crypto_alg_tested completes the larval.
  err = static_cast<int>(wait_for_completion_killable_timeout(&larval->completion, ~0ul >> 1));
  WARN_ON(err <= 0);
out:
  crypto_larval_kill(&larval->alg);
  return ret;
}

int crypto_remove_alg(crypto_alg *alg, list_link *list) {
  // An algorithm that is not on the list is not registered, so the result is -ENOENT.
  if (unlikely(list_empty(&alg->cra_list))) return -ENOENT;
  alg->cra_flags |= ALG_DEAD;
  crypto_probing_notify(MSG_ALG_UNREGISTER, alg);
  list_del_init(&alg->cra_list);
  // With no replacement given, every user instance of alg is torn down.
  crypto_remove_spawns(alg, list, nullptr);
  return 0;
}

}  // namespace

void crypto_alg_tested(const char *name, int err) {
  crypto_larval *test = nullptr;
  crypto_alg *alg;
  list_link list = LIST_LINK_INIT(list);

  down_write(&crypto_alg_sem);
  for (crypto_alg *q : list_entries(&crypto_alg_list, crypto_alg, cra_list)) {
    // The test larval is found by driver name among live larvals.
    if (crypto_is_moribund(q) || !crypto_is_larval(q)) continue;
    crypto_larval *l = reinterpret_cast<crypto_larval *>(q);
    if (strcmp(l->alg.cra_driver_name, name)) continue;
    test = l;
    break;
  }
  if (test == nullptr) {
    pr_err("alg: Unexpected test result for %s: %d\n", name, err);
    up_write(&crypto_alg_sem);
    return;
  }
  // The test larval is marked dead in every case.
  test->alg.cra_flags |= ALG_DEAD;
  alg = test->adult;
  // A failed test, or an algorithm removed while under test, only wakes the waiters.
  if (err || list_empty(&alg->cra_list)) goto complete;
  alg->cra_flags |= ALG_TESTED;

  for (crypto_alg *q : list_entries(&crypto_alg_list, crypto_alg, cra_list)) {
    if (q == alg) continue;
    if (crypto_is_moribund(q)) continue;
    if (crypto_is_larval(q)) {
      crypto_larval *larval = reinterpret_cast<crypto_larval *>(q);
      // A request larval (or a live test larval) for this name takes the
      // new algorithm as its answer.
      if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name)) continue;
      if (larval->adult) continue;
      // A waiting lookup larval takes the new algorithm when its cra_name matches either of the
      // algorithm's names and the type bits under its mask agree.
      if ((q->cra_flags ^ alg->cra_flags) & larval->mask) continue;
      if (!crypto_mod_get(alg)) continue;
      larval->adult = alg;
      continue;
    }
    if (strcmp(alg->cra_name, q->cra_name)) continue;
    // A same-named algorithm with another driver name and a higher priority keeps its users.
    // Otherwise its users move to the new one: an old priority of 100 loses them to a new priority
    // of 300, while an old 300 keeps them against a new 100.
    if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority) continue;
    crypto_remove_spawns(q, &list, alg);
  }

complete:
  complete_all(&test->completion);
  up_write(&crypto_alg_sem);
  // References are dropped only after the semaphore is released.
  crypto_remove_final(&list);
}

void crypto_remove_final(list_link *list) {
  // Each algorithm collected during a removal is unlinked and loses the reference that its listing
  // held.
  for (crypto_alg *alg : list_entries_safe(list, crypto_alg, cra_list)) {
    list_del_init(&alg->cra_list);
    crypto_alg_put(alg);
  }
}

int crypto_register_alg(crypto_alg *alg) {
  // The dead flag left by an earlier unregistration is cleared, so the algorithm can be registered
  // again.
  alg->cra_flags &= ~ALG_DEAD;
  int err = crypto_check_alg(alg);
  if (err) return err;
  down_write(&crypto_alg_sem);
  crypto_larval *larval = __crypto_register_alg(alg);
  up_write(&crypto_alg_sem);
  if (IS_ERR(larval)) return PTR_ERR(larval);
  err = crypto_wait_for_test(larval);
  // A test that could not start undoes the registration.
  if (err) crypto_unregister_alg(alg);
  return err;
}

int crypto_unregister_alg(crypto_alg *alg) {
  list_link list = LIST_LINK_INIT(list);
  down_write(&crypto_alg_sem);
  int ret = crypto_remove_alg(alg, &list);
  up_write(&crypto_alg_sem);
  if (ret) return ret;
  // Only the registration's own reference may be left when the algorithm is taken out.
  BUG_ON(atomic_read(&alg->cra_refcnt) != 1);
  if (alg->cra_destroy) alg->cra_destroy(alg);
  crypto_remove_final(&list);
  return 0;
}

int crypto_register_algs(crypto_alg *algs, int count) {
  int i, ret;
  for (i = 0; i < count; i++) {
    ret = crypto_register_alg(&algs[i]);
    if (ret) goto err;
  }
  return 0;
err:
  // Only the entries before the failing one were registered; they are unregistered in reverse
  // order.
  for (--i; i >= 0; --i) crypto_unregister_alg(&algs[i]);
  return ret;
}

int crypto_unregister_algs(crypto_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int ret = crypto_unregister_alg(&algs[i]);
    // Failures are logged and the loop goes on, so the result is 0 in every case.
    if (ret) pr_err("Failed to unregister %s %s: %d\n", algs[i].cra_driver_name, algs[i].cra_name, ret);
  }
  return 0;
}

unsigned int crypto_alg_extsize(crypto_alg *alg) {
  // Context size plus the alignment slack beyond CRYPTO_MINALIGN. With CRYPTO_MINALIGN 8, an
  // alignmask of 63 adds 56 bytes.
  return alg->cra_ctxsize + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1));
}

int crypto_type_has_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask) {
  crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
  if (IS_ERR(alg)) return 0;
  // The lookup's reference is dropped at once; only whether the algorithm exists is reported.
  crypto_mod_put(alg);
  return 1;
}

int crypto_register_notifier(notifier *nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }
int crypto_unregister_notifier(notifier *nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }

// --- Templates and instances --------------------------------------------

int crypto_register_template(crypto_template *tmpl) {
  int err = -EEXIST;
  down_write(&crypto_alg_sem);
  for (crypto_template *q : list_entries(&crypto_template_list, crypto_template, list))
    if (q == tmpl) goto out;
  list_add(&tmpl->list, &crypto_template_list);
  crypto_probing_notify(MSG_TMPL_REGISTER, tmpl);
  err = 0;
out:
  up_write(&crypto_alg_sem);
  return err;
}

void crypto_unregister_template(crypto_template *tmpl) {
  list_link users = LIST_LINK_INIT(users);
  down_write(&crypto_alg_sem);
  BUG_ON(list_empty(&tmpl->list));
  list_del_init(&tmpl->list);
  // Under the lock, every instance leaves the algorithm list; freeing waits until the lock is
  // released.
  for (crypto_instance *inst : hlist_entries(&tmpl->instances, crypto_instance, list)) {
    int err = crypto_remove_alg(&inst->alg, &users);
    BUG_ON(err);
  }
  crypto_probing_notify(MSG_TMPL_UNREGISTER, tmpl);
  up_write(&crypto_alg_sem);

  for (crypto_instance *inst : hlist_entries_safe(&tmpl->instances, crypto_instance, list)) {
    // Each instance must by then hold only its registration's reference.
    BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
    hlist_del(&inst->list);
    crypto_free_instance(inst);
  }
  crypto_remove_final(&users);
}

void crypto_tmpl_put(crypto_template *) {}

namespace {
crypto_template *__crypto_lookup_template(const char *name) {
  crypto_template *tmpl = nullptr;
  down_read(&crypto_alg_sem);
  for (crypto_template *q : list_entries(&crypto_template_list, crypto_template, list)) {
    if (strcmp(q->name, name)) continue;
    tmpl = q;  // the template's module can always be pinned
    break;
  }
  up_read(&crypto_alg_sem);
  return tmpl;
}
}  // namespace

crypto_template *crypto_lookup_template(const char *name) {
  crypto_template *tmpl = __crypto_lookup_template(name);
  // On a miss the template is requested as "crypto-<name>" and looked up once more.
  if (tmpl == nullptr) {
    crypto_request_module("crypto-%s", name);
    tmpl = __crypto_lookup_template(name);
  }
  return tmpl;
}

int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst) {
  int err = crypto_check_alg(&inst->alg);
  if (err) return err;
  inst->alg.cra_module = tmpl->module_;
  inst->alg.cra_flags |= ALG_INSTANCE;
  // This extra reference is held across the test and dropped on every path after it.
  if (!crypto_mod_get(&inst->alg)) return -EAGAIN;

  down_write(&crypto_alg_sem);
  crypto_larval *larval = __crypto_register_alg(&inst->alg);
  if (!IS_ERR(larval)) {
    // The instance joins the template's list and records its template only when the larval was
    // created.
    hlist_add_head(&inst->list, &tmpl->instances);
    inst->tmpl = tmpl;
  }
  up_write(&crypto_alg_sem);

  if (IS_ERR(larval)) {
    crypto_mod_put(&inst->alg);
    return PTR_ERR(larval);
  }
  err = crypto_wait_for_test(larval);
  // A failed instance does not stay registered.
  if (!(inst->alg.cra_flags & ALG_TESTED)) crypto_unregister_instance(inst);
  crypto_mod_put(&inst->alg);
  return err;
}

int crypto_unregister_instance(crypto_instance *inst) {
  list_link list = LIST_LINK_INIT(list);
  down_write(&crypto_alg_sem);
  crypto_remove_spawns(&inst->alg, &list, nullptr);
  crypto_remove_instance(inst, &list);
  up_write(&crypto_alg_sem);
  crypto_remove_final(&list);
  return 0;
}

int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg) {
  // Builds "template(inner)" names, such as "cbc(aes)". A snprintf result at or above the buffer
  // size means the name was cut, so it is refused.
  if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
      static_cast<int>(CRYPTO_MAX_ALG_NAME))
    return -ENAMETOOLONG;
  if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
      static_cast<int>(CRYPTO_MAX_ALG_NAME))
    return -ENAMETOOLONG;
  return 0;
}

void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head) {
  // Layout: head bytes, then the instance, then one spawn. The pointer returned is the start of
  // the allocation, not the instance.
  u8 *p = static_cast<u8 *>(kzalloc(head + CRYPTO_INST_HEADER + sizeof(crypto_spawn), GFP_KERNEL));
  if (p == nullptr) return ERR_PTR<void>(-ENOMEM);
  crypto_instance *inst = reinterpret_cast<crypto_instance *>(p + head);
  hlist_link_init(&inst->list);
  list_init(&inst->alg.cra_list);
  list_init(&inst->alg.cra_users);
  int err = crypto_inst_setname(inst, name, alg);
  if (err) {
    kfree(p);
    return ERR_PTR<void>(err);
  }
  return p;
}

crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg) {
  // With head 0 the allocation starts at the instance, so kfree(inst) frees the whole block.
  crypto_instance *inst = static_cast<crypto_instance *>(crypto_alloc_instance2(name, alg, 0));
  if (IS_ERR(inst)) return inst;
  crypto_spawn *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
  int err = crypto_init_spawn(spawn, alg, inst, ALG_TYPE_MASK | ALG_ASYNC);
  if (err) {
    kfree(inst);
    return ERR_PTR<crypto_instance>(err);
  }
  return inst;
}

// --- Spawns ----------------------------------------------------------------

int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask) {
  int err = -EAGAIN;
  spawn->inst = inst;
  spawn->mask = mask;
  down_write(&crypto_alg_sem);
  // A moribund algorithm is not linked, and the spawn gets -EAGAIN.
  if (!crypto_is_moribund(alg)) {
    list_add(&spawn->list, &alg->cra_users);
    spawn->alg = alg;
    err = 0;
  }
  up_write(&crypto_alg_sem);
  return err;
}

int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, const crypto_type *frontend) {
  // The algorithm's type bits under the frontend's maskset must match the frontend's type.
  if ((alg->cra_flags ^ frontend->type) & frontend->maskset) return -EINVAL;
  spawn->frontend = frontend;
  return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}

int crypto_grab_spawn(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type, mask);
  if (IS_ERR(alg)) return PTR_ERR(alg);
  int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
  // The lookup's reference is dropped once the spawn is linked to the algorithm's users.
  crypto_mod_put(alg);
  return err;
}

void crypto_drop_spawn(crypto_spawn *spawn) {
  // A null alg means crypto_remove_spawns has already taken the spawn off its algorithm's users
  // list.
  if (!spawn->alg) return;
  down_write(&crypto_alg_sem);
  list_del(&spawn->list);
  up_write(&crypto_alg_sem);
}

namespace {
crypto_alg *crypto_spawn_alg(crypto_spawn *spawn) {
  crypto_alg *alg;
  crypto_alg *alg2;
  down_read(&crypto_alg_sem);
  alg = spawn->alg;
  alg2 = alg;
  // The module reference is taken under the read lock, so it cannot race with crypto_remove_spawns
  // clearing spawn->alg.
  if (alg2) alg2 = crypto_mod_get(alg2);
  up_read(&crypto_alg_sem);
  if (!alg2) {
    // If the reference cannot be taken, the algorithm is shot and the caller gets -EAGAIN.
    if (alg) crypto_shoot_alg(alg);
    return ERR_PTR<crypto_alg>(-EAGAIN);
  }
  return alg;
}
}  // namespace

crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask) {
  crypto_alg *alg = crypto_spawn_alg(spawn);
  if (IS_ERR(alg)) return ERR_CAST<crypto_tfm>(alg);
  crypto_tfm *tfm = ERR_PTR<crypto_tfm>(-EINVAL);
  if (unlikely((alg->cra_flags ^ type) & mask)) goto out_put_alg;
  tfm = __crypto_alloc_tfm(alg, type, mask);
  if (IS_ERR(tfm)) goto out_put_alg;
  return tfm;
out_put_alg:
  // The reference from crypto_spawn_alg is dropped on failure; on success it stays with the tfm.
  crypto_mod_put(alg);
  return tfm;
}

void *crypto_spawn_tfm2(crypto_spawn *spawn) {
  crypto_alg *alg = crypto_spawn_alg(spawn);
  if (IS_ERR(alg)) return ERR_CAST<void>(alg);
  void *tfm = crypto_create_tfm(alg, spawn->frontend);
  if (IS_ERR(tfm)) crypto_mod_put(alg);
  return tfm;
}

// --- Parameters ------------------------------------------------------------

crypto_attr_type *crypto_get_attr_type(rtattr **tb) {
  rtattr *rta = tb[0];
  // tb[0] must be a CRYPTOA_TYPE attribute with a payload at least as large as crypto_attr_type.
  if (!rta) return ERR_PTR<crypto_attr_type>(-ENOENT);
  if (RTA_PAYLOAD(rta) < sizeof(crypto_attr_type)) return ERR_PTR<crypto_attr_type>(-EINVAL);
  if (rta->rta_type != CRYPTOA_TYPE) return ERR_PTR<crypto_attr_type>(-EINVAL);
  return static_cast<crypto_attr_type *>(RTA_DATA(rta));
}

int crypto_check_attr_type(rtattr **tb, u32 type) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return PTR_ERR(algt);
  // The type bits under the attribute's own mask must equal type.
  if ((algt->type ^ type) & algt->mask) return -EINVAL;
  return 0;
}

const char *crypto_attr_alg_name(rtattr *rta) {
  if (!rta) return ERR_PTR<const char>(-ENOENT);
  if (RTA_PAYLOAD(rta) < sizeof(struct crypto_attr_alg)) return ERR_PTR<const char>(-EINVAL);
  if (rta->rta_type != CRYPTOA_ALG) return ERR_PTR<const char>(-EINVAL);
  struct crypto_attr_alg *alga = static_cast<struct crypto_attr_alg *>(RTA_DATA(rta));
  // The name is NUL-terminated in place, so an unterminated payload is cut at the last byte.
  alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
  return alga->name;
}

crypto_alg *crypto_attr_alg2(rtattr *rta, const crypto_type *frontend, u32 type, u32 mask) {
  const char *name = crypto_attr_alg_name(rta);
  if (IS_ERR(name)) return ERR_CAST<crypto_alg>(name);
  return crypto_find_alg(name, frontend, type, mask);
}

int crypto_attr_u32(rtattr *rta, u32 *num) {
  if (!rta) return -ENOENT;
  if (RTA_PAYLOAD(rta) < sizeof(struct crypto_attr_u32)) return -EINVAL;
  if (rta->rta_type != CRYPTOA_U32) return -EINVAL;
  *num = static_cast<struct crypto_attr_u32 *>(RTA_DATA(rta))->num;
  return 0;
}

// --- Request queue -----------------------------------------------------------

void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen) {
  list_init(&queue->list);
  // backlog equal to the list head means nothing is backlogged.
  queue->backlog = &queue->list;
  queue->qlen = 0;
  queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request) {
  int err = -EINPROGRESS;
  // A full queue refuses a request with -EBUSY unless it may be backlogged; such a request is
  // queued anyway and still gets -EBUSY. Example: with max_qlen 2, a third request that may be
  // backlogged becomes the first backlog entry.
  if (unlikely(queue->qlen >= queue->max_qlen)) {
    if (!(request->flags & TFM_REQ_MAY_BACKLOG)) return -EBUSY;
    err = -EBUSY;
    if (queue->backlog == &queue->list) queue->backlog = &request->list;
  }
  queue->qlen++;
  list_add_tail(&request->list, &queue->list);
  return err;
}

crypto_async_request *crypto_dequeue_request(crypto_queue *queue) {
  if (unlikely(!queue->qlen)) return nullptr;
  queue->qlen--;
  // Each dequeue moves the backlog marker one request along.
  if (queue->backlog != &queue->list) queue->backlog = queue->backlog->next;
  list_link *request = queue->list.next;
  list_del(request);
  return list_entry(request, crypto_async_request, list);
}

int crypto_tfm_in_queue(crypto_queue *queue, crypto_tfm *tfm) {
  for (crypto_async_request *req : list_entries(&queue->list, crypto_async_request, list))
    if (req->tfm == tfm) return 1;
  return 0;
}

// --- Counter and XOR ---------------------------------------------------------

namespace {
// Increments a big-endian number byte by byte from its last byte, stopping at the first byte that
// does not wrap to 0.
void crypto_inc_byte(u8 *a, unsigned int size) {
  u8 *b = a + size;
  while (size--) {
    u8 c = static_cast<u8>(*--b + 1);
    *b = c;
    if (c) break;
  }
}
}  // namespace

void crypto_inc(u8 *a, unsigned int size) {
  u8 *b = a + size;
  // Increments in 4-byte big-endian steps from the end, stopping when a step does not wrap.
  // Example: 6 bytes ending in ff ff ff ff turn those four to 00, and the carry goes into bytes
  // 0–1 through crypto_inc_byte. A value of all ff bytes wraps to all zeros.
  for (; size >= 4; size -= 4) {
    b -= 4;
    u32 v = (static_cast<u32>(b[0]) << 24) | (static_cast<u32>(b[1]) << 16) | (static_cast<u32>(b[2]) << 8) | b[3];
    v++;
    b[0] = static_cast<u8>(v >> 24);
    b[1] = static_cast<u8>(v >> 16);
    b[2] = static_cast<u8>(v >> 8);
    b[3] = static_cast<u8>(v);
    if (v) return;
  }
  crypto_inc_byte(a, size);
}

void crypto_xor(u8 *dst, const u8 *src, unsigned int size) {
  for (; size >= 4; size -= 4, dst += 4, src += 4) {
    u32 d, s;
    // memcpy reads and writes whole words without alignment demands on dst or src; the remaining
    // 0–3 bytes are XORed one at a time.
    memcpy(&d, dst, 4);
    memcpy(&s, src, 4);
    d ^= s;
    memcpy(dst, &d, 4);
  }
  while (size--) *dst++ ^= *src++;
}

}  // namespace varnu
