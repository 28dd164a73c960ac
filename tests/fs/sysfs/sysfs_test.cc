// sysfs attribute files read and written through files opened on their
// kernfs nodes (show into a zeroed page, store limits, prealloc and binary
// attributes, the open permission check, poll after a notification), and
// groups, links and removal from inside a store.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "fs/sysfs/sysfs_fixture.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kobject.h>
#include <varnu/poll.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// Fixed user address that the read and write helpers copy through. SetUp maps four pages here, so
// the 8192-byte read and the 5000-byte write both fit.
constexpr u32 UBUF = 0x10000;  // user buffer, 4 pages

// What the test kobject's show and store see.
struct calls {
  int shows = 0;
  // Stays true only while every one of the 4096 bytes handed to show was zero on each call since
  // SetUp reset c.
  bool page_was_zero = true;
  std::string value = "hello\n";
  bool fixed_ret = false;  // else the length of value
  // Returned only when fixed_ret is set. This lets a test return an error, or a count larger than
  // the bytes copied, such as 6000.
  ssize_t show_ret = 0;
  // Bytes received by each call that reached a write handler, one entry per call. count_write
  // pushes the marker "w" into this same list.
  std::vector<std::string> stores;
  // When set, t_store removes its own attribute from inside the call. It records
  // sysfs_remove_file_self's result in self_result.
  bool store_removes_self = false;
  bool self_result = false;
} c;

// Scans the whole page before writing, so page_was_zero catches any stale byte. It then copies
// value with no terminator and returns its length, unless fixed_ret substitutes show_ret.
ssize_t t_show(kobject *, attribute *, char *buf) {
  c.shows++;
  for (int i = 0; i < 4096; i++)
    if (buf[i]) c.page_was_zero = false;
  std::memcpy(buf, c.value.data(), c.value.size());
  return c.fixed_ret ? c.show_ret : static_cast<ssize_t>(c.value.size());
}
// Keeps the bytes and checks that the byte just past them is a terminator. Returning count reports
// the whole write as consumed.
ssize_t t_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  c.stores.emplace_back(buf, count);
  EXPECT_EQ(buf[count], '\0') << "the buffer ends with a terminator";
  if (c.store_removes_self) c.self_result = sysfs_remove_file_self(kobj, attr);
  return static_cast<ssize_t>(count);
}

// Both tables share t_show. ro_ops has no store, which is what makes the show-only test refuse
// writers.
const sysfs_ops rw_ops = {t_show, t_store};
const sysfs_ops ro_ops = {t_show, nullptr};
// Both types free their test_obj through test_obj_release, which bumps the fixture's released
// counter.
const ktype rw_type = {test_obj_release, &rw_ops, nullptr, nullptr, nullptr};
const ktype ro_type = {test_obj_release, &ro_ops, nullptr, nullptr, nullptr};

class SysfsTest : public ::testing::Test {
 protected:
  // Declared first, so kernfs and sysfs exist before the user space is mapped. It is also
  // destroyed after the other members.
  sysfs_env env;
  host::user_space us;
  // Built in SetUp only after UBUF is mapped, and held for the whole test.
  std::unique_ptr<host::user_thread_scope> scope;
  int released = 0;
  // Set to the first kobject that make creates. TearDown puts only this one, so the test itself
  // puts every other object, as with b and target.
  test_obj *obj = nullptr;

  void SetUp() override {
    // c is a global read by the callbacks, so each test starts from fresh defaults: "hello\n", no
    // stores, no self-removal.
    c = calls();
    us.map(UBUF, 4 * 4096);
    scope = std::make_unique<host::user_thread_scope>(us);
  }
  void TearDown() override {
    if (obj) kobject_put(&obj->kobj);
  }
  // A failed add is only reported through EXPECT. The kobject is still returned and may become
  // obj.
  kobject *make(const ktype *type, const char *name = "obj", kobject *parent = nullptr) {
    auto *o = new test_obj;
    o->released = &released;
    EXPECT_EQ(kobject_init_and_add(&o->kobj, type, parent, "%s", name), 0);
    if (!obj) obj = o;
    return &o->kobj;
  }
  // Reads through kernfs into UBUF, then copies back exactly r bytes. A negative result comes back
  // as the text "error " followed by the number, so tests compare errors as strings.
  std::string read(open_file &of, size_t n, loff_t *pos) {
    ssize_t r = kernfs_fop_read(&of.f, reinterpret_cast<char *>(UBUF), n, pos);
    if (r < 0) return "error " + std::to_string(r);
    std::string s(static_cast<size_t>(r), '\0');
    us.peek(UBUF, s.data(), s.size());
    return s;
  }
  // Copies data to UBUF first, because kernfs reads the bytes from user memory. The raw return
  // value is passed back unchanged.
  ssize_t write(open_file &of, const std::string &data, loff_t *pos) {
    us.poke(UBUF, data.data(), data.size());
    return kernfs_fop_write(&of.f, reinterpret_cast<const char *>(UBUF), data.size(), pos);
  }
};

TEST_F(SysfsTest, ShowFillsAZeroedPageAndReadsReturnSlices) {
  kobject *k = make(&rw_type);
  static attribute value = {"value", 0644};
  ASSERT_EQ(sysfs_create_file(k, &value), 0);
  kernfs_node *kn = sysfs_env::at("obj/value");
  ASSERT_NE(kn, nullptr);
  // Text attributes report one page as their size, whatever show will produce.
  EXPECT_EQ(kn->attr.size, 4096) << "every text attribute reports one page";
  EXPECT_EQ(kn->attr.ops, &sysfs_file_kfops_rw);

  open_file of(kn, FMODE_READ);
  ASSERT_EQ(of.err, 0);
  loff_t pos = 0;
  // A read at position 0 gets the whole show. The read below at position 2 returns the same text
  // from offset 2, which is "llo\n".
  EXPECT_EQ(read(of, 100, &pos), "hello\n");
  EXPECT_TRUE(c.page_was_zero);
  pos = 2;
  EXPECT_EQ(read(of, 100, &pos), "llo\n");

  // A show that fills the whole page is reported and cut to 4095 bytes.
  c.value = std::string(4096, 'x');
  host::printk_clear();
  pos = 0;
  // A show of 4096 bytes of 'x' fills the page. The read returns 4095 bytes, and printk holds a
  // warning naming fill_read_buffer.
  std::string got = read(of, 8192, &pos);
  EXPECT_EQ(got.size(), 4095u);
  EXPECT_NE(host::printk_raw().find("fill_read_buffer: "), std::string::npos);
  EXPECT_NE(host::printk_raw().find("returned bad count"), std::string::npos);

  // A failing show is the read's error.
  c.value = "x";
  c.fixed_ret = true;
  c.show_ret = -EIO;
  pos = 0;
  EXPECT_EQ(read(of, 10, &pos), "error -5");
}

TEST_F(SysfsTest, StoreGetsAtMostOnePageWithATerminator) {
  kobject *k = make(&rw_type);
  static attribute value = {"value", 0644};
  ASSERT_EQ(sysfs_create_file(k, &value), 0);
  open_file of(sysfs_env::at("obj/value"), FMODE_WRITE);
  ASSERT_EQ(of.err, 0);
  loff_t pos = 0;
  // A 5000-byte write is cut to one page. Store sees 4096 bytes plus a terminator, and pos
  // advances by 4096.
  EXPECT_EQ(write(of, std::string(5000, 'a'), &pos), 4096);
  ASSERT_EQ(c.stores.size(), 1u);
  EXPECT_EQ(c.stores[0].size(), 4096u);
  EXPECT_EQ(pos, 4096);
  EXPECT_EQ(write(of, "", &pos), 0) << "an empty write never reaches store";
  EXPECT_EQ(c.stores.size(), 1u);
}

// An owner's table with an atomic write length: a longer write is refused.
ssize_t count_write(kernfs_open_file *, char *, size_t n, loff_t) {
  // Pushes a marker rather than the data, because the test only counts calls.
  c.stores.emplace_back("w");
  return static_cast<ssize_t>(n);
}
ssize_t failing_write(kernfs_open_file *, char *, size_t, loff_t) { return -EIO; }

TEST_F(SysfsTest, AtomicWriteLengthAndFailedWritesKeepThePosition) {
  // With atomic_write_len 4096, a 5000-byte write fails whole with -E2BIG before write runs, while
  // exactly 4096 bytes pass.
  static const kernfs_file_ops atomic_ops = {.atomic_write_len = 4096, .write = count_write};
  static const kernfs_file_ops fail_ops = {.write = failing_write};
  kobject *k = make(&rw_type);
  // Files are made straight on the kobject's kernfs directory with raw kernfs ops, bypassing
  // sysfs_ops.
  kernfs_node *a = __kernfs_create_file(k->sd, "atomic", 0200, 0, &atomic_ops, nullptr, nullptr);
  kernfs_node *f = __kernfs_create_file(k->sd, "fail", 0200, 0, &fail_ops, nullptr, nullptr);
  {
    open_file of(a, FMODE_WRITE);
    ASSERT_EQ(of.err, 0);
    loff_t pos = 0;
    EXPECT_EQ(write(of, std::string(5000, 'a'), &pos), -E2BIG);
    EXPECT_TRUE(c.stores.empty());
    EXPECT_EQ(write(of, std::string(4096, 'a'), &pos), 4096);
  }
  open_file of(f, FMODE_WRITE);
  // The starting position is arbitrary. A failing write must leave it untouched.
  loff_t pos = 7;
  EXPECT_EQ(write(of, "x", &pos), -EIO);
  EXPECT_EQ(pos, 7);
}

TEST_F(SysfsTest, ShowOnlyTypeRefusesWritersWhateverTheMode) {
  kobject *k = make(&ro_type);
  static attribute value = {"value", 0644};
  ASSERT_EQ(sysfs_create_file(k, &value), 0);
  kernfs_node *kn = sysfs_env::at("obj/value");
  EXPECT_EQ(kn->mode & 0777, 0644);
  EXPECT_EQ(kn->attr.ops, &sysfs_file_kfops_ro);
  // Mode 0644 grants write, yet the ops table chosen for a store-less type makes an FMODE_WRITE
  // open fail with -EACCES.
  open_file w(kn, FMODE_WRITE);
  EXPECT_EQ(w.err, -EACCES);
  open_file r(kn, FMODE_READ);
  EXPECT_EQ(r.err, 0);

  // No sysfs_ops at all: the file is refused.
  static const ktype bare = {test_obj_release, nullptr, nullptr, nullptr, nullptr};
  kobject *b = make(&bare, "bare");
  static attribute x = {"x", 0444};
  host::printk_clear();
  // With no sysfs_ops at all, creation fails with -EINVAL, one warning and a printk naming the
  // kobject.
  EXPECT_EQ(sysfs_create_file(b, &x), -EINVAL);
  EXPECT_NE(host::printk_raw().find("missing sysfs attribute operations for kobject: bare"), std::string::npos);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  // b is not obj, so the test drops it here. Its release bumps released.
  kobject_put(b);
}

TEST_F(SysfsTest, PreallocReadsAtPositions) {
  kobject *k = make(&rw_type);
  // SYSFS_PREALLOC is stripped from the node's mode and instead selects the prealloc ops table.
  static attribute value = {"value", SYSFS_PREALLOC | 0444};
  ASSERT_EQ(sysfs_create_file(k, &value), 0);
  kernfs_node *kn = sysfs_env::at("obj/value");
  EXPECT_EQ(kn->mode & 07777, 0444);
  EXPECT_EQ(kn->attr.ops, &sysfs_prealloc_kfops_rw);
  open_file of(kn, FMODE_READ);
  ASSERT_EQ(of.err, 0);
  c.value = "0123456789abcdef";
  struct {
    loff_t pos;
    size_t count;
    const char *got;
  } const cases[] = {{0, 100, "0123456789abcdef"}, {10, 100, "abcdef"}, {10, 3, "abc"}, {16, 10, ""}, {40, 10, ""}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.pos);
    loff_t pos = cs.pos;
    EXPECT_EQ(read(of, cs.count, &pos), cs.got);
    EXPECT_EQ(pos, cs.pos + static_cast<loff_t>(std::strlen(cs.got)));
  }
  // A show overrunning the page is cut instead of running past the buffer.
  c.value = std::string(4096, 'y');
  c.fixed_ret = true;
  // Show claims 6000 bytes while only a 4096-byte page exists. The read is still cut to 4095
  // bytes.
  c.show_ret = 6000;
  loff_t pos = 0;
  EXPECT_EQ(read(of, 8192, &pos).size(), 4095u);
}

ssize_t bin_read(file *, kobject *, bin_attr *, char *buf, loff_t pos, size_t count) {
  // The byte at offset p is 'A' + p % 26, so content depends only on position. For example, offset
  // 27 is 'B'.
  for (size_t i = 0; i < count; i++) buf[i] = static_cast<char>('A' + (pos + static_cast<loff_t>(i)) % 26);
  return static_cast<ssize_t>(count);
}
ssize_t bin_write(file *, kobject *, bin_attr *, char *, loff_t, size_t count) {
  return static_cast<ssize_t>(count);
}

TEST_F(SysfsTest, BinaryAttributeSizeLimits) {
  kobject *k = make(&rw_type);
  // sized has a size of 100 bytes. open_ended has size 0, and the cases below show such a file
  // taking any offset.
  static bin_attr sized = {{"sized", 0644}, 100, nullptr, bin_read, bin_write, nullptr};
  static bin_attr open_ended = {{"any", 0644}, 0, nullptr, bin_read, bin_write, nullptr};
  ASSERT_EQ(sysfs_create_bin_file(k, &sized), 0);
  ASSERT_EQ(sysfs_create_bin_file(k, &open_ended), 0);
  EXPECT_EQ(sysfs_env::at("obj/sized")->attr.size, 100);
  EXPECT_EQ(sysfs_env::at("obj/sized")->attr.ops, &sysfs_bin_kfops_rw);
  struct {
    const char *name;
    bool write;
    loff_t pos;
    size_t count;
    ssize_t result;
  } const cases[] = {
      {"sized", false, 80, 50, 20}, {"sized", false, 100, 10, 0},    {"sized", false, 0, 0, 0},
      {"sized", true, 90, 50, 10},  {"sized", true, 100, 1, -EFBIG}, {"any", false, 100000, 50, 50},
      {"any", true, 100000, 50, 50},
  };
  // On the 100-byte file, reading 50 bytes at 80 returns 20 and reading at 100 returns 0. Writing
  // 50 bytes at 90 is cut to 10, and writing at 100 gets -EFBIG. The size-0 file accepts offset
  // 100000 both ways.
  for (const auto &cs : cases) {
    SCOPED_TRACE(std::string(cs.name) + (cs.write ? " write " : " read ") + std::to_string(cs.pos));
    std::string path = std::string("obj/") + cs.name;
    // Each case opens its own file on the node, and closes it at the end of the iteration.
    open_file of(sysfs_env::at(path.c_str()), cs.write ? FMODE_WRITE : FMODE_READ);
    ASSERT_EQ(of.err, 0);
    loff_t pos = cs.pos;
    // Reads call kernfs directly, because only the returned count is checked, not the bytes.
    ssize_t r = cs.write ? write(of, std::string(cs.count, 'z'), &pos)
                         : kernfs_fop_read(&of.f, reinterpret_cast<char *>(UBUF), cs.count, &pos);
    EXPECT_EQ(r, cs.result);
  }
}

TEST_F(SysfsTest, PollReportsAChangeUntilReadAndAfterANotification) {
  kobject *k = make(&rw_type);
  static attribute value = {"value", 0644};
  ASSERT_EQ(sysfs_create_file(k, &value), 0);
  open_file of(sysfs_env::at("obj/value"), FMODE_READ);
  // Poll masks are compared as raw values. Before the first read, poll reports the changed state;
  // after a read it drops to the plain mask.
  EXPECT_EQ(kernfs_fop_poll(&of.f, nullptr), 0x4fu) << "opened, not read yet";
  loff_t pos = 0;
  read(of, 10, &pos);
  EXPECT_EQ(kernfs_fop_poll(&of.f, nullptr), 0x45u);
  // Removal: every poll reports a change.
  sysfs_remove_file(k, &value);
  // After removal, poll again reports a change. The read then fails because the node is gone.
  EXPECT_EQ(kernfs_fop_poll(&of.f, nullptr), 0x4fu);
  pos = 0;
  EXPECT_EQ(read(of, 10, &pos), "error -19") << "the node is gone";
}

TEST_F(SysfsTest, StoreThatRemovesItsOwnAttribute) {
  kobject *k = make(&rw_type);
  static attribute value = {"value", 0644};
  ASSERT_EQ(sysfs_create_file(k, &value), 0);
  kernfs_node *kn = sysfs_env::at("obj/value");
  open_file of(kn, FMODE_WRITE);
  // Store removes its own attribute during the write. The write still returns 3, the removal
  // reports success, and the node is gone afterwards.
  c.store_removes_self = true;
  loff_t pos = 0;
  EXPECT_EQ(write(of, "bye", &pos), 3);
  EXPECT_TRUE(c.self_result);
  EXPECT_EQ(sysfs_env::at("obj/value"), nullptr);
}

// --- Groups -------------------------------------------------------------------------

int hide_index = -1;
// Returning mode 0 hides the attribute at index hide_index. A value of -1 hides none.
umode_t visible(kobject *, attribute *attr, int i) { return i == hide_index ? 0 : attr->mode; }

TEST_F(SysfsTest, GroupModesVisibilityAndUpdate) {
  kobject *k = make(&rw_type);
  static attribute a0 = {"a0", 0444}, a1 = {"a1", 0666}, a2 = {"a2", 0644}, a3 = {"a3", 0755};
  static attribute *attrs[] = {&a0, &a1, &a2, &a3, nullptr};
  static const attribute_group named = {"grp", visible, nullptr, attrs, nullptr};
  static const attribute_group unnamed = {nullptr, visible, nullptr, attrs, nullptr};
  // Hides a2, the third entry, from the named group.
  hide_index = 2;
  ASSERT_EQ(sysfs_create_group(k, &named), 0);
  auto w = host::take_warnings();
  // a1 ends up as 0664 and a3 as 0644 in the cases below.
  EXPECT_EQ(w.size(), 2u) << "0666 and 0755 are invalid permissions";
  struct {
    const char *path;
    int mode;  // -1: absent
  } const cases[] = {{"obj/grp/a0", 0444}, {"obj/grp/a1", 0664}, {"obj/grp/a2", -1}, {"obj/grp/a3", 0644}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.path);
    kernfs_node *kn = sysfs_env::at(cs.path);
    if (cs.mode < 0) {
      EXPECT_EQ(kn, nullptr);
    } else {
      ASSERT_NE(kn, nullptr);
      EXPECT_EQ(kn->mode & 0777, cs.mode);
    }
  }
  // Updating a named group whose directory exists fails.
  EXPECT_EQ(sysfs_update_group(k, &named), -EEXIST);
  host::take_warnings();

  // An unnamed group updates in place with the new visibility.
  hide_index = -1;
  // An unnamed group puts its files directly in the kobject's directory.
  ASSERT_EQ(sysfs_create_group(k, &unnamed), 0);
  EXPECT_NE(sysfs_env::at("obj/a2"), nullptr);
  hide_index = 0;
  // Updating with a0 hidden removes obj/a0 and keeps a2, now that it is visible.
  ASSERT_EQ(sysfs_update_group(k, &unnamed), 0);
  EXPECT_EQ(sysfs_env::at("obj/a0"), nullptr);
  EXPECT_NE(sysfs_env::at("obj/a2"), nullptr);
  host::take_warnings();

  sysfs_remove_group(k, &named);
  EXPECT_EQ(sysfs_env::at("obj/grp"), nullptr);
  host::printk_clear();
  // The directory was removed by the previous call, so this removal only prints a message and
  // warns once.
  sysfs_remove_group(k, &named);
  EXPECT_NE(host::printk_raw().find("sysfs group 'grp' not found for kobject 'obj'"), std::string::npos);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  sysfs_remove_group(k, &unnamed);
  // With both groups removed, the kobject's directory holds nothing.
  EXPECT_TRUE(sysfs_env::children(k->sd).empty());
}

TEST_F(SysfsTest, FailedCreationsLeaveNothingBehind) {
  kobject *k = make(&rw_type);
  static attribute a = {"a", 0444}, b = {"b", 0444}, dup = {"b", 0444};
  // A list that fails on a duplicate removes everything it made, and the
  // file of that name too.
  static const attribute *list[] = {&a, &b, &dup, nullptr};
  // a and b are made, then the second "b" fails. Every file made is removed, including the first
  // b.
  EXPECT_EQ(sysfs_create_files(k, list), -EEXIST);
  EXPECT_TRUE(sysfs_env::children(k->sd).empty());
  host::take_warnings();

  static attribute *gattrs[] = {&a, &b, &dup, nullptr};
  static const attribute_group g = {"g", nullptr, nullptr, gattrs, nullptr};
  EXPECT_EQ(sysfs_create_group(k, &g), -EEXIST);
  EXPECT_TRUE(sysfs_env::children(k->sd).empty());
  host::take_warnings();

  static const attribute_group empty = {"e", nullptr, nullptr, nullptr, nullptr};
  host::printk_clear();
  // A group with neither attribute list is refused with -EINVAL and a printk naming obj/e.
  EXPECT_EQ(sysfs_create_group(k, &empty), -EINVAL);
  EXPECT_NE(host::printk_raw().find("sysfs: (bin_)attrs not set by subsystem for group: obj/e"), std::string::npos);
  host::take_warnings();
}

TEST_F(SysfsTest, LinksAndMountPoints) {
  kobject *k = make(&rw_type);
  kobject *target = make(&rw_type, "target");
  ASSERT_EQ(sysfs_create_link(k, target, "link"), 0);
  kernfs_node *link = sysfs_env::at("obj/link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(kernfs_type(link), KERNFS_LINK);
  EXPECT_EQ(link->symlink.target_kn, target->sd);
  // Links always get mode 0777 with the link type bit, whatever the target's mode.
  EXPECT_EQ(link->mode, S_IFLNK | 0777);

  host::printk_clear();
  EXPECT_EQ(sysfs_create_link(k, target, "link"), -EEXIST);
  EXPECT_NE(host::printk_raw().find("sysfs: cannot create duplicate filename '/obj/link'"), std::string::npos);
  host::take_warnings();
  // The nowarn variant returns the same -EEXIST but adds no warning.
  EXPECT_EQ(sysfs_create_link_nowarn(k, target, "link"), -EEXIST);
  EXPECT_TRUE(host::take_warnings().empty());

  EXPECT_EQ(sysfs_rename_link_ns(k, target, "link", "renamed", nullptr), 0);
  EXPECT_NE(sysfs_env::at("obj/renamed"), nullptr);
  // Renaming with a target other than the link's own fails with -EINVAL.
  EXPECT_EQ(sysfs_rename_link_ns(k, k, "renamed", "x", nullptr), -EINVAL) << "another target";

  // The target's directory goes: the link stays, new links fail.
  kobject_del(target);
  // Deleting the target's directory leaves the existing link in place. A new link to that target
  // fails with -ENOENT.
  EXPECT_NE(sysfs_env::at("obj/renamed"), nullptr);
  EXPECT_EQ(sysfs_create_link(k, target, "late"), -ENOENT);
  sysfs_remove_link(k, "renamed");
  EXPECT_EQ(sysfs_env::at("obj/renamed"), nullptr);
  // target was not the first object made, so the test drops its reference itself.
  kobject_put(target);

  // A mount point takes nothing below it.
  ASSERT_EQ(sysfs_create_mount_point(k, "debug"), 0);
  kernfs_node *mp = sysfs_env::at("obj/debug");
  EXPECT_TRUE(mp->flags & KERNFS_EMPTY_DIR);
  EXPECT_EQ(mp->mode, S_IFDIR | 0555);
  // Creating anything inside a mount point fails with -ENOENT.
  EXPECT_EQ(PTR_ERR(kernfs_create_dir(mp, "x", 0755, nullptr)), -ENOENT);
  sysfs_remove_mount_point(k, "debug");
  EXPECT_EQ(sysfs_env::at("obj/debug"), nullptr);

  // chmod keeps the file type.
  static attribute value = {"value", 0644};
  ASSERT_EQ(sysfs_create_file(k, &value), 0);
  // chmod replaces the permission bits only, and S_IFREG stays in the mode.
  EXPECT_EQ(sysfs_chmod_file(k, &value, 0400), 0);
  EXPECT_EQ(sysfs_env::at("obj/value")->mode, S_IFREG | 0400);
  static attribute missing = {"missing", 0644};
  // Changing the mode of an attribute that has no file fails with -ENOENT.
  EXPECT_EQ(sysfs_chmod_file(k, &missing, 0400), -ENOENT);
}

}  // namespace
