// The configuration report of every algorithm class: each class's report
// operation, called through its type class on a descriptor, must append
// exactly the attribute packed independently by report_cases.py (header,
// 64-byte NUL-padded texts, the geniv rules, numbers in their places), must
// fit an attribute into a message with exactly its room, and must leave a
// message one byte too short untouched with -EMSGSIZE.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/crypto.h>
#include <varnu/crypto/acompress.h>
#include <varnu/crypto/aead.h>
#include <varnu/crypto/akcipher.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/skbuff_placeholder.h>

#include "report_cases.h"

namespace {

using namespace varnu;

const std::string long_geniv(70, 'g');

// One descriptor per case name of report_cases.py, with the fields its
// report reads; the type class is set as registration would set it.
struct descriptors {
  shash_algorithm shash{};
  ahash_algorithm ahash{};
  crypto_alg blkcipher{}, blkcipher_geniv{}, ablkcipher{}, givcipher{}, givcipher_long{};
  skcipher_algorithm skcipher{};
  aead_algorithm aead{};
  scomp_algorithm scomp{};
  akcipher_algorithm akcipher{};
  kpp_algorithm kpp{};
  acomp_algorithm acomp{};

  descriptors() {
    shash.base.cra_type = &crypto_shash_type;
    shash.base.cra_blocksize = 64;
    shash.digestsize = 32;
    shash.statesize = 100;  // not reported
    ahash.halg.base.cra_type = &crypto_ahash_type;
    ahash.halg.base.cra_blocksize = 16;
    ahash.halg.digestsize = 20;

    set_blk(blkcipher, &crypto_blkcipher_type, nullptr, 16, 16, 32, 16);
    set_blk(blkcipher_geniv, &crypto_blkcipher_type, "chainiv", 8, 8, 24, 8);
    set_ablk(ablkcipher, &crypto_ablkcipher_type, nullptr, 1, 8, 8, 8);
    set_ablk(givcipher, &crypto_givcipher_type, nullptr, 16, 20, 36, 8);
    set_ablk(givcipher_long, &crypto_givcipher_type, long_geniv.c_str(), 16, 20, 36, 8);

    skcipher.base.cra_type = &crypto_skcipher_type2;
    skcipher.base.cra_blocksize = 1;
    skcipher.min_keysize = 16;
    skcipher.max_keysize = 32;
    skcipher.ivsize = 16;
    skcipher.chunksize = 16;  // not reported

    aead.base.cra_type = &crypto_aead_type;
    aead.base.cra_blocksize = 1;
    aead.geniv = "seqiv";  // the record always says "<none>"
    aead.maxauthsize = 16;
    aead.ivsize = 12;

    scomp.base.cra_type = &crypto_scomp_type;
    akcipher.base.cra_type = &crypto_akcipher_type;
    kpp.base.cra_type = &crypto_kpp_type;
    acomp.base.cra_type = &crypto_acomp_type;
  }

  static void set_blk(crypto_alg &a, const crypto_type *t, const char *geniv, unsigned bs, unsigned mink,
                      unsigned maxk, unsigned iv) {
    a.cra_type = t;
    a.cra_blocksize = bs;
    a.cra_u.blkcipher.geniv = geniv;
    a.cra_u.blkcipher.min_keysize = mink;
    a.cra_u.blkcipher.max_keysize = maxk;
    a.cra_u.blkcipher.ivsize = iv;
  }
  static void set_ablk(crypto_alg &a, const crypto_type *t, const char *geniv, unsigned bs, unsigned mink,
                       unsigned maxk, unsigned iv) {
    a.cra_type = t;
    a.cra_blocksize = bs;
    a.cra_u.ablkcipher.geniv = geniv;
    a.cra_u.ablkcipher.min_keysize = mink;
    a.cra_u.ablkcipher.max_keysize = maxk;
    a.cra_u.ablkcipher.ivsize = iv;
  }

  crypto_alg *find(const std::string &name) {
    if (name == "shash") return &shash.base;
    if (name == "ahash") return &ahash.halg.base;
    if (name == "blkcipher") return &blkcipher;
    if (name == "blkcipher_geniv") return &blkcipher_geniv;
    if (name == "ablkcipher") return &ablkcipher;
    if (name == "givcipher") return &givcipher;
    if (name == "givcipher_long_geniv") return &givcipher_long;
    if (name == "skcipher") return &skcipher.base;
    if (name == "aead") return &aead.base;
    if (name == "scomp") return &scomp.base;
    if (name == "akcipher") return &akcipher.base;
    if (name == "kpp") return &kpp.base;
    if (name == "acomp") return &acomp.base;
    return nullptr;
  }
};

// A message buffer with `room` bytes after `used` bytes already written,
// the rest of the memory poisoned.
struct message {
  alignas(8) unsigned char mem[512];
  skbuff skb;
  message(unsigned used, unsigned room) {
    memset(mem, 0xa5, sizeof mem);
    skb.head = skb.data = mem;
    skb.tail = mem + used;
    skb.end = mem + used + room;
    skb.len = used;
    skb.data_len = 0;
  }
};

TEST(CryptoReport, EveryClassAppendsItsRecord) {
  descriptors d;
  for (const auto &c : report_cases::cases) {
    SCOPED_TRACE(c.name);
    crypto_alg *alg = d.find(c.name);
    ASSERT_NE(alg, nullptr);
    ASSERT_NE(alg->cra_type->report, nullptr);

    // After 8 bytes of earlier attributes, with generous room.
    message big(8, 400);
    ASSERT_EQ(alg->cra_type->report(&big.skb, alg), 0);
    ASSERT_EQ(big.skb.len, 8 + c.len);
    ASSERT_EQ(big.skb.tail, big.mem + 8 + c.len);
    EXPECT_EQ(memcmp(big.mem + 8, c.bytes, c.len), 0);
    EXPECT_EQ(big.mem[8 + c.len], 0xa5);  // nothing written past the attribute

    // Exactly the attribute's room, then one byte less.
    message exact(0, c.len);
    EXPECT_EQ(alg->cra_type->report(&exact.skb, alg), 0);
    EXPECT_EQ(memcmp(exact.mem, c.bytes, c.len), 0);
    message short_(4, c.len - 1);
    EXPECT_EQ(alg->cra_type->report(&short_.skb, alg), -EMSGSIZE);
    EXPECT_EQ(short_.skb.len, 4u);
    EXPECT_EQ(short_.skb.tail, short_.mem + 4);
    for (unsigned i = 0; i < sizeof short_.mem; i++) ASSERT_EQ(short_.mem[i], 0xa5) << i;
  }
}

// A buffer holding paged data has no tail room: every class refuses.
TEST(CryptoReport, PagedMessageHasNoRoom) {
  descriptors d;
  for (const auto &c : report_cases::cases) {
    message m(0, 400);
    m.skb.len = m.skb.data_len = 100;
    EXPECT_EQ(d.find(c.name)->cra_type->report(&m.skb, d.find(c.name)), -EMSGSIZE) << c.name;
    EXPECT_EQ(m.skb.tail, m.mem) << c.name;
  }
}

}  // namespace
