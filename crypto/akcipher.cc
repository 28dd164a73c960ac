// Public-key cipher and key-agreement frontends.
#include "internal.h"
#include "report.h"

#include <varnu/crypto/akcipher.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

// Both helpers step from the embedded base tfm out to the frontend tfm that contains it.
crypto_akcipher *akc(crypto_tfm *tfm) { return container_of(tfm, crypto_akcipher, base); }
crypto_kpp *kppt(crypto_tfm *tfm) { return container_of(tfm, crypto_kpp, base); }

// Installed as tfm->exit only when the algorithm has an exit hook, so that hook is never called
// when it is null.
void crypto_akcipher_exit_tfm(crypto_tfm *tfm) { crypto_akcipher_alg(akc(tfm))->exit(akc(tfm)); }

int crypto_akcipher_init_tfm(crypto_tfm *tfm) {
  akcipher_algorithm *alg = crypto_akcipher_alg(akc(tfm));
  if (alg->exit) tfm->exit = crypto_akcipher_exit_tfm;
  // The result of the algorithm's init becomes the result of tfm creation; without a hook it
  // succeeds.
  if (alg->init) return alg->init(akc(tfm));
  return 0;
}

void crypto_akcipher_show(seq_file *m, crypto_alg *) { seq_puts(m, "type         : akcipher\n"); }
int crypto_akcipher_report(skbuff *skb, crypto_alg *) {
  return crypto_report_type_only(skb, CRYPTOCFGA_REPORT_AKCIPHER, "akcipher");
}

void crypto_kpp_exit_tfm(crypto_tfm *tfm) { crypto_kpp_alg(kppt(tfm))->exit(kppt(tfm)); }

int crypto_kpp_init_tfm(crypto_tfm *tfm) {
  kpp_algorithm *alg = crypto_kpp_alg(kppt(tfm));
  if (alg->exit) tfm->exit = crypto_kpp_exit_tfm;
  if (alg->init) return alg->init(kppt(tfm));
  return 0;
}

void crypto_kpp_show(seq_file *m, crypto_alg *) { seq_puts(m, "type         : kpp\n"); }
int crypto_kpp_report(skbuff *skb, crypto_alg *) {
  return crypto_report_type_only(skb, CRYPTOCFGA_REPORT_KPP, "kpp");
}

}  // namespace

// Instances of this type are freed through crypto_akcipher_free_instance; crypto_kpp_type sets no
// free hook.
const crypto_type crypto_akcipher_type = {
    .ctxsize = nullptr, .extsize = crypto_alg_extsize, .init = nullptr, .init_tfm = crypto_akcipher_init_tfm,
    .show = crypto_akcipher_show, .report = crypto_akcipher_report, .lookup = nullptr,
    .free = crypto_akcipher_free_instance,
    .type = ALG_TYPE_AKCIPHER, .maskclear = ~ALG_TYPE_MASK, .maskset = ALG_TYPE_MASK, .tfmsize = 0,
};

const crypto_type crypto_kpp_type = {
    .ctxsize = nullptr, .extsize = crypto_alg_extsize, .init = nullptr, .init_tfm = crypto_kpp_init_tfm,
    .show = crypto_kpp_show, .report = crypto_kpp_report, .lookup = nullptr, .free = nullptr,
    .type = ALG_TYPE_KPP, .maskclear = ~ALG_TYPE_MASK, .maskset = ALG_TYPE_MASK, .tfmsize = 0,
};

crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_akcipher *>(crypto_alloc_tfm(alg_name, &crypto_akcipher_type, type, mask));
}

int crypto_register_akcipher(akcipher_algorithm *alg) {
  // The type pointer and type bits are set before registration, replacing whatever type bits the
  // caller left in cra_flags.
  alg->base.cra_type = &crypto_akcipher_type;
  alg->base.cra_flags &= ~ALG_TYPE_MASK;
  alg->base.cra_flags |= ALG_TYPE_AKCIPHER;
  return crypto_register_alg(&alg->base);
}

void crypto_unregister_akcipher(akcipher_algorithm *alg) { crypto_unregister_alg(&alg->base); }

// Same type setup as crypto_register_akcipher, applied to the instance's embedded algorithm before
// it is registered with its template.
int akcipher_register_instance(crypto_template *tmpl, akcipher_inst *inst) {
  inst->alg.base.cra_type = &crypto_akcipher_type;
  inst->alg.base.cra_flags &= ~ALG_TYPE_MASK;
  inst->alg.base.cra_flags |= ALG_TYPE_AKCIPHER;
  return crypto_register_instance(tmpl, container_of(&inst->alg.base, crypto_instance, alg));
}

void crypto_akcipher_free_instance(crypto_instance *inst) {
  // Steps from the instance's crypto_alg out to its akcipher_inst, and the instance's own free
  // hook releases it.
  akcipher_algorithm *a = container_of(&inst->alg, akcipher_algorithm, base);
  akcipher_inst *ai = container_of(a, akcipher_inst, alg);
  ai->free(ai);
}

int crypto_grab_akcipher(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  // crypto_grab_spawn looks the algorithm up through spawn->frontend, so the frontend must be set
  // first.
  spawn->frontend = &crypto_akcipher_type;
  return crypto_grab_spawn(spawn, name, type, mask);
}

crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask) {
  return static_cast<crypto_kpp *>(crypto_alloc_tfm(alg_name, &crypto_kpp_type, type, mask));
}

int crypto_register_kpp(kpp_algorithm *alg) {
  alg->base.cra_type = &crypto_kpp_type;
  alg->base.cra_flags &= ~ALG_TYPE_MASK;
  alg->base.cra_flags |= ALG_TYPE_KPP;
  return crypto_register_alg(&alg->base);
}

void crypto_unregister_kpp(kpp_algorithm *alg) { crypto_unregister_alg(&alg->base); }

}  // namespace varnu
