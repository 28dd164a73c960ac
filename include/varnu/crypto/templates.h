// Registration of the mode and MAC templates: "hmac", "cmac", "ecb",
// "ctr", "rfc3686", "ccm", "ccm_base" and "rfc4309".
#pragma once

namespace varnu {

int hmac_module_init();
void hmac_module_exit();
int crypto_cmac_module_init();
void crypto_cmac_module_exit();
int crypto_ecb_module_init();
void crypto_ecb_module_exit();
int crypto_ctr_module_init();
void crypto_ctr_module_exit();
int crypto_ccm_module_init();
void crypto_ccm_module_exit();

}  // namespace varnu
