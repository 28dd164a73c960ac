// The algorithm manager: builds template instances for names of the form
// template(arguments) that a lookup could not find, and answers the
// self-test of every new algorithm, each in a short-lived kernel thread
// ("cryptomgr_probe", "cryptomgr_test").
//
// Before kthreadd runs no thread can be made at all (not a failure of one
// creation): an event sent then is served in the sending task with the
// same answers, as the thread would have served it.
#include "internal.h"

#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/kthread.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr int CRYPTO_MAX_ATTRS = 32;

struct cryptomgr_param {
  rtattr *tb[CRYPTO_MAX_ATTRS + 2];
  struct {
    rtattr attr;
    crypto_attr_type data;
  } type;
  union {
    rtattr attr;
    struct {
      rtattr attr;
      struct crypto_attr_alg data;
    } alg;
    struct {
      rtattr attr;
      struct crypto_attr_u32 data;
    } nu32;
  } attrs[CRYPTO_MAX_ATTRS];
  char template_[CRYPTO_MAX_ALG_NAME];
  crypto_larval *larval;
  u32 otype;
  u32 omask;
};

struct crypto_test_param {
  char driver[CRYPTO_MAX_ALG_NAME];
  char alg[CRYPTO_MAX_ALG_NAME];
  u32 type;
};

// Starts `fn` (which owns and frees `data`) in a kernel thread of its own;
// false when the thread could not be made.  Before kthreadd runs, `fn`
// runs here (see the note at the top).
bool cryptomgr_start(int (*fn)(void *), void *data, const char *name) {
  if (!READ_ONCE(kthreadd_task)) {
    fn(data);
    return true;
  }
  return !IS_ERR(kthread_run(fn, data, "%s", name));
}

bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

int cryptomgr_probe(void *data) {
  cryptomgr_param *param = static_cast<cryptomgr_param *>(data);
  int err;
  crypto_template *tmpl = crypto_lookup_template(param->template_);
  if (!tmpl) goto out;
  do {
    if (tmpl->create) {
      err = tmpl->create(tmpl, param->tb);
      continue;
    }
    {
      crypto_instance *inst = tmpl->alloc(param->tb);
      if (IS_ERR(inst)) {
        err = PTR_ERR(inst);
      } else if ((err = crypto_register_instance(tmpl, inst))) {
        tmpl->free(inst);
      }
    }
  } while (err == -EAGAIN && !crypto_fatal_signal_pending());
  crypto_tmpl_put(tmpl);
out:
  complete_all(&param->larval->completion);
  crypto_alg_put(&param->larval->alg);
  kfree(param);
  return 0;
}

int cryptomgr_schedule_probe(crypto_larval *larval) {
  const char *name = larval->alg.cra_name;
  const char *p;
  unsigned int len;
  int i;
  cryptomgr_param *param = static_cast<cryptomgr_param *>(kzalloc(sizeof(cryptomgr_param), GFP_KERNEL));
  if (!param) goto err;

  for (p = name; name_char(*p); p++) {
  }
  len = p - name;
  if (!len || *p != '(') goto err_free_param;
  memcpy(param->template_, name, len);

  i = 0;
  for (;;) {
    bool notnum = false;
    name = ++p;
    for (; name_char(*p); p++) notnum |= !isdigit(static_cast<unsigned char>(*p));
    if (*p == '(') {
      int recursion = 0;
      for (;;) {
        if (!*++p) goto err_free_param;
        if (*p == '(')
          recursion++;
        else if (*p == ')' && !recursion--)
          break;
      }
      notnum = true;
      p++;
    }
    len = p - name;
    if (!len) goto err_free_param;
    if (notnum) {
      // Names longer than the record's 64 bytes cannot name an algorithm.
      if (len >= CRYPTO_MAX_ALG_NAME) goto err_free_param;
      param->attrs[i].alg.attr.rta_len = sizeof(param->attrs[i].alg);
      param->attrs[i].alg.attr.rta_type = CRYPTOA_ALG;
      memcpy(param->attrs[i].alg.data.name, name, len);
    } else {
      param->attrs[i].nu32.attr.rta_len = sizeof(param->attrs[i].nu32);
      param->attrs[i].nu32.attr.rta_type = CRYPTOA_U32;
      param->attrs[i].nu32.data.num = static_cast<u32>(simple_strtol(name, nullptr, 0));
    }
    param->tb[i + 1] = &param->attrs[i].attr;
    i++;
    if (i >= CRYPTO_MAX_ATTRS) goto err_free_param;
    if (*p == ')') break;
    if (*p != ',') goto err_free_param;
  }
  param->tb[i + 1] = nullptr;

  param->type.attr.rta_len = sizeof(param->type);
  param->type.attr.rta_type = CRYPTOA_TYPE;
  param->type.data.type = larval->alg.cra_flags & ~ALG_TESTED;
  param->type.data.mask = larval->mask & ~ALG_TESTED;
  param->tb[0] = &param->type.attr;

  param->otype = larval->alg.cra_flags;
  param->omask = larval->mask;
  crypto_alg_get(&larval->alg);
  param->larval = larval;

  if (!cryptomgr_start(cryptomgr_probe, param, "cryptomgr_probe")) goto err_put_larval;
  wait_for_completion_interruptible(&larval->completion);
  return NOTIFY_STOP;

err_put_larval:
  crypto_alg_put(&larval->alg);

err_free_param:
  kfree(param);
err:
  return NOTIFY_OK;
}

int cryptomgr_test(void *data) {
  crypto_test_param *param = static_cast<crypto_test_param *>(data);
  int err = alg_test(param->driver, param->alg, param->type, ALG_TESTED);
  crypto_alg_tested(param->driver, err);
  kfree(param);
  return 0;
}

int cryptomgr_schedule_test(crypto_alg *alg) {
  crypto_test_param *param = static_cast<crypto_test_param *>(kzalloc(sizeof(*param), GFP_KERNEL));
  if (!param) return NOTIFY_OK;
  memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
  memcpy(param->alg, alg->cra_name, sizeof(param->alg));
  param->type = alg->cra_flags;
  if (!cryptomgr_start(cryptomgr_test, param, "cryptomgr_test")) {
    kfree(param);
    return NOTIFY_OK;
  }
  return NOTIFY_STOP;
}

int cryptomgr_notify(notifier *, unsigned long msg, void *data) {
  switch (msg) {
    case MSG_ALG_REQUEST:
      return cryptomgr_schedule_probe(static_cast<crypto_larval *>(data));
    case MSG_ALG_REGISTER:
      return cryptomgr_schedule_test(static_cast<crypto_alg *>(data));
  }
  return NOTIFY_DONE;
}

notifier cryptomgr_notifier = {cryptomgr_notify, nullptr, 0};

}  // namespace

// "cryptomgr.notests": accepted and without effect, since no test runs.
bool cryptomgr_notests = false;

int alg_test(const char *, const char *, u32, u32) { return 0; }

int cryptomgr_init() { return crypto_register_notifier(&cryptomgr_notifier); }

void cryptomgr_exit() {
  int err = crypto_unregister_notifier(&cryptomgr_notifier);
  BUG_ON(err);
}

subsys_initcall(cryptomgr_init);

}  // namespace varnu
