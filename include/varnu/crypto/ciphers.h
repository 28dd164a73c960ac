// Registration of the ARC4 stream cipher and the null algorithms, and the
// shared null block-cipher handle used to copy data between scatterlists.
#pragma once

#include <varnu/crypto/skcipher.h>

namespace varnu {

constexpr unsigned ARC4_MIN_KEY_SIZE = 1;
constexpr unsigned ARC4_MAX_KEY_SIZE = 256;
constexpr unsigned ARC4_BLOCK_SIZE = 1;

struct arc4_ctx {
  u32 S[256];
  u32 x, y;
};

int arc4_init();
void arc4_exit();

int crypto_null_mod_init();
void crypto_null_mod_fini();
crypto_skcipher *crypto_get_default_null_skcipher();
void crypto_put_default_null_skcipher();

}  // namespace varnu
