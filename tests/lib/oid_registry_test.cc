// The object-identifier registry and the dotted printing, against
// encodings made by OpenSSL.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/errno.h>
#include <varnu/oid_registry.h>

#include "lib/oid_vectors.h"

namespace {

using namespace varnu;

// Turns each pair of hex digits into one byte, so "2a86" gives {0x2a, 0x86}; the loop stops when
// fewer than two characters remain, so an odd trailing digit is dropped.
std::vector<uint8_t> unhex(const char *hex) {
  std::vector<uint8_t> v;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return v;
}

// The buffer has one byte more than the size handed to sprint_oid, filled with 0x7e as a guard;
// *ret gets the raw return value, and a negative result gives an empty string.
std::string print(const std::vector<uint8_t> &enc, int *ret = nullptr, size_t size = 64) {
  std::vector<char> buf(size + 1, '\x7e');
  int n = sprint_oid(enc.data(), enc.size(), buf.data(), size);
  if (ret) *ret = n;
  // A changed guard byte means the printer wrote past the size it was given.
  EXPECT_EQ(buf[size], '\x7e');
  return n >= 0 ? std::string(buf.data()) : std::string();
}

// Vector i must hold the registry entry whose OID value is i, so the first registry_size vectors
// have to stay in the registry's order; sprint_OID's result is checked to be the text length
// without the NUL.
TEST(OidRegistry, RegistryMatchesOpensslEncodings) {
  for (int i = 0; i < oid_vectors::registry_size; ++i) {
    const auto &v = oid_vectors::vectors[i];
    SCOPED_TRACE(v.dotted);
    std::vector<uint8_t> enc = unhex(v.hex);
    EXPECT_EQ(look_up_OID(enc.data(), enc.size()), static_cast<OID>(i));
    char buf[64];
    EXPECT_EQ(sprint_OID(static_cast<OID>(i), buf, sizeof(buf)), static_cast<int>(strlen(v.dotted)));
    EXPECT_STREQ(buf, v.dotted);
  }
  // A literal encoding pins one entry independently of the vector table.
  EXPECT_EQ(look_up_OID("\x55\x04\x03", 3), OID_commonName);  // 2.5.4.3
  EXPECT_EQ(OID_commonName, 36u);
}

TEST(OidRegistry, PrintsOpensslEncodings) {
  for (const auto &v : oid_vectors::vectors) {
    SCOPED_TRACE(v.dotted);
    std::vector<uint8_t> enc = unhex(v.hex);
    int n;
    std::string text = print(enc, &n);
    // For this vector the return value is not checked.
    if (!strcmp(v.dotted, "1.2.4294967296")) {
      EXPECT_EQ(text, "1.2.0");  // numbers wider than 32 bits wrap
      continue;
    }
    EXPECT_EQ(text, v.dotted);
    EXPECT_EQ(n, static_cast<int>(text.size()));
  }
}

// The loop runs from registry_size to the end of the vectors, so every encoding past the registry
// must be reported as OID__NR.
TEST(OidRegistry, OutsideTheRegistry) {
  for (size_t i = oid_vectors::registry_size; i < sizeof(oid_vectors::vectors) / sizeof(oid_vectors::vectors[0]); ++i) {
    std::vector<uint8_t> enc = unhex(oid_vectors::vectors[i].hex);
    EXPECT_EQ(look_up_OID(enc.data(), enc.size()), OID__NR) << oid_vectors::vectors[i].dotted;
  }
  EXPECT_EQ(look_up_OID("", 0), OID__NR);
  // Random octet strings: either not found, or found with exactly the
  // registry's encoding.
  std::mt19937 rng(5);
  // Half the time enc starts as a known encoding, otherwise as 1 to 12 zero bytes; the XOR flips
  // one bit in a random byte only when rng() % 3 is 0, so most known encodings go through
  // unchanged.
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> enc(1 + rng() % 12);
    int base = rng() % oid_vectors::registry_size;
    std::vector<uint8_t> known = unhex(oid_vectors::vectors[base].hex);
    if (rng() % 2) enc = known;
    enc[rng() % enc.size()] ^= static_cast<uint8_t>(rng() % 3 ? 0 : 1 << (rng() % 8));
    OID oid = look_up_OID(enc.data(), enc.size());
    if (oid == OID__NR) {
      if (enc == known) FAIL() << "a registry encoding was not found";
      continue;
    }
    // A found OID indexes the vector table, so the bytes must equal that entry's encoding exactly,
    // with no prefix or near match accepted.
    ASSERT_EQ(unhex(oid_vectors::vectors[oid].hex), enc);
  }
}

TEST(OidRegistry, Errors) {
  std::vector<uint8_t> rsa = unhex("2a864886f70d010101");
  int n;
  print({}, &n);
  EXPECT_EQ(n, -EBADMSG);
  // 0x86 has its top bit set, so the input stops while a number still continues.
  print(unhex("2a864886"), &n);  // ends inside a number
  EXPECT_EQ(n, -EBADMSG);
  print(unhex("88"), &n);  // ends inside the first number
  EXPECT_EQ(n, -EBADMSG);
  // Too small at every size below the text and its NUL; exact fit works.
  const std::string text = "1.2.840.113549.1.1.1";
  // The text is 20 characters long, so sizes 0 through 20 leave no room for the NUL and must all
  // fail; size 21 is the exact fit checked next.
  for (size_t size = 0; size <= text.size(); ++size) {
    print(rsa, &n, size);
    EXPECT_EQ(n, -ENOBUFS) << size;
  }
  EXPECT_EQ(print(rsa, &n, text.size() + 1), text);
  char buf[8];
  // Eight bytes cannot hold the 20-character text plus its NUL.
  EXPECT_EQ(sprint_OID(OID_rsaEncryption, buf, sizeof(buf)), -ENOBUFS);
}

// OID__NR is past the last registry entry; printing it must stop with a message containing "BUG
// at".
TEST(OidRegistryDeathTest, UnknownNumberIsABug) {
  char buf[64];
  EXPECT_DEATH(sprint_OID(OID__NR, buf, sizeof(buf)), "BUG at");
}

}  // namespace
