// DES and three-key triple DES (EDE): key contexts and the key schedule
// functions, for other implementations to share.
#pragma once

#include <varnu/crypto.h>

namespace varnu {

constexpr unsigned DES_KEY_SIZE = 8;
constexpr unsigned DES_EXPKEY_WORDS = 32;
constexpr unsigned DES_BLOCK_SIZE = 8;
constexpr unsigned DES3_EDE_KEY_SIZE = 3 * DES_KEY_SIZE;
constexpr unsigned DES3_EDE_EXPKEY_WORDS = 3 * DES_EXPKEY_WORDS;
constexpr unsigned DES3_EDE_BLOCK_SIZE = DES_BLOCK_SIZE;

struct des_ctx {
  u32 expkey[DES_EXPKEY_WORDS];
};
struct des3_ede_ctx {
  u32 expkey[DES3_EDE_EXPKEY_WORDS];
};

// Writes the encryption schedule of key into pe (two words per round:
// the round key's first and last 24 bits, six bits per S-box); returns 0
// when the key is one of the weak or semi-weak keys, non-zero otherwise.
unsigned long des_ekey(u32 *pe, const u8 *k);
int __des3_ede_setkey(u32 *expkey, u32 *flags, const u8 *key, unsigned int keylen);

int des_generic_mod_init();
void des_generic_mod_fini();

}  // namespace varnu
