// The generic message digests: operation-state layouts (also their
// exported form), digests of the empty message and the shared update and
// finup routines of SHA-1 and SHA-224/256.
#pragma once

#include <varnu/crypto/hash.h>

namespace varnu {

constexpr unsigned MD4_DIGEST_SIZE = 16;
constexpr unsigned MD5_DIGEST_SIZE = 16;
constexpr unsigned MD5_HMAC_BLOCK_SIZE = 64;
constexpr unsigned SHA1_DIGEST_SIZE = 20;
constexpr unsigned SHA1_BLOCK_SIZE = 64;
constexpr unsigned SHA224_DIGEST_SIZE = 28;
constexpr unsigned SHA256_DIGEST_SIZE = 32;
constexpr unsigned SHA256_BLOCK_SIZE = 64;

struct md4_ctx {
  u32 hash[4];
  u32 block[16];
  u64 byte_count;
};
struct md5_state {
  u32 hash[4];
  u32 block[16];
  u64 byte_count;
};
struct sha1_state {
  u32 state[5];
  u32 pad_;
  u64 count;
  u8 buffer[64];
};
struct sha256_state {
  u32 state[8];
  u64 count;
  u8 buf[64];
};
static_assert(sizeof(md4_ctx) == 88 && sizeof(md5_state) == 88);
static_assert(sizeof(sha1_state) == 96 && offsetof(sha1_state, count) == 24);
static_assert(sizeof(sha256_state) == 104);

extern const u8 md5_zero_message_hash[MD5_DIGEST_SIZE];
extern const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE];
extern const u8 sha224_zero_message_hash[SHA224_DIGEST_SIZE];
extern const u8 sha256_zero_message_hash[SHA256_DIGEST_SIZE];

int crypto_sha1_update(shash_req *desc, const u8 *data, unsigned int len);
int crypto_sha1_finup(shash_req *desc, const u8 *data, unsigned int len, u8 *hash);
int crypto_sha256_update(shash_req *desc, const u8 *data, unsigned int len);
int crypto_sha256_finup(shash_req *desc, const u8 *data, unsigned int len, u8 *hash);

// SHA-256 compression of one 64-byte block into state.
void sha256_transform(u32 *state, const u8 *input);

// Registration (device-level boot calls) and their counterparts.
int md4_mod_init();
void md4_mod_fini();
int md5_mod_init();
void md5_mod_fini();
int sha1_generic_mod_init();
void sha1_generic_mod_fini();
int sha256_generic_mod_init();
void sha256_generic_mod_fini();
int crc32c_mod_init();
void crc32c_mod_fini();

}  // namespace varnu
