// Kobjects and ksets on the real sysfs tree: the release rules, parent
// references, duplicate names, names and paths, rename and move with their
// events, kset membership and lookup, and the namespace-type registry.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
#include "fs/sysfs/sysfs_fixture.h"

#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/kobject_uevent_placeholder.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// Objects of this type go through test_obj_release and kobj_sysfs_ops; the null third member means
// no default attributes, as a comparison with with_attrs further down shows.
const ktype counted_ktype = {test_obj_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

// One recorded uevent, kept so that a test can check the action, the first environment string and
// the reference count at the moment of sending.
struct event {
  kobject *kobj;
  kobject_action action;
  // Only envp[0] is kept; for move events it carries DEVPATH_OLD, as RenameAndMove checks.
  std::string env;
  int count_at_send;
};
// Global because the uevent hook is a plain function pointer with no context; SetUp clears it, and
// tests clear it again before the phase they inspect.
std::vector<event> events;

// Records every event and keeps the sent bits as the uevent layer does.
int record_event(kobject *kobj, kobject_action action, char *envp[]) {
  // envp may be null or empty, giving an empty string; count_at_send is read here, so a send from
  // the release path records 0.
  events.push_back({kobj, action, envp && envp[0] ? envp[0] : "",
                    static_cast<int>(kref_read(&kobj->kref))});
  // The test of the last put relies on these flags: the KOBJ_ADD it sends marks the object, and
  // its final put then records exactly one KOBJ_REMOVE.
  if (action == KOBJ_ADD) kobj->state_add_uevent_sent = 1;
  if (action == KOBJ_REMOVE) kobj->state_remove_uevent_sent = 1;
  return 0;
}

// Each test gets a fresh sysfs_env, an empty event list and the hook pointed back at record_event,
// so a test that replaces the hook affects only itself.
class KobjectTest : public ::testing::Test {
 protected:
  sysfs_env env;
  void SetUp() override {
    events.clear();
    kobject_uevent_placeholders.uevent_env = record_event;
  }
  // Returns an initialised but unadded object holding one reference; it is never deleted here, and
  // its final kobject_put is expected to bump *released.
  test_obj *make(int *released) {
    auto *o = new test_obj;
    o->released = released;
    kobject_init(&o->kobj, &counted_ktype);
    return o;
  }
};

TEST_F(KobjectTest, LastPutReleasesOnceAndAParentLivesWhileAChildHoldsIt) {
  int parent_released = 0, child_released = 0;
  test_obj *p = make(&parent_released);
  test_obj *c = make(&child_released);
  ASSERT_EQ(kobject_add(&p->kobj, nullptr, "parent"), 0);
  ASSERT_EQ(kobject_add(&c->kobj, &p->kobj, "child-%d", 7), 0);
  // Two references: the owner's from kobject_init and the one the child took in kobject_add.
  EXPECT_EQ(kref_read(&p->kobj.kref), 2u) << "the child holds its parent";
  EXPECT_EQ(sysfs_env::path(c->kobj.sd), "/parent/child-7");

  // A get/put pair returns the child's count to 1, so nothing is released yet.
  kobject_get(&c->kobj);
  kobject_put(&c->kobj);
  EXPECT_EQ(child_released, 0);

  kobject_put(&p->kobj);  // the owner's reference: the child still holds it
  EXPECT_EQ(parent_released, 0);
  // The parent's directory stays in sysfs as long as it is not released.
  EXPECT_NE(sysfs_env::at("parent"), nullptr);

  kobject_put(&c->kobj);  // child goes: out of sysfs, then the parent
  EXPECT_EQ(child_released, 1);
  // The parent's release follows only from the child's release dropping the last parent reference.
  EXPECT_EQ(parent_released, 1);
  EXPECT_EQ(sysfs_env::at("parent"), nullptr);
}

TEST_F(KobjectTest, DuplicateNameFailsWithEexistAndLeavesKsetAndParent) {
  kset *ks = kset_create_and_add("devices", nullptr, nullptr);
  ASSERT_NE(ks, nullptr);
  int r1 = 0, r2 = 0;
  test_obj *a = make(&r1);
  test_obj *b = make(&r2);
  // With a kset and a null parent, kobject_add places the object under the kset's directory.
  a->kobj.kset = ks;
  b->kobj.kset = ks;
  ASSERT_EQ(kobject_add(&a->kobj, nullptr, "platform"), 0);
  EXPECT_EQ(a->kobj.parent, &ks->kobj) << "a kset member without parent goes below the kset";
  // Snapshot after a's add, so the failed add of b can be shown to give back every reference it
  // took.
  unsigned kset_refs = kref_read(&ks->kobj.kref);

  // Cleared so that only the failed add's messages are searched.
  host::printk_clear();
  EXPECT_EQ(kobject_add(&b->kobj, nullptr, "platform"), -EEXIST);
  std::string log = host::printk_raw();
  EXPECT_NE(log.find("sysfs: cannot create duplicate filename '/devices/platform'"), std::string::npos) << log;
  EXPECT_NE(log.find("kobject_add_internal failed for platform with -EEXIST, don't try to register things with "
                     "the same name in the same directory."),
            std::string::npos)
      << log;
  // Two warnings are expected, the first from the sysfs directory code and the second from the
  // kobject code.
  auto w = host::take_warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].file, std::string("fs/sysfs/dir"));
  EXPECT_EQ(w[1].file, std::string("lib/kobject"));
  EXPECT_EQ(w[1].line, 237);

  // The failed add unwinds: parent cleared and kset entry removed.
  EXPECT_EQ(b->kobj.parent, nullptr);
  EXPECT_TRUE(list_empty(&b->kobj.entry)) << "out of the kset";
  EXPECT_EQ(kref_read(&ks->kobj.kref), kset_refs) << "kset and parent references given back";

  // kset_find_obj hands back a reference, hence the put right after.
  kobject *found = kset_find_obj(ks, "platform");
  EXPECT_EQ(found, &a->kobj);
  kobject_put(found);

  // b never got added but still holds its initial reference, so this put releases it; r1 + r2 then
  // counts both releases.
  kobject_put(&b->kobj);
  kobject_put(&a->kobj);
  EXPECT_EQ(r1 + r2, 2);
  kset_unregister(ks);
}

TEST_F(KobjectTest, NamesAndPaths) {
  // A formatted name with slashes gets exclamation marks instead.
  kobject *k = kobject_create();
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(kobject_set_name(k, "%s/%s", "a", "b"), 0);
  EXPECT_STREQ(k->name, "a!b");

  // A constant name without a slash is the constant itself.
  static const char constant_name[] = "constant";
  // Registering the array as kernel read-only data is what lets kobject_set_name keep the pointer
  // itself, which the pointer comparison below checks.
  host::set_kernel_rodata(constant_name, sizeof(constant_name));
  ASSERT_EQ(kobject_set_name(k, constant_name), 0);
  EXPECT_EQ(k->name, constant_name);
  // An existing name and no format: kept.
  EXPECT_EQ(kobject_set_name(k, nullptr), 0);
  EXPECT_EQ(k->name, constant_name);

  // Paths: the chain from the top object down.
  kobject a{}, b{}, c{};
  a.name = "x";
  char *p = kobject_get_path(&a, GFP_KERNEL);
  EXPECT_STREQ(p, "/x");
  kfree(p);
  b.name = "bus";
  b.parent = &a;
  c.name = "dev";
  c.parent = &b;
  p = kobject_get_path(&c, GFP_KERNEL);
  EXPECT_STREQ(p, "/x/bus/dev");
  kfree(p);
  // One unnamed object anywhere on the chain makes the whole path fail.
  b.name = nullptr;
  EXPECT_EQ(kobject_get_path(&c, GFP_KERNEL), nullptr) << "an unnamed object on the chain";
  // Only k came from kobject_create; the stack objects are never put.
  kobject_put(k);
}

TEST_F(KobjectTest, EmptyNameAndUninitialisedObjectAreRefused) {
  kobject *k = kobject_create();
  // "%s" with "" yields an empty name, refused with one warning.
  EXPECT_EQ(kobject_add(k, nullptr, "%s", ""), -EINVAL);
  auto w = host::take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].line, 209);
  kobject_put(k);

  // A zeroed object that never went through kobject_init is refused with a printk message.
  kobject raw{};
  host::printk_clear();
  EXPECT_EQ(kobject_add(&raw, nullptr, "raw"), -EINVAL);
  EXPECT_NE(host::printk_raw().find("tried to add an uninitialized object"), std::string::npos);
}

TEST_F(KobjectTest, LastPutSendsOneRemoveWhileTheCountIsZeroAndKsetFindSkipsIt) {
  kset *ks = kset_create_and_add("bus", nullptr, nullptr);
  int released = 0;
  test_obj *o = make(&released);
  o->kobj.kset = ks;
  ASSERT_EQ(kobject_add(&o->kobj, nullptr, "member"), 0);
  // Sends KOBJ_ADD so the add-sent flag is set before the last put.
  kobject_uevent(&o->kobj, KOBJ_ADD);

  // The remove event is sent from the release path, when nobody holds the
  // object any more: a lookup in the kset at that moment must not revive it.
  kobject *found_while_dying = reinterpret_cast<kobject *>(1);
  // The lambda captures nothing so it converts to the hook's function pointer; that is why it uses
  // the global events and forwards to record_event.
  kobject_uevent_placeholders.uevent_env = [](kobject *kobj, kobject_action action, char *envp[]) {
    if (action == KOBJ_REMOVE && kobj->kset) {
      kset *k = kobj->kset;
      // At this point the count is zero, so a lookup by name must not find and revive the dying
      // member.
      kobject *f = kset_find_obj(k, "member");
      EXPECT_EQ(f, nullptr);
    }
    return record_event(kobj, action, envp);
  };
  (void)found_while_dying;
  events.clear();
  kobject_put(&o->kobj);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, KOBJ_REMOVE);
  EXPECT_EQ(events[0].count_at_send, 0);
  EXPECT_EQ(released, 1);
  kset_unregister(ks);
}

TEST_F(KobjectTest, RenameAndMove) {
  int released = 0;
  // All four objects share one counter, so the final check expects 4.
  test_obj *top = make(&released);
  test_obj *other = make(&released);
  test_obj *o = make(&released);

  // Without a parent: -EINVAL and the count unchanged.
  ASSERT_EQ(kobject_add(&top->kobj, nullptr, "top"), 0);
  unsigned before = kref_read(&top->kobj.kref);
  EXPECT_EQ(kobject_rename(&top->kobj, "renamed"), -EINVAL);
  EXPECT_EQ(kref_read(&top->kobj.kref), before);

  ASSERT_EQ(kobject_add(&other->kobj, nullptr, "other"), 0);
  ASSERT_EQ(kobject_add(&o->kobj, &top->kobj, "old"), 0);
  events.clear();
  ASSERT_EQ(kobject_rename(&o->kobj, "new"), 0);
  EXPECT_STREQ(o->kobj.name, "new");
  EXPECT_EQ(sysfs_env::path(o->kobj.sd), "/top/new");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, KOBJ_MOVE);
  // The move event carries the path before the rename.
  EXPECT_EQ(events[0].env, "DEVPATH_OLD=/top/old");

  // A sysfs refusal keeps the name.
  test_obj *sib = make(&released);
  ASSERT_EQ(kobject_add(&sib->kobj, &top->kobj, "sib"), 0);
  EXPECT_EQ(kobject_rename(&o->kobj, "sib"), -EEXIST);
  EXPECT_STREQ(o->kobj.name, "new");

  events.clear();
  // Moving drops the reference on the old parent and takes one on the new one.
  ASSERT_EQ(kobject_move(&o->kobj, &other->kobj), 0);
  EXPECT_EQ(o->kobj.parent, &other->kobj);
  EXPECT_EQ(sysfs_env::path(o->kobj.sd), "/other/new");
  EXPECT_EQ(kref_read(&top->kobj.kref), 2u) << "the old parent's reference dropped (owner + sib)";
  ASSERT_EQ(events.size(), 1u);
  // The old path already has the new name, since the rename succeeded.
  EXPECT_EQ(events[0].env, "DEVPATH_OLD=/top/new");

  kobject_put(&sib->kobj);
  // Children are put before their parents, so each parent's last reference goes with its last
  // child.
  kobject_put(&o->kobj);
  kobject_put(&other->kobj);
  kobject_put(&top->kobj);
  EXPECT_EQ(released, 4);
}

// Writes "42\n" into buf and returns its length, 3.
ssize_t show_value(kobject *, kobj_attr *, char *buf) { return static_cast<ssize_t>(std::strlen(std::strcpy(buf, "42\n"))); }

TEST_F(KobjectTest, DefaultAttributesComeWithTheDirectory) {
  // Static because the ktype keeps pointers to these attributes; value has only a show callback,
  // other has none.
  static kobj_attr value = {{"value", 0444}, show_value, nullptr};
  static kobj_attr other = {{"other", 0644}, nullptr, nullptr};
  static attribute *attrs[] = {&value.attr, &other.attr, nullptr};
  static const ktype with_attrs = {test_obj_release, &kobj_sysfs_ops, attrs, nullptr, nullptr};
  int released = 0;
  auto *o = new test_obj;
  o->released = &released;
  ASSERT_EQ(kobject_init_and_add(&o->kobj, &with_attrs, nullptr, "obj"), 0);
  // The two default attributes are the directory's only children.
  EXPECT_EQ(sysfs_env::children(o->kobj.sd).size(), 2u);
  EXPECT_NE(sysfs_env::at("obj/value"), nullptr);
  char buf[16];
  EXPECT_EQ(kobj_attr_store(&o->kobj, &value.attr, "x", 1), -EIO) << "no store callback";
  // The show path returns the 3 bytes show_value wrote.
  EXPECT_EQ(kobj_attr_show(&o->kobj, &value.attr, buf), 3);
  kobject_put(&o->kobj);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(sysfs_env::at("obj"), nullptr);
}

// An allocation failing anywhere in adding an object with a kset, a
// default attribute and a group leaves nothing behind (the port's
// accounting checks the memory; the tree is checked here).
TEST_F(KobjectTest, AllocationFailuresUnwindCompletely) {
  static kobj_attr value = {{"value", 0444}, show_value, nullptr};
  static attribute *attrs[] = {&value.attr, nullptr};
  static const ktype with_attrs = {test_obj_release, &kobj_sysfs_ops, attrs, nullptr, nullptr};
  static const attribute_group grp = {"grp", nullptr, nullptr, attrs, nullptr};
  int succeeded = 0;
  // Each round fails one allocation at a later position; 40 rounds reach past the last allocation,
  // so some rounds must succeed.
  for (unsigned long n = 0; n < 40; n++) {
    SCOPED_TRACE(n);
    host::fail_allocations(n, 1);
    kset *ks = kset_create_and_add("ks", nullptr, nullptr);
    int released = 0;
    // If creating the kset itself fails, nothing else is tried and only the empty tree is checked.
    if (ks) {
      auto *o = new test_obj;
      o->released = &released;
      o->kobj.kset = ks;
      int err = kobject_init_and_add(&o->kobj, &with_attrs, nullptr, "obj%d", 1);
      if (!err) err = sysfs_create_group(&o->kobj, &grp);
      if (!err) {
        succeeded++;
        EXPECT_NE(sysfs_env::at("ks/obj1/grp/value"), nullptr);
      } else {
        EXPECT_EQ(err, -ENOMEM);
      }
      // Put on both paths: the object must be released whether or not the add and group succeeded.
      kobject_put(&o->kobj);
      EXPECT_EQ(released, 1);
      kset_unregister(ks);
    }
    host::stop_failing_allocations();
    // Warnings from the failure paths are discarded so they do not leak into the next round.
    host::take_warnings();
    EXPECT_TRUE(sysfs_env::children(sysfs_root_kn).empty());
  }
  EXPECT_GT(succeeded, 0);
}

TEST_F(KobjectTest, NamespaceTypeRegistry) {
  // Type NONE is refused at registration.
  static const kobj_ns_type_operations none_ops = {KOBJ_NS_TYPE_NONE, nullptr, nullptr, nullptr, nullptr, nullptr};
  // Its may-mount hook returns false and its initial-namespace hook returns "init"; the grab hook
  // is null.
  static const kobj_ns_type_operations net_ops = {
      KOBJ_NS_TYPE_NET, [] { return false; }, nullptr, nullptr, [] { return static_cast<const void *>("init"); },
      nullptr};
  EXPECT_EQ(kobj_ns_type_register(&none_ops), -EINVAL);
  EXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
  EXPECT_TRUE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET)) << "unregistered: allowed";
  EXPECT_EQ(kobj_ns_type_register(&net_ops), 0);
  // A second registration of the same type is refused with -EBUSY.
  EXPECT_EQ(kobj_ns_type_register(&net_ops), -EBUSY);
  EXPECT_TRUE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
  EXPECT_FALSE(kobj_ns_type_registered(KOBJ_NS_TYPE_NONE));
  EXPECT_FALSE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
  EXPECT_STREQ(static_cast<const char *>(kobj_ns_initial(KOBJ_NS_TYPE_NET)), "init");
  EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), nullptr) << "no such operation";
  EXPECT_EQ(kobj_ns_initial(KOBJ_NS_TYPE_NONE), nullptr);
}

}  // namespace
