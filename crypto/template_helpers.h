// Code the mode templates share: the transform of a template instance
// over one single-block cipher (its context is the child cipher alone),
// and the fields of an inner symmetric-cipher algorithm of whichever kind
// the skcipher frontend serves.
#pragma once

#include <varnu/crypto.h>

namespace varnu {

// The context of a transform over one single-block cipher.
struct crypto_cipher_child_ctx {
  crypto_cipher *child;
};

// Passes the request flags down, keys the child, and hands its result
// flags back up.
int crypto_cipher_child_setkey(crypto_tfm *parent, const u8 *key, unsigned int keylen);
// Makes the child cipher from the instance's spawn.
int crypto_cipher_child_init_tfm(crypto_tfm *tfm);
void crypto_cipher_child_exit_tfm(crypto_tfm *tfm);
// Drops the instance's spawn and frees the instance.
void crypto_cipher_child_free(crypto_instance *inst);

unsigned int skcipher_alg_ivsize(crypto_alg *alg);
unsigned int skcipher_alg_chunksize(crypto_alg *alg);
unsigned int skcipher_alg_min_keysize(crypto_alg *alg);
unsigned int skcipher_alg_max_keysize(crypto_alg *alg);

}  // namespace varnu
