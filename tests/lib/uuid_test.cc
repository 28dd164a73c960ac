// UUID parsing and printing against Python's uuid module (vectors kept as
// data), and the version and variant bits of generated identifiers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/errno.h>
#include <varnu/lib_placeholders.h>
#include <varnu/sprintf.h>
#include <varnu/uuid.h>

#include "lib/uuid_vectors.h"

namespace {

using namespace varnu;

std::string hex(const uint8_t *b) {
  char out[33];
  for (int i = 0; i < 16; ++i) ::snprintf(out + 2 * i, 3, "%02x", b[i]);
  return out;
}

std::string lower(std::string s) {
  for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Uuid, ParseAndPrintLikePython) {
  for (const auto &v : uuid_vectors::vectors) {
    SCOPED_TRACE(v.text);
    EXPECT_TRUE(uuid_is_valid(v.text));
    uuid_be be;
    uuid_le le;
    ASSERT_EQ(uuid_be_to_bin(v.text, &be), 0);
    ASSERT_EQ(uuid_le_to_bin(v.text, &le), 0);
    EXPECT_EQ(hex(be.b), v.be_hex);  // UUID.bytes
    EXPECT_EQ(hex(le.b), v.le_hex);  // UUID.bytes_le
    // Printed back: b and B in stored order, l and L with the first three
    // fields byte-reversed, so each form gives the text again.
    char buf[64];
    varnu::snprintf(buf, sizeof(buf), "%pUb", be.b);
    EXPECT_EQ(buf, lower(v.text));
    varnu::snprintf(buf, sizeof(buf), "%pUB", be.b);
    EXPECT_EQ(buf, upper(v.text));
    varnu::snprintf(buf, sizeof(buf), "%pUl", le.b);
    EXPECT_EQ(buf, lower(v.text));
    varnu::snprintf(buf, sizeof(buf), "%pUL", le.b);
    EXPECT_EQ(buf, upper(v.text));
    // %pUb and %pUl of the same bytes differ only in the first three fields.
    char l[64];
    varnu::snprintf(buf, sizeof(buf), "%pUb", be.b);
    varnu::snprintf(l, sizeof(l), "%pUl", be.b);
    EXPECT_NE(std::string(buf).substr(0, 18), std::string(l).substr(0, 18));
    EXPECT_EQ(std::string(buf).substr(18), std::string(l).substr(18));
  }
}

TEST(Uuid, Validation) {
  EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeeffX"));  // 37th ignored
  EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-AABBCCDDEEFF"));
  EXPECT_FALSE(uuid_is_valid("001122334-455-6677-8899-aabbccddeeff"));  // no "-" at 8
  EXPECT_FALSE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeefg"));
  EXPECT_FALSE(uuid_is_valid("00112233-4455-6677-8899+aabbccddeeff"));
  EXPECT_FALSE(uuid_is_valid("{0112233-4455-6677-8899-aabbccddeeff"));
  // A short text is not read past its NUL (exactly sized heap block).
  char *shorty = static_cast<char *>(malloc(20));
  strcpy(shorty, "00112233-4455-6677");
  EXPECT_FALSE(uuid_is_valid(shorty));
  uuid_le le;
  memset(&le, 0x5a, sizeof(le));
  EXPECT_EQ(uuid_le_to_bin(shorty, &le), -EINVAL);
  for (uint8_t b : le.b) EXPECT_EQ(b, 0x5a);  // untouched
  uuid_be be;
  EXPECT_EQ(uuid_be_to_bin(shorty, &be), -EINVAL);
  free(shorty);

  ASSERT_EQ(uuid_le_to_bin("00112233-4455-6677-8899-aabbccddeeff", &le), 0);
  EXPECT_EQ(hex(le.b), "33221100554477668899aabbccddeeff");
  ASSERT_EQ(uuid_be_to_bin("00112233-4455-6677-8899-aabbccddeeff", &be), 0);
  EXPECT_EQ(hex(be.b), "00112233445566778899aabbccddeeff");
}

std::mt19937 source(9);
void fill_random(void *buf, size_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len--) *p++ = static_cast<uint8_t>(source());
}

TEST(Uuid, GeneratedVersionAndVariant) {
  lib_placeholders = {};
  lib_placeholders.get_random_bytes = fill_random;
  lib_placeholders.prandom_bytes = fill_random;
  for (int i = 0; i < 200; ++i) {
    uint8_t u[16];
    generate_random_uuid(u);
    EXPECT_EQ(u[6] >> 4, 4);
    EXPECT_EQ(u[8] >> 6, 2);
    uuid_be be;
    uuid_be_gen(&be);
    EXPECT_EQ(be.b[6] >> 4, 4);
    EXPECT_EQ(be.b[8] >> 6, 2);
    uuid_le le;
    uuid_le_gen(&le);
    EXPECT_EQ(le.b[7] >> 4, 4);
    EXPECT_EQ(le.b[8] >> 6, 2);
    // As text, both put the version where the UUID text has it.
    char t[40];
    varnu::snprintf(t, sizeof(t), "%pUl", le.b);
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(strchr("89ab", t[19]), nullptr);
    varnu::snprintf(t, sizeof(t), "%pUb", be.b);
    EXPECT_EQ(t[14], '4');
    EXPECT_TRUE(uuid_is_valid(t));
  }
  lib_placeholders = {};
}

}  // namespace
