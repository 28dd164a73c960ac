// Bare compression functions of MD5, SHA-1 and half-MD4: one block into a
// caller-held state, with no padding and no length handling.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr int MD5_DIGEST_WORDS = 4;
constexpr int MD5_MESSAGE_BYTES = 64;

constexpr int SHA_DIGEST_WORDS = 5;
constexpr int SHA_MESSAGE_BYTES = 64;
constexpr int SHA_WORKSPACE_WORDS = 16;

// MD5: adds one 64-byte block, given as 16 words in processor order, into
// hash.
void md5_transform(u32 *hash, const u32 *in);

// SHA-1: the initial state, and one 64-byte block (read as 16 big-endian
// words) added into digest.  workspace holds the message schedule and is
// left holding data derived from the input: a caller hashing secrets clears
// it.
void sha_init(u32 *digest);
void sha_transform(u32 *digest, const char *data, u32 *workspace);

// Half-MD4 (directory hashes): adds eight input words into buf and returns
// the new buf[1].
u32 half_md4_transform(u32 buf[4], const u32 in[8]);

}  // namespace varnu
