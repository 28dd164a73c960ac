// The registry, registration, the manager and the small services of the
// API core, with toy algorithms: lookup by name and driver name with
// priorities, test results, larvals, template instances and their
// tear-down when a better base arrives, the manager's name parser, the
// request queue, the counter and XOR helpers, /proc/crypto text, the
// single-block cipher's key and alignment handling, scatterlist copying
// and the constant-time comparison.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/crypto.h>
#include <varnu/crypto/algapi.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

namespace varnu {
int cryptomgr_init();
void cryptomgr_exit();
int crypto_proc_read(seq_file *m, loff_t *pos);
}  // namespace varnu

namespace {

using namespace varnu;

// A toy 16-byte block cipher: XOR with the key, then add a per-driver
// constant to every byte (so two implementations of one name differ).
struct toy_ctx {
  u8 key[32];
  unsigned len;
};

int toy_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  toy_ctx *c = static_cast<toy_ctx *>(crypto_tfm_ctx(tfm));
  // The toy rejects misaligned keys itself. So a successful setkey on an unaligned key shows that
  // the API core handed over an aligned copy.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(key) & crypto_tfm_alg_alignmask(tfm), 0u);
  memcpy(c->key, key, keylen);
  c->len = keylen;
  return 0;
}

// The bias is the driver's priority cut to a byte: priority 100 adds 100, while 300 would add 44.
// This lets two implementations of one name give different ciphertext.
u8 toy_bias(crypto_tfm *tfm) { return static_cast<u8>(tfm->__crt_alg->cra_priority); }

void toy_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  toy_ctx *c = static_cast<toy_ctx *>(crypto_tfm_ctx(tfm));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dst) & crypto_tfm_alg_alignmask(tfm), 0u);
  // The key is repeated with a period equal to its length. With key byte 1, input 9 and priority
  // 100, the output is (9 ^ 1) + 100 = 108.
  for (int i = 0; i < 16; i++) dst[i] = static_cast<u8>((src[i] ^ c->key[i % c->len]) + toy_bias(tfm));
}

void toy_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  toy_ctx *c = static_cast<toy_ctx *>(crypto_tfm_ctx(tfm));
  // This undoes toy_encrypt: it subtracts the bias first, then applies the XOR.
  for (int i = 0; i < 16; i++) dst[i] = static_cast<u8>((src[i] - toy_bias(tfm)) ^ c->key[i % c->len]);
}

void make_cipher(crypto_alg *a, const char *name, const char *driver, int prio, u32 extra = 0) {
  // The record is zeroed first, so every field not set below (alignmask, flags from earlier use,
  // lists) starts clear. This lets tests reuse one record across several registrations.
  memset(a, 0, sizeof(*a));
  strcpy(a->cra_name, name);
  strcpy(a->cra_driver_name, driver);
  a->cra_flags = ALG_TYPE_CIPHER | extra;
  a->cra_blocksize = 16;
  a->cra_ctxsize = sizeof(toy_ctx);
  a->cra_priority = prio;
  // The minimum and maximum key sizes are 16 and 32, as the /proc/crypto text below shows; setkey
  // outside this range is refused.
  a->cra_u.cipher = {16, 32, toy_setkey, toy_encrypt, toy_decrypt};
}

// A test template "ecb" of single-block kind: the instance forwards to a
// cipher of its base created through the spawn (enough to see spawns and
// their tear-down without a block-cipher mode).
int inst_init(crypto_tfm *tfm) {
  crypto_instance *inst = crypto_tfm_alg_instance(tfm);
  // The instance context holds the spawn that links the instance to its base. The tfm context,
  // sized to one pointer in toy_ecb_create, holds the child transform created from that spawn.
  crypto_spawn *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
  crypto_tfm *child = crypto_spawn_tfm(spawn, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(child)) return PTR_ERR(child);
  *static_cast<crypto_tfm **>(crypto_tfm_ctx(tfm)) = child;
  return 0;
}
// Frees the child that inst_init stored, so every instance transform releases its base transform.
void inst_exit(crypto_tfm *tfm) { crypto_free_tfm(*static_cast<crypto_tfm **>(crypto_tfm_ctx(tfm))); }
crypto_tfm *child_of(crypto_tfm *tfm) { return *static_cast<crypto_tfm **>(crypto_tfm_ctx(tfm)); }
int inst_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
  return child_of(tfm)->crt_u.cipher.cit_setkey(child_of(tfm), key, keylen);
}
void inst_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  // The forwarders call the child's cipher operations, so the bias comes from the base's priority
  // and not from the instance's.
  child_of(tfm)->crt_u.cipher.cit_encrypt_one(child_of(tfm), dst, src);
}
void inst_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
  child_of(tfm)->crt_u.cipher.cit_decrypt_one(child_of(tfm), dst, src);
}

// Counts calls to the template's create. Tests compare it with 1 or 2 to tell a reused registered
// instance from a freshly built one.
int ecb_creates = 0;

int toy_ecb_create(crypto_template *tmpl, rtattr **tb) {
  ecb_creates++;
  int err = crypto_check_attr_type(tb, ALG_TYPE_CIPHER);
  if (err) return err;
  // tb[1] holds the base algorithm. The instance takes its name from the template's name and the
  // base, for example "ecb(aes)" with driver name "ecb(aes-generic)".
  crypto_alg *alg = crypto_attr_alg(tb[1], ALG_TYPE_CIPHER, ALG_TYPE_MASK);
  if (IS_ERR(alg)) return PTR_ERR(alg);
  crypto_instance *inst = crypto_alloc_instance(tmpl->name, alg);
  crypto_mod_put(alg);
  if (IS_ERR(inst)) return PTR_ERR(inst);
  inst->alg.cra_flags = ALG_TYPE_CIPHER;
  // The instance copies its base's priority, so an instance on a better base outranks one on a
  // worse base.
  inst->alg.cra_priority = alg->cra_priority;
  inst->alg.cra_blocksize = 16;
  inst->alg.cra_ctxsize = sizeof(crypto_tfm *);
  inst->alg.cra_init = inst_init;
  inst->alg.cra_exit = inst_exit;
  inst->alg.cra_u.cipher = {16, 32, inst_setkey, inst_encrypt, inst_decrypt};
  err = crypto_register_instance(tmpl, inst);
  // When registration fails, the spawn is dropped and the instance freed here, because the core
  // will not call free for an instance it never registered.
  if (err) {
    crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
    kfree(inst);
  }
  return err;
}

void toy_ecb_free(crypto_instance *inst) {
  // Called on tear-down of a registered instance; it drops the spawn so that the base's list of
  // users empties.
  crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
  kfree(inst);
}

// A template that records the parameters it is given and builds nothing.
std::vector<std::string> seen_args;
// Records what the parser passes: a count of 1 if tb[0] is the type attribute, then each argument
// up to the null entry. Algorithm names are stored as they are and numbers as "#n". It always
// returns -ENOENT, so no instance is ever registered and every lookup through it fails.
int seen_type_count = 0;
int rec_create(crypto_template *, rtattr **tb) {
  seen_args.clear();
  seen_type_count = tb[0] && tb[0]->rta_type == CRYPTOA_TYPE;
  for (int i = 1; tb[i]; i++) {
    if (tb[i]->rta_type == CRYPTOA_ALG) {
      seen_args.push_back(crypto_attr_alg_name(tb[i]));
    } else {
      u32 n = 0;
      EXPECT_EQ(crypto_attr_u32(tb[i], &n), 0);
      seen_args.push_back("#" + std::to_string(n));
    }
  }
  return -ENOENT;
}

size_t larvals_in_registry() {
  // Counts placeholder records still in the registry. Tests expect 0 after each lookup to show
  // that a failed or finished lookup leaves no larval behind.
  size_t n = 0;
  for (crypto_alg *q : list_entries(&crypto_alg_list, crypto_alg, cra_list))
    if (q->cra_flags & ALG_LARVAL) n++;
  return n;
}

class CryptoApi : public testing::Test {
 protected:
  crypto_template ecb{};
  crypto_template rec{};
  void SetUp() override {
    // Each test starts with the manager listening and both templates registered. Only ecb gets a
    // free callback, because rec never builds an instance.
    ASSERT_EQ(cryptomgr_init(), 0);
    ecb_creates = 0;
    list_init(&ecb.list);
    strcpy(ecb.name, "ecb");
    ecb.create = toy_ecb_create;
    ecb.free = toy_ecb_free;
    ASSERT_EQ(crypto_register_template(&ecb), 0);
    list_init(&rec.list);
    strcpy(rec.name, "rec");
    rec.create = rec_create;
    ASSERT_EQ(crypto_register_template(&rec), 0);
  }
  void TearDown() override {
    // Tear-down runs in the reverse order of SetUp. The final check requires each test to
    // unregister every algorithm it registered.
    crypto_unregister_template(&rec);
    crypto_unregister_template(&ecb);
    cryptomgr_exit();
    EXPECT_TRUE(list_empty(&crypto_alg_list)) << "a test left an algorithm registered";
  }
  // An algorithm that is registered but not in use counts 1 here, and each held lookup or
  // transform adds one.
  static int refs(crypto_alg *a) { return atomic_read(&a->cra_refcnt); }
};

TEST_F(CryptoApi, RegistrationChecks) {
  crypto_alg a;
  make_cipher(&a, "x", "x-1", 0);
  // Alignment masks must be one less than a power of two: 5 and 6 are refused, while 3 and 7
  // register elsewhere in this suite.
  a.cra_alignmask = 5;
  EXPECT_EQ(crypto_register_alg(&a), -EINVAL);
  make_cipher(&a, "x", "x-1", 0);
  a.cra_blocksize = 513;
  EXPECT_EQ(crypto_register_alg(&a), -EINVAL);
  make_cipher(&a, "x", "x-1", -1);
  EXPECT_EQ(crypto_register_alg(&a), -EINVAL);

  make_cipher(&a, "md5", "", 0);
  // A block size of 512 is accepted, while 513 was refused above. An empty driver name is filled
  // in as the name followed by "-generic".
  a.cra_blocksize = 512;
  ASSERT_EQ(crypto_register_alg(&a), 0);
  EXPECT_STREQ(a.cra_driver_name, "md5-generic");
  EXPECT_EQ(refs(&a), 1);
  EXPECT_TRUE(a.cra_flags & ALG_TESTED);
  // Registering the same record twice is refused, as are names that clash in either direction with
  // the existing record's name or driver name.
  EXPECT_EQ(crypto_register_alg(&a), -EEXIST);  // the same record twice

  crypto_alg clash;
  make_cipher(&clash, "other", "md5", 0);  // driver name = an existing generic name
  EXPECT_EQ(crypto_register_alg(&clash), -EEXIST);
  make_cipher(&clash, "md5-generic", "y", 0);  // generic name = an existing driver name
  EXPECT_EQ(crypto_register_alg(&clash), -EEXIST);

  crypto_alg longname;
  make_cipher(&longname, "", "", 0);
  // A 56-character name would make a 64-character "-generic" driver name and is refused. 55
  // characters plus the 8 of "-generic" give exactly 63.
  memset(longname.cra_name, 'n', 56);
  EXPECT_EQ(crypto_register_alg(&longname), -ENAMETOOLONG);
  make_cipher(&longname, "", "", 0);
  memset(longname.cra_name, 'n', 55);
  ASSERT_EQ(crypto_register_alg(&longname), 0);
  EXPECT_EQ(strlen(longname.cra_driver_name), 63u);

  EXPECT_EQ(crypto_unregister_alg(&longname), 0);
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
  // A record that is no longer registered cannot be unregistered again.
  EXPECT_EQ(crypto_unregister_alg(&a), -ENOENT);
}

TEST_F(CryptoApi, LookupByNameDriverAndPriority) {
  crypto_alg gen, fast, same1, same2;
  make_cipher(&gen, "aes", "aes-generic", 100);
  make_cipher(&fast, "aes", "aes-fast", 300);
  ASSERT_EQ(crypto_register_alg(&gen), 0);
  ASSERT_EQ(crypto_register_alg(&fast), 0);

  struct {
    const char *name;
    crypto_alg *want;
  } cases[] = {{"aes", &fast}, {"aes-generic", &gen}, {"aes-fast", &fast}};
  for (auto &c : cases) {
    // A lookup by name gets the highest priority (aes-fast at 300), while a driver name selects
    // exactly that driver even when a better one exists. Each held result counts a second
    // reference.
    crypto_alg *got = crypto_alg_mod_lookup(c.name, ALG_TYPE_CIPHER, ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(got)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(refs(got), 2);
    crypto_mod_put(got);
  }
  // Wrong kind: not found.
  EXPECT_EQ(PTR_ERR(crypto_alg_mod_lookup("aes", ALG_TYPE_COMPRESS, ALG_TYPE_MASK)), -ENOENT);

  // Equal priorities: the later registration wins; a driver name beats a
  // higher-priority generic name.
  make_cipher(&same1, "twin", "twin-a", 50);
  // When priorities are equal, the later registration (same2) is the one a lookup by name returns.
  make_cipher(&same2, "twin", "twin-b", 50);
  ASSERT_EQ(crypto_register_alg(&same1), 0);
  ASSERT_EQ(crypto_register_alg(&same2), 0);
  crypto_alg *got = crypto_alg_mod_lookup("twin", 0, 0);
  EXPECT_EQ(got, &same2);
  crypto_mod_put(got);
  EXPECT_EQ(crypto_has_alg("twin-a", 0, 0), 1);
  EXPECT_EQ(crypto_has_alg("nothing", 0, 0), 0);
  // crypto_has_alg leaves no reference behind: same1 is back to the registry's single count.
  EXPECT_EQ(refs(&same1), 1);

  for (crypto_alg *a : {&same2, &same1, &fast, &gen}) EXPECT_EQ(crypto_unregister_alg(a), 0);
  EXPECT_EQ(larvals_in_registry(), 0u);
}

TEST_F(CryptoApi, InternalAlgorithmsNeedTheBit) {
  crypto_alg in;
  make_cipher(&in, "hidden", "hidden-x", 10, ALG_INTERNAL);
  ASSERT_EQ(crypto_register_alg(&in), 0);
  // An ALG_INTERNAL record stays hidden unless the caller sets the bit in both the type and the
  // mask.
  EXPECT_EQ(PTR_ERR(crypto_alg_mod_lookup("hidden", 0, 0)), -ENOENT);
  crypto_alg *got = crypto_alg_mod_lookup("hidden", ALG_INTERNAL, ALG_INTERNAL);
  ASSERT_EQ(got, &in);
  crypto_mod_put(got);
  EXPECT_EQ(crypto_unregister_alg(&in), 0);
  EXPECT_EQ(larvals_in_registry(), 0u);
}

// A listener ahead of the manager that fails the self-test of one driver.
const char *fail_driver = nullptr;
// At priority 10 this listener sees the registration before the manager does. For the chosen
// driver it reports a failed test and returns NOTIFY_STOP, so the manager never tests that record.
int failing_tester(notifier *, unsigned long msg, void *data) {
  if (msg != MSG_ALG_REGISTER) return NOTIFY_DONE;
  crypto_alg *alg = static_cast<crypto_alg *>(data);
  if (!fail_driver || strcmp(alg->cra_driver_name, fail_driver)) return NOTIFY_DONE;
  crypto_alg_tested(alg->cra_driver_name, -EINVAL);
  return NOTIFY_STOP;
}

TEST_F(CryptoApi, FailedTestKeepsTheAlgorithmInvisible) {
  notifier nb = {failing_tester, nullptr, 10};
  ASSERT_EQ(crypto_register_notifier(&nb), 0);
  fail_driver = "bad-1";
  crypto_alg bad;
  make_cipher(&bad, "bad", "bad-1", 0);
  // Registration still returns 0, but the record stays untested and neither its name nor its
  // driver name can be looked up.
  EXPECT_EQ(crypto_register_alg(&bad), 0);  // reported as done
  EXPECT_FALSE(bad.cra_flags & ALG_TESTED);
  EXPECT_EQ(PTR_ERR(crypto_alg_mod_lookup("bad", 0, 0)), -ENOENT);
  EXPECT_EQ(PTR_ERR(crypto_alloc_cipher("bad-1", 0, 0)), -ENOENT);
  EXPECT_EQ(larvals_in_registry(), 0u);

  // An instance whose test fails is unregistered again; its registration
  // still returns 0 and the lookup that wanted it gets -ENOENT.
  crypto_alg base;
  make_cipher(&base, "base", "base-1", 5);
  ASSERT_EQ(crypto_register_alg(&base), 0);
  fail_driver = "ecb(base-1)";
  // Building "ecb(base)" calls create once. The failed test then unregisters the instance again,
  // leaving the template's instance list and the base's list of users empty.
  EXPECT_EQ(PTR_ERR(crypto_alloc_cipher("ecb(base)", 0, 0)), -ENOENT);
  EXPECT_EQ(ecb_creates, 1);
  EXPECT_TRUE(hlist_empty(&ecb.instances));
  EXPECT_TRUE(list_empty(&base.cra_users));
  fail_driver = nullptr;

  // Unexpected result: logged, nothing changes.
  host::printk_clear();
  // A result for a driver name that no registration is waiting on only writes a log line.
  crypto_alg_tested("nobody", -5);
  bool logged = false;
  for (auto &r : host::printk_log())
    if (r.text.find("alg: Unexpected test result for nobody: -5") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);

  crypto_unregister_notifier(&nb);
  EXPECT_EQ(crypto_unregister_alg(&base), 0);
  EXPECT_EQ(crypto_unregister_alg(&bad), 0);
}

// A listener that cannot start a test (as the manager answers when it has
// no memory): the registration fails and leaves nothing behind.
int no_tester(notifier *, unsigned long msg, void *) { return msg == MSG_ALG_REGISTER ? NOTIFY_OK : NOTIFY_DONE; }

TEST_F(CryptoApi, RegistrationWithoutATestFails) {
  // The manager is stopped so that the failing listener answers alone. It is started again below,
  // so TearDown's cryptomgr_exit stays paired.
  cryptomgr_exit();  // the failing listener stands in for the manager
  notifier nb = {no_tester, nullptr, 10};
  ASSERT_EQ(crypto_register_notifier(&nb), 0);
  crypto_alg a;
  make_cipher(&a, "untested", "untested-1", 0);
  EXPECT_EQ(crypto_register_alg(&a), -ENOMEM);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_TRUE(list_empty(&crypto_alg_list));
  EXPECT_EQ(crypto_unregister_alg(&a), -ENOENT);
  crypto_unregister_notifier(&nb);
  ASSERT_EQ(cryptomgr_init(), 0);
  // With the manager alone the same record registers normally.
  ASSERT_EQ(crypto_register_alg(&a), 0);
  EXPECT_EQ(crypto_has_alg("untested", 0, 0), 1);
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

TEST_F(CryptoApi, TemplateInstancesAndSpawnTearDown) {
  crypto_alg gen;
  make_cipher(&gen, "aes", "aes-generic", 100);
  ASSERT_EQ(crypto_register_alg(&gen), 0);

  crypto_cipher *c = crypto_alloc_cipher("ecb(aes)", 0, 0);
  ASSERT_FALSE(IS_ERR(c));
  EXPECT_EQ(ecb_creates, 1);
  crypto_alg *inst_alg = c->base.__crt_alg;
  EXPECT_STREQ(inst_alg->cra_name, "ecb(aes)");
  EXPECT_STREQ(inst_alg->cra_driver_name, "ecb(aes-generic)");
  EXPECT_TRUE(inst_alg->cra_flags & ALG_INSTANCE);
  EXPECT_EQ(larvals_in_registry(), 0u);
  // A second allocation finds the registered instance.
  crypto_cipher *c2 = crypto_alloc_cipher("ecb(aes)", 0, 0);
  ASSERT_FALSE(IS_ERR(c2));
  EXPECT_EQ(c2->base.__crt_alg, inst_alg);
  EXPECT_EQ(ecb_creates, 1);
  // The key starts {1, 2, 3} with zeros after it. Through the instance the first byte is (9 ^ 1) +
  // 100 = 108, with 100 being the base aes-generic's priority.
  u8 key[16] = {1, 2, 3};
  u8 in[16] = {9, 8, 7}, out[16], back[16];
  ASSERT_EQ(crypto_cipher_setkey(c, key, 16), 0);
  crypto_cipher_encrypt_one(c, out, in);
  EXPECT_EQ(out[0], static_cast<u8>((9 ^ 1) + 100));
  crypto_cipher_decrypt_one(c, back, out);
  EXPECT_EQ(memcmp(back, in, 16), 0);
  crypto_free_cipher(c2);
  crypto_free_cipher(c);
  // With both transforms freed, the instance and its base each count only their registry
  // reference. So the instance's spawn does not hold a count on aes-generic.
  EXPECT_EQ(refs(inst_alg), 1);
  EXPECT_EQ(refs(&gen), 1);

  // A lower-priority "aes" leaves the instance in place.
  crypto_alg slow;
  make_cipher(&slow, "aes", "aes-slow", 50);
  // A priority of 50 is below aes-generic's 100, so the instance on aes-generic stays in place.
  ASSERT_EQ(crypto_register_alg(&slow), 0);
  EXPECT_FALSE(hlist_empty(&ecb.instances));

  // A better "aes" removes the instance built on aes-generic; the next
  // lookup builds it on the new one.
  crypto_alg fast;
  make_cipher(&fast, "aes", "aes-fast", 200);
  // Priority 200 beats the base of the existing instance, so the instance is torn down. The next
  // allocation runs create a second time and builds the instance on aes-fast.
  ASSERT_EQ(crypto_register_alg(&fast), 0);
  EXPECT_TRUE(hlist_empty(&ecb.instances));
  EXPECT_TRUE(list_empty(&gen.cra_users));
  c = crypto_alloc_cipher("ecb(aes)", 0, 0);
  ASSERT_FALSE(IS_ERR(c));
  EXPECT_EQ(ecb_creates, 2);
  EXPECT_STREQ(c->base.__crt_alg->cra_driver_name, "ecb(aes-fast)");
  crypto_free_cipher(c);

  // Unregistering the base removes its instances.
  EXPECT_EQ(crypto_unregister_alg(&fast), 0);
  EXPECT_TRUE(hlist_empty(&ecb.instances));
  EXPECT_EQ(crypto_unregister_alg(&slow), 0);
  EXPECT_EQ(crypto_unregister_alg(&gen), 0);
}

TEST_F(CryptoApi, MissingBaseOrTemplateGivesENOENTAndNoLarval) {
  // No base algorithm is registered in this test, so every one of these names fails: some at
  // parsing, the rest for lack of a base or template. Each must give -ENOENT and leave no larval.
  const char *names[] = {"ecb(nothing)", "none(aes)", "plain-missing", "hmac()", "(sha1)", "ecb(aes",
                         "ecb(aes)x", "ecb(a(b)"};
  for (const char *n : names) {
    EXPECT_EQ(PTR_ERR(crypto_alloc_cipher(n, 0, 0)), -ENOENT) << n;
    EXPECT_EQ(larvals_in_registry(), 0u) << n;
  }
  EXPECT_EQ(PTR_ERR(crypto_alloc_cipher(nullptr, 0, 0)), -ENOENT);
}

TEST_F(CryptoApi, ManagerNameParser) {
  struct {
    std::string name;
    std::vector<std::string> args;  // empty: the template is never asked
  } cases[] = {
      {"rec(sha256)", {"sha256"}},
      {"rec(ccm(aes))", {"ccm(aes)"}},
      {"rec(ccm(aes),16,010,0x10)", {"ccm(aes)", "#16", "#8", "0x10"}},
      {"rec(a,b-c,d_e)", {"a", "b-c", "d_e"}},
      {"rec(a)trailing", {"a"}},
      {"rec(a;b)", {}},
      {"rec(a,)", {}},
  };
  for (auto &c : cases) {
    seen_args = {"untouched"};
    // A leading 0 is read as octal (010 gives #8). "0x10" reaches the template as an algorithm
    // name, not as a number. Text after the closing parenthesis is ignored, while a ';' or an
    // empty argument stops the lookup before the template is asked.
    EXPECT_EQ(PTR_ERR(crypto_alg_mod_lookup(c.name.c_str(), 0, 0)), -ENOENT) << c.name;
    if (c.args.empty())
      EXPECT_EQ(seen_args, std::vector<std::string>{"untouched"}) << c.name;
    else
      EXPECT_EQ(seen_args, c.args) << c.name;
  }
  // Names hold at most 63 characters, so the 32-argument limit cannot be
  // reached through a lookup: 29 one-letter arguments is about the most.
  std::string many = "rec(a";
  // "rec(a" has 5 characters, the 28 further ",x" pairs add 56, and ")" adds 1, for 62 in all,
  // which is within the 63-character limit.
  for (int i = 1; i < 29; i++) many += std::string(",") + static_cast<char>('a' + i % 26);
  many += ")";
  ASSERT_LE(many.size(), 63u);
  seen_args.clear();
  crypto_alg_mod_lookup(many.c_str(), 0, 0);
  EXPECT_EQ(seen_args.size(), 29u);
  // tb[0] carried the type attribute besides the 29 arguments.
  EXPECT_EQ(seen_type_count, 1);
  // A name cut at 63 characters loses its closing parenthesis: refused.
  seen_args = {"untouched"};
  // The unclosed 61-character prefix plus ",abcdefghij)" is 73 characters. Cut at 63, it loses its
  // closing parenthesis, and the template is never asked.
  crypto_alg_mod_lookup((many.substr(0, many.size() - 1) + ",abcdefghij)").c_str(), 0, 0);
  EXPECT_EQ(seen_args, std::vector<std::string>{"untouched"});
  EXPECT_EQ(larvals_in_registry(), 0u);
}

TEST_F(CryptoApi, RegistrationBeforeTheManagerListens) {
  cryptomgr_exit();
  crypto_alg a;
  make_cipher(&a, "early", "early-1", 0);
  // With no listener, the record counts as tested as soon as it registers.
  ASSERT_EQ(crypto_register_alg(&a), 0);
  EXPECT_TRUE(a.cra_flags & ALG_TESTED);
  EXPECT_EQ(crypto_has_alg("early", 0, 0), 1);
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
  ASSERT_EQ(cryptomgr_init(), 0);
}

TEST_F(CryptoApi, RegisterAlgsUndoesOnError) {
  crypto_alg algs[3];
  make_cipher(&algs[0], "m0", "m0-1", 0);
  make_cipher(&algs[1], "m1", "m1-1", 0);
  make_cipher(&algs[2], "m2", "m2-1", 0);
  algs[2].cra_alignmask = 6;
  // The invalid third record makes the whole batch fail, and the two valid records registered
  // before it are removed again.
  EXPECT_EQ(crypto_register_algs(algs, 3), -EINVAL);
  EXPECT_TRUE(list_empty(&crypto_alg_list));
  algs[2].cra_alignmask = 7;
  EXPECT_EQ(crypto_register_algs(algs, 3), 0);
  EXPECT_EQ(crypto_unregister_algs(algs, 3), 0);
}

TEST(CryptoQueue, BacklogAndLimit) {
  crypto_queue q;
  crypto_init_queue(&q, 1);
  crypto_async_request r1{}, r2{}, r3{};
  r2.flags = 0;
  r3.flags = TFM_REQ_MAY_BACKLOG;
  // The queue holds 1 request. The second request without MAY_BACKLOG is refused with -EBUSY and
  // is not queued. The third, with MAY_BACKLOG, is queued past the limit, still answered with
  // -EBUSY, and marked as the backlog.
  EXPECT_EQ(crypto_enqueue_request(&q, &r1), -EINPROGRESS);
  EXPECT_EQ(crypto_enqueue_request(&q, &r2), -EBUSY);
  EXPECT_EQ(q.qlen, 1u);
  EXPECT_EQ(crypto_enqueue_request(&q, &r3), -EBUSY);
  EXPECT_EQ(q.qlen, 2u);
  EXPECT_EQ(q.backlog, &r3.list);
  crypto_tfm fake{};
  r3.tfm = &fake;
  EXPECT_EQ(crypto_tfm_in_queue(&q, &fake), 1);
  // Dequeuing r1 leaves r3 as the only entry, no longer counted as backlog, so the backlog marker
  // goes back to the list head.
  EXPECT_EQ(crypto_dequeue_request(&q), &r1);
  EXPECT_EQ(q.backlog, &q.list);
  EXPECT_EQ(crypto_dequeue_request(&q), &r3);
  EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
  EXPECT_EQ(crypto_tfm_in_queue(&q, &fake), 0);
}

TEST(CryptoHelpers, IncAndXor) {
  struct {
    std::vector<u8> in, out;
  } inc_cases[] = {
      {{0x00, 0x01, 0xff}, {0x00, 0x02, 0x00}},
      {{0xff, 0xff, 0xff}, {0x00, 0x00, 0x00}},
      {{0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x05}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xff, 0xff, 0xff, 0xff},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0}},
      {{0x12, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x13, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0}},
  };
  for (auto &c : inc_cases) {
    std::vector<u8> b = c.in;
    // The buffer is a big-endian counter: the last byte is incremented and the carry moves toward
    // the front, so 07 ff ff ff ff becomes 08 00 00 00 00. An all-0xff buffer wraps to all zero.
    crypto_inc(b.data(), static_cast<unsigned>(b.size()));
    EXPECT_EQ(b, c.out);
  }
  u8 d[7] = {1, 2, 3, 4, 5, 6, 7}, s[7] = {0xff, 0, 0xf0, 1, 2, 3, 4};
  crypto_xor(d, s, 7);
  // Each byte is XORed in place, for example 1 ^ 0xff = 0xfe and 3 ^ 0xf0 = 0xf3.
  const u8 want[7] = {0xfe, 2, 0xf3, 5, 7, 5, 3};
  EXPECT_EQ(memcmp(d, want, 7), 0);
}

TEST(CryptoHelpers, MemneqNeverEarly) {
  u8 a[16], b[16];
  for (int i = 0; i < 16; i++) a[i] = b[i] = static_cast<u8>(i * 13);
  EXPECT_EQ(__crypto_memneq(a, b, 16), 0u);
  b[15] ^= 0x5a;
  // The result is the OR of every byte difference, so it holds 0x5a from the last byte. With b[0]
  // also changed it holds 0x81 | 0x5a, which shows the comparison does not stop at the first
  // difference.
  EXPECT_EQ(__crypto_memneq(a, b, 16), 0x5au);
  EXPECT_EQ(__crypto_memneq(a, b, 15), 0u);
  EXPECT_EQ(__crypto_memneq(a, b, 0), 0u);
  b[0] ^= 0x81;
  EXPECT_EQ(__crypto_memneq(a, b, 16), 0x81u | 0x5au);
  // crypto_memneq reduces the difference to 1, and b[0] differs within the first 7 bytes.
  EXPECT_EQ(crypto_memneq(a, b, 7), 1);
}

TEST_F(CryptoApi, CipherKeyLengthAndAlignment) {
  crypto_alg a;
  make_cipher(&a, "aligned", "aligned-1", 0);
  a.cra_alignmask = 3;
  ASSERT_EQ(crypto_register_alg(&a), 0);
  crypto_cipher *c = crypto_alloc_cipher("aligned", 0, 0);
  ASSERT_FALSE(IS_ERR(c));
  u8 *key = static_cast<u8 *>(kmalloc(40, GFP_KERNEL));
  for (int i = 0; i < 40; i++) key[i] = static_cast<u8>(i + 1);
  // Lengths outside 16 to 32 are refused and set TFM_RES_BAD_KEY_LEN. A later successful setkey
  // clears the flag again.
  EXPECT_EQ(crypto_cipher_setkey(c, key, 15), -EINVAL);
  EXPECT_TRUE(crypto_cipher_get_flags(c) & TFM_RES_BAD_KEY_LEN);
  EXPECT_EQ(crypto_cipher_setkey(c, key, 33), -EINVAL);
  EXPECT_EQ(crypto_cipher_setkey(c, key + 1, 16), 0);  // odd address: aligned copy
  EXPECT_FALSE(crypto_cipher_get_flags(c) & TFM_RES_BAD_KEY_LEN);
  // Unaligned source and destination go through an aligned block.
  u8 *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
  for (int i = 0; i < 64; i++) buf[i] = static_cast<u8>(i);
  u8 ref[16];
  memcpy(ref, buf + 1, 16);
  // Source and destination are both off the 4-byte alignment (mask 3), and toy_encrypt checks the
  // destination. The key starts at key + 1, so key byte 0 is 2, which gives (1 ^ 2) + 0 = 3 at
  // priority 0.
  crypto_cipher_encrypt_one(c, buf + 33, buf + 1);
  EXPECT_EQ(buf[33], static_cast<u8>((1 ^ 2) + 0));
  // Decryption in place over the unaligned block restores the original 16 bytes.
  crypto_cipher_decrypt_one(c, buf + 33, buf + 33);
  EXPECT_EQ(memcmp(buf + 33, ref, 16), 0);
  kfree(buf);
  kfree(key);
  crypto_free_cipher(c);
  EXPECT_EQ(refs(&a), 1);
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

int toy_compress(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen) {
  // Inverts each byte and is used for both directions. If the output capacity in *dlen is smaller
  // than the input, it returns -EINVAL; on success *dlen is set to the input length.
  if (*dlen < slen) return -EINVAL;
  for (unsigned i = 0; i < slen; i++) dst[i] = static_cast<u8>(~src[i]);
  *dlen = slen;
  return 0;
}

TEST_F(CryptoApi, CompressorAndProcText) {
  crypto_alg comp{};
  strcpy(comp.cra_name, "toyz");
  comp.cra_flags = ALG_TYPE_COMPRESS;
  comp.cra_priority = 0;
  comp.cra_u.compress = {toy_compress, toy_compress};
  ASSERT_EQ(crypto_register_alg(&comp), 0);
  crypto_alg ciph;
  make_cipher(&ciph, "aes", "aes-generic", 100);
  ASSERT_EQ(crypto_register_alg(&ciph), 0);

  crypto_comp *z = crypto_alloc_comp("toyz", 0, 0);
  ASSERT_FALSE(IS_ERR(z));
  u8 src[3] = {1, 2, 3}, dst[3];
  unsigned dlen = 3;
  EXPECT_EQ(crypto_comp_compress(z, src, 3, dst, &dlen), 0);
  EXPECT_EQ(dst[2], 0xfc);
  dlen = 2;
  EXPECT_EQ(crypto_comp_decompress(z, src, 3, dst, &dlen), -EINVAL);
  dlen = 0;
  EXPECT_EQ(crypto_comp_compress(z, src, 0, dst, &dlen), 0);  // empty input

  char buf[2048];
  seq_file m{};
  m.buf = buf;
  m.size = sizeof(buf);
  loff_t pos = 0;
  // Two records are registered. The newer cipher is printed before the compressor, which got
  // "toyz-generic" as its driver name and counts 2 references while z holds it. Only the cipher
  // record has block and key sizes.
  EXPECT_EQ(crypto_proc_read(&m, &pos), 2);
  std::string text(buf, m.count);
  EXPECT_EQ(text,
            "name         : aes\n"
            "driver       : aes-generic\n"
            "module       : kernel\n"
            "priority     : 100\n"
            "refcnt       : 1\n"
            "selftest     : passed\n"
            "internal     : no\n"
            "type         : cipher\n"
            "blocksize    : 16\n"
            "min keysize  : 16\n"
            "max keysize  : 32\n"
            "\n"
            "name         : toyz\n"
            "driver       : toyz-generic\n"
            "module       : kernel\n"
            "priority     : 0\n"
            "refcnt       : 2\n"
            "selftest     : passed\n"
            "internal     : no\n"
            "type         : compression\n"
            "\n");
  crypto_free_comp(z);

  crypto_unregister_alg(&ciph);
  crypto_unregister_alg(&comp);
}

TEST(CryptoScatterwalk, FfwdAndMapAndCopy) {
  u8 *mem = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
  for (int i = 0; i < 64; i++) mem[i] = static_cast<u8>(i);
  scatterlist sg[3];
  sg_init_table(sg, 3);
  sg_set_buf(&sg[0], mem, 16);
  sg_set_buf(&sg[1], mem + 20, 10);
  sg_set_buf(&sg[2], mem + 40, 8);

  scatterlist spare[2];
  // The entries cover mem[0..16), mem[20..30) and mem[40..48). Skipping 10 bytes lands inside the
  // first entry, so the spare copy starts at mem + 10 with length 6 and is chained to sg[1].
  scatterlist *f = scatterwalk_ffwd(spare, sg, 10);
  EXPECT_EQ(f, spare);
  EXPECT_EQ(f->length, 6u);
  EXPECT_EQ(sg_virt(f), mem + 10);
  EXPECT_EQ(sg_next(f), &sg[1]);
  EXPECT_EQ(scatterwalk_ffwd(spare, sg, 16), &sg[1]);  // on a boundary
  // Skipping 30 bytes passes 16 + 10 = 26, so the result is 4 bytes into the last entry, with 4
  // bytes left and no next entry.
  f = scatterwalk_ffwd(spare, sg, 30);
  EXPECT_EQ(f->length, 4u);
  EXPECT_EQ(sg_next(f), nullptr);

  u8 out[20];
  memset(out, 0xee, sizeof(out));
  scatterwalk_map_and_copy(out, sg, 0, 0, 0);  // nothing
  EXPECT_EQ(out[0], 0xee);
  // Reading 14 bytes from offset 14 takes 2 bytes from the first entry, all 10 from the second and
  // 2 from the third.
  scatterwalk_map_and_copy(out, sg, 14, 14, 0);
  const u8 want[14] = {14, 15, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 40, 41};
  EXPECT_EQ(memcmp(out, want, 14), 0);
  scatterwalk_map_and_copy(out, sg, 16, 2, 0);  // start = first entry's length
  EXPECT_EQ(out[0], 20);
  u8 in[5] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4};
  // The last argument 1 writes into the list instead of reading from it. Offset 24 is byte 8 of
  // the second entry, so mem[28] and mem[29] are written, then mem[40] to mem[42], and mem[43] is
  // left unchanged.
  scatterwalk_map_and_copy(in, sg, 24, 5, 1);
  EXPECT_EQ(mem[28], 0xa0);
  EXPECT_EQ(mem[29], 0xa1);
  EXPECT_EQ(mem[40], 0xa2);
  EXPECT_EQ(mem[42], 0xa4);
  EXPECT_EQ(mem[43], 43);
  kfree(mem);
}

}  // namespace
