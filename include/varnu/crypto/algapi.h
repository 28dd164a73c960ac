// Cryptographic API, the registration side: templates, instances, spawns,
// template parameters, the request queue, the registry's notifier chain and
// the helpers block-cipher modes share (counter increment, XOR,
// scatterlist copying).
#pragma once

#include <varnu/crypto.h>
#include <varnu/notifier.h>

namespace varnu {

// Events of the API's notifier chain.
constexpr unsigned long MSG_ALG_REQUEST = 0;
constexpr unsigned long MSG_ALG_REGISTER = 1;
constexpr unsigned long MSG_ALG_UNREGISTER = 2;
constexpr unsigned long MSG_TMPL_REGISTER = 3;
constexpr unsigned long MSG_TMPL_UNREGISTER = 4;

// Template parameter records: 16-bit length, 16-bit kind, payload.
constexpr u16 CRYPTOA_UNSPEC = 0;
constexpr u16 CRYPTOA_ALG = 1;
constexpr u16 CRYPTOA_TYPE = 2;
constexpr u16 CRYPTOA_U32 = 3;

struct rtattr {
  u16 rta_len;
  u16 rta_type;
};
using crypto_attr = rtattr;
__always_inline void *RTA_DATA(rtattr *rta) { return reinterpret_cast<u8 *>(rta) + sizeof(rtattr); }
__always_inline unsigned RTA_PAYLOAD(const rtattr *rta) { return rta->rta_len - sizeof(rtattr); }

struct crypto_attr_alg {
  char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
  u32 type;
  u32 mask;
};
struct crypto_attr_u32 {
  u32 num;
};
static_assert(sizeof(rtattr) + sizeof(crypto_attr_alg) == 68);
static_assert(sizeof(rtattr) + sizeof(crypto_attr_type) == 12);
static_assert(sizeof(rtattr) + sizeof(crypto_attr_u32) == 8);

struct crypto_template;

// A template instance: its algorithm, the template that built it, and the
// template's context (spawns and parameters) after it.
struct crypto_instance {
  crypto_alg alg;
  crypto_template *tmpl;
  hlist_link list;
};
using crypto_inst = crypto_instance;

constexpr unsigned CRYPTO_INST_HEADER = crypto_align_up(sizeof(crypto_instance));
__always_inline void *crypto_instance_ctx(crypto_instance *inst) {
  return reinterpret_cast<u8 *>(inst) + CRYPTO_INST_HEADER;
}

struct crypto_template {
  list_link list;
  hlist_anchor instances;
  module *module_;
  crypto_instance *(*alloc)(rtattr **tb);
  void (*free)(crypto_instance *inst);
  int (*create)(crypto_template *tmpl, rtattr **tb);
  char name[CRYPTO_MAX_ALG_NAME];
};

// Ties an instance to an algorithm it is built on.
struct crypto_spawn {
  list_link list;
  crypto_alg *alg;
  crypto_instance *inst;
  const crypto_type *frontend;
  u32 mask;
};

struct crypto_queue {
  list_link list;
  list_link *backlog;
  unsigned int qlen;
  unsigned int max_qlen;
};
using crypto_req_queue = crypto_queue;

// The registry.
extern list_link crypto_alg_list;
extern list_link crypto_template_list;

// Algorithms.
void crypto_alg_tested(const char *name, int err);
void crypto_remove_spawns(crypto_alg *alg, list_link *list, crypto_alg *nalg);
void crypto_remove_final(list_link *list);
unsigned int crypto_alg_extsize(crypto_alg *alg);
int crypto_type_has_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask);
int crypto_register_notifier(notifier *nb);
int crypto_unregister_notifier(notifier *nb);
int crypto_probing_notify(unsigned long val, void *v);
void crypto_shoot_alg(crypto_alg *alg);
int crypto_check_alg(crypto_alg *alg);

// Templates and instances.
int crypto_register_template(crypto_template *tmpl);
void crypto_unregister_template(crypto_template *tmpl);
crypto_template *crypto_lookup_template(const char *name);
int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst);
int crypto_unregister_instance(crypto_instance *inst);
int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg);
void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head);
crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg);
void crypto_tmpl_put(crypto_template *tmpl);

// Spawns.
int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask);
int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, const crypto_type *frontend);
int crypto_grab_spawn(crypto_spawn *spawn, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn *spawn);
__always_inline void crypto_set_spawn(crypto_spawn *spawn, crypto_instance *inst) { spawn->inst = inst; }

// Parameters.
crypto_attr_type *crypto_get_attr_type(rtattr **tb);
int crypto_check_attr_type(rtattr **tb, u32 type);
const char *crypto_attr_alg_name(rtattr *rta);
crypto_alg *crypto_attr_alg2(rtattr *rta, const crypto_type *frontend, u32 type, u32 mask);
__always_inline crypto_alg *crypto_attr_alg(rtattr *rta, u32 type, u32 mask) {
  return crypto_attr_alg2(rta, nullptr, type, mask);
}
int crypto_attr_u32(rtattr *rta, u32 *num);

// The request queue.
void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request);
crypto_async_request *crypto_dequeue_request(crypto_queue *queue);
int crypto_tfm_in_queue(crypto_queue *queue, crypto_tfm *tfm);

// Counter and XOR.
void crypto_inc(u8 *a, unsigned int size);
void crypto_xor(u8 *dst, const u8 *src, unsigned int size);

// Helpers for instances.
__always_inline crypto_instance *crypto_tfm_alg_instance(crypto_tfm *tfm) {
  return container_of(tfm->__crt_alg, crypto_instance, alg);
}
__always_inline void *crypto_tfm_ctx_of(crypto_tfm *tfm) { return crypto_tfm_ctx(tfm); }

// The self-test entry point of the algorithm manager.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);

// The "crypto" workqueue (offered to asynchronous drivers; unused here).
struct workqueue;
extern workqueue *kcrypto_wq;
int crypto_wq_init();
void crypto_wq_exit();

}  // namespace varnu
