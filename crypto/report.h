// The configuration report records the type classes append to a netlink
// message: one attribute per algorithm, its payload a fixed record of
// 64-byte NUL-padded text fields and unsigned 32-bit numbers in host byte
// order.
#pragma once

#include <varnu/errno.h>
#include <varnu/nlattr.h>
#include <varnu/skbuff_placeholder.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

// Attribute types of the records.
enum : int {
  CRYPTOCFGA_REPORT_HASH = 3,
  CRYPTOCFGA_REPORT_BLKCIPHER = 4,
  CRYPTOCFGA_REPORT_AEAD = 5,
  CRYPTOCFGA_REPORT_COMPRESS = 6,
  CRYPTOCFGA_REPORT_RNG = 7,
  CRYPTOCFGA_REPORT_AKCIPHER = 9,
  CRYPTOCFGA_REPORT_KPP = 10,
  CRYPTOCFGA_REPORT_ACOMP = 11,
};

constexpr unsigned CRYPTO_REPORT_TEXT = 64;

struct crypto_report_hash {
  char type[CRYPTO_REPORT_TEXT];
  u32 blocksize;
  u32 digestsize;
};
static_assert(sizeof(crypto_report_hash) == 72 && __builtin_offsetof(crypto_report_hash, blocksize) == 64 &&
              __builtin_offsetof(crypto_report_hash, digestsize) == 68);

struct crypto_report_blkcipher {
  char type[CRYPTO_REPORT_TEXT];
  char geniv[CRYPTO_REPORT_TEXT];
  u32 blocksize;
  u32 min_keysize;
  u32 max_keysize;
  u32 ivsize;
};
static_assert(sizeof(crypto_report_blkcipher) == 144 && __builtin_offsetof(crypto_report_blkcipher, geniv) == 64 &&
              __builtin_offsetof(crypto_report_blkcipher, blocksize) == 128 &&
              __builtin_offsetof(crypto_report_blkcipher, min_keysize) == 132 &&
              __builtin_offsetof(crypto_report_blkcipher, max_keysize) == 136 &&
              __builtin_offsetof(crypto_report_blkcipher, ivsize) == 140);

struct crypto_report_aead {
  char type[CRYPTO_REPORT_TEXT];
  char geniv[CRYPTO_REPORT_TEXT];
  u32 blocksize;
  u32 maxauthsize;
  u32 ivsize;
};
static_assert(sizeof(crypto_report_aead) == 140 && __builtin_offsetof(crypto_report_aead, geniv) == 64 &&
              __builtin_offsetof(crypto_report_aead, blocksize) == 128 &&
              __builtin_offsetof(crypto_report_aead, maxauthsize) == 132 &&
              __builtin_offsetof(crypto_report_aead, ivsize) == 136);

struct crypto_report_rng {
  char type[CRYPTO_REPORT_TEXT];
  u32 seedsize;
};
static_assert(sizeof(crypto_report_rng) == 68 && __builtin_offsetof(crypto_report_rng, seedsize) == 64);

// The compression, public-key and key-agreement kinds report their type
// text alone.
struct crypto_report_text {
  char type[CRYPTO_REPORT_TEXT];
};
static_assert(sizeof(crypto_report_text) == 64);

// Fills a text field: at most 63 bytes of s, the rest zero (the record was
// cleared before).
inline void crypto_report_copy_text(char (&field)[CRYPTO_REPORT_TEXT], const char *s) {
  strncpy(field, s, CRYPTO_REPORT_TEXT - 1);
}

// Appends the record as one attribute: -EMSGSIZE when the message has no
// room for it, else 0.
template <typename Record>
int crypto_report_put(skbuff *skb, int attrtype, const Record &rec) {
  if (nla_put(skb, attrtype, sizeof(rec), &rec)) return -EMSGSIZE;
  return 0;
}

// A record of the type text alone.
inline int crypto_report_type_only(skbuff *skb, int attrtype, const char *type) {
  crypto_report_text r;
  memset(&r, 0, sizeof(r));
  crypto_report_copy_text(r.type, type);
  return crypto_report_put(skb, attrtype, r);
}

}  // namespace varnu
