// AES (FIPS 197): the key context, the key expansion and the round tables
// of the table-driven implementation, for other implementations to share.
#pragma once

#include <varnu/crypto.h>

namespace varnu {

constexpr unsigned AES_MIN_KEY_SIZE = 16;
constexpr unsigned AES_MAX_KEY_SIZE = 32;
constexpr unsigned AES_KEYSIZE_128 = 16;
constexpr unsigned AES_KEYSIZE_192 = 24;
constexpr unsigned AES_KEYSIZE_256 = 32;
constexpr unsigned AES_BLOCK_SIZE = 16;
constexpr unsigned AES_MAX_KEYLENGTH_U32 = 60;

struct crypto_aes_ctx {
  u32 key_enc[AES_MAX_KEYLENGTH_U32];
  u32 key_dec[AES_MAX_KEYLENGTH_U32];
  u32 key_length;
};
static_assert(sizeof(crypto_aes_ctx) == 484);

// Round tables, indexed [byte rotation][byte value]: forward round,
// forward last round, inverse round, inverse last round.
extern const u32 (&crypto_ft_tab)[4][256];
extern const u32 (&crypto_fl_tab)[4][256];
extern const u32 (&crypto_it_tab)[4][256];
extern const u32 (&crypto_il_tab)[4][256];

int crypto_aes_expand_key(crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
int crypto_aes_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);

int aes_init();
void aes_fini();

}  // namespace varnu
