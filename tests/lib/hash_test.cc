// Hash transforms: MD5 and SHA-1 blocks against hashlib digests of padded
// messages, the FIPS 180 "abc" vector, ChaCha20 against RFC 7539 section
// 2.3.2 and OpenSSL-generated blocks, and half-MD4's result.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/chacha20.h>
#include <varnu/cryptohash.h>

#include "lib/hash_cases.h"

namespace {

using namespace varnu;

// Pads msg as MD5 and SHA-1 do: 0x80, zeros, the bit length as 64 bits in
// the given byte order; a whole number of 64-byte blocks.
std::vector<u8> pad(const u8 *msg, size_t len, bool big_endian) {
  std::vector<u8> out(msg, msg + len);
  out.push_back(0x80);
  while (out.size() % 64 != 56) out.push_back(0);
  u64 bits = static_cast<u64>(len) * 8;
  for (int i = 0; i < 8; i++) out.push_back(static_cast<u8>(bits >> (big_endian ? 56 - 8 * i : 8 * i)));
  return out;
}

std::vector<u8> md5_of(const u8 *msg, size_t len) {
  u32 h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::vector<u8> p = pad(msg, len, false);
  for (size_t off = 0; off < p.size(); off += 64) {
    u32 in[16];
    ::memcpy(in, p.data() + off, 64);  // processor order: little-endian words
    md5_transform(h, in);
  }
  std::vector<u8> d(16);
  ::memcpy(d.data(), h, 16);
  return d;
}

std::vector<u8> sha1_of(const u8 *msg, size_t len) {
  u32 h[SHA_DIGEST_WORDS], w[SHA_WORKSPACE_WORDS];
  sha_init(h);
  std::vector<u8> p = pad(msg, len, true);
  for (size_t off = 0; off < p.size(); off += 64) sha_transform(h, reinterpret_cast<const char *>(p.data() + off), w);
  std::vector<u8> d;
  for (u32 v : h)
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<u8>(v >> s));
  return d;
}

TEST(Hash, Sha1FipsAbc) {
  const u8 abc[] = {'a', 'b', 'c'};
  u32 h[SHA_DIGEST_WORDS], w[SHA_WORKSPACE_WORDS];
  sha_init(h);
  std::vector<u8> p = pad(abc, 3, true);
  ASSERT_EQ(p.size(), 64u);
  sha_transform(h, reinterpret_cast<const char *>(p.data()), w);
  const u32 want[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
  for (int i = 0; i < 5; i++) EXPECT_EQ(h[i], want[i]) << i;
}

TEST(Hash, Md5AndSha1AgreeWithHashlib) {
  for (const auto &c : hash_cases::digests) {
    std::vector<u8> m(c.len);
    u32 x = c.seed;
    for (auto &b : m) {
      x = x * 1103515245u + 12345u;
      b = static_cast<u8>(x >> 16);
    }
    EXPECT_EQ(md5_of(m.data(), c.len), std::vector<u8>(c.md5, c.md5 + 16)) << "len " << c.len;
    EXPECT_EQ(sha1_of(m.data(), c.len), std::vector<u8>(c.sha1, c.sha1 + 20)) << "len " << c.len;
  }
}

// The SHA-1 input is read bytewise as big-endian words, so an unaligned
// block gives the same digest.
TEST(Hash, Sha1UnalignedInput) {
  std::vector<u8> p = pad(reinterpret_cast<const u8 *>("abc"), 3, true);
  std::vector<u8> store(80);
  ::memcpy(store.data() + 3, p.data(), 64);
  u32 h[5], w[16];
  sha_init(h);
  sha_transform(h, reinterpret_cast<const char *>(store.data() + 3), w);
  EXPECT_EQ(h[0], 0xa9993e36u);
  EXPECT_EQ(h[4], 0x9cd0d89du);
}

void chacha_state(u32 st[16], const u8 key[32], u32 counter, const u8 nonce[12]) {
  st[0] = 0x61707865;  // "expand 32-byte k"
  st[1] = 0x3320646e;
  st[2] = 0x79622d32;
  st[3] = 0x6b206574;
  ::memcpy(st + 4, key, 32);
  st[12] = counter;
  ::memcpy(st + 13, nonce, 12);
}

TEST(Hash, Chacha20Rfc7539Block) {
  u8 key[32], nonce[12] = {0, 0, 0, 0x09, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  for (int i = 0; i < 32; i++) key[i] = static_cast<u8>(i);
  u32 st[16];
  chacha_state(st, key, 1, nonce);
  const u8 want[64] = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  u8 out[64];
  chacha20_block(st, out);
  EXPECT_EQ(0, ::memcmp(out, want, 64));
  EXPECT_EQ(st[12], 2u);
  EXPECT_EQ(st[13], 0x09000000u);  // the rest of the state is untouched
}

TEST(Hash, Chacha20AgreesWithOpenssl) {
  for (const auto &c : hash_cases::chacha) {
    u32 st[16];
    chacha_state(st, c.key, c.counter, c.nonce);
    u8 out[64 + 3];
    chacha20_block(st, out + 3);  // any output alignment
    EXPECT_EQ(0, ::memcmp(out + 3, c.block, 64)) << "counter " << c.counter;
    EXPECT_EQ(st[12], c.counter + 1);  // wraps from 0xffffffff to 0
  }
}

TEST(Hash, HalfMd4ReturnsNewSecondWord) {
  u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const u32 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  u32 before[4];
  ::memcpy(before, buf, sizeof(buf));
  u32 r = half_md4_transform(buf, in);
  EXPECT_EQ(r, buf[1]);
  for (int i = 0; i < 4; i++) EXPECT_NE(buf[i], before[i]);
  // Every input word reaches every state word.
  for (int k = 0; k < 8; k++) {
    u32 b2[4];
    ::memcpy(b2, before, sizeof(b2));
    u32 in2[8];
    ::memcpy(in2, in, sizeof(in2));
    in2[k] ^= 1;
    half_md4_transform(b2, in2);
    for (int i = 0; i < 4; i++) EXPECT_NE(b2[i], buf[i]) << k << " " << i;
  }
}

}  // namespace
