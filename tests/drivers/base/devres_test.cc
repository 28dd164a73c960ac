// Managed device resources: release order of whole lists and of groups
// (open, closed, nested, removed), look-ups, the memory, page, per-CPU and
// action helpers, the managed clocks, and the failure paths.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/clk.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/percpu.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;

// Which releases ran, in order.
std::vector<std::string> released;

void rec_release(device *, void *res) { released.push_back(static_cast<const char *>(res)); }
int name_match(device *, void *res, void *data) { return std::string(static_cast<char *>(res)) == static_cast<char *>(data); }

class Devres : public ::testing::Test {
 protected:
  device dev{};
  host::alloc_counts start = host::alloc_outstanding();
  void SetUp() override {
    released.clear();
    spin_lock_init(&dev.devres_lock);
    list_init(&dev.devres_head);
  }
  void TearDown() override {
    devres_release_all(&dev);
    EXPECT_TRUE(list_empty(&dev.devres_head));
    host::alloc_counts now = host::alloc_outstanding();
    now.failed = start.failed;  // refused allocations are no leak
    EXPECT_EQ(now, start) << "a record or resource leaked";
  }
  // A record named `name` whose release records the name.
  void *add(const char *name) {
    char *p = static_cast<char *>(devres_alloc(rec_release, 8, GFP_KERNEL));
    EXPECT_NE(p, nullptr);
    strcpy(p, name);
    devres_add(&dev, p);
    return p;
  }
  size_t nodes() {
    size_t n = 0;
    for (list_link *l = dev.devres_head.next; l != &dev.devres_head; l = l->next) n++;
    return n;
  }
};

using V = std::vector<std::string>;

TEST_F(Devres, ReleaseAllRunsNewestFirstAndCounts) {
  void *a = devm_kmalloc(&dev, 16, GFP_KERNEL);
  void *b = devm_kzalloc(&dev, 100, GFP_KERNEL);
  void *c = devm_kmalloc(&dev, 3, GFP_KERNEL);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(static_cast<unsigned char *>(b)[99], 0);
  EXPECT_EQ(devres_release_all(&dev), 3);
  add("x");
  add("y");
  add("z");
  void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
  ASSERT_NE(g, nullptr);
  add("in");
  // Group markers are not counted; the group's record goes with the rest.
  EXPECT_EQ(devres_release_all(&dev), 4);
  EXPECT_EQ(released, (V{"in", "z", "y", "x"}));
  EXPECT_EQ(devres_release_all(&dev), 0);
}

TEST_F(Devres, ReleaseAllOnAListNeverSetUpWarns) {
  device raw{};
  EXPECT_EQ(devres_release_all(&raw), -ENODEV);
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

// Each case builds a list from a script and releases one group.
// Script letters: o = open group (id = next digit), c = close group by id,
// C = close innermost (NULL id), lowercase names = records.
struct group_case {
  const char *name;
  std::vector<std::string> script;
  const char *release;  // group id to release ("" = innermost open)
  int count;
  V released;
  size_t left;  // nodes left on the list afterwards
  bool warns;
};

const group_case group_cases[] = {
    {"closed group: exactly its records", {"a", "o1", "b", "c", "c1", "d"}, "1", 2, {"c", "b"}, 2, false},
    {"open group: everything after it, nested included",
     {"a", "o1", "b", "o2", "c", "c2", "d"}, "1", 3, {"d", "c", "b"}, 1, false},
    {"inner closed group inside an outer one", {"o1", "a", "o2", "b", "c2", "c", "c1"}, "2", 1, {"b"}, 4, false},
    {"innermost open group by NULL", {"o1", "a", "o2", "b", "c"}, "", 2, {"c", "b"}, 2, false},
    {"NULL when every group is closed warns", {"o1", "a", "c1"}, "", 0, {}, 3, true},
    {"unknown id warns", {"o1", "a"}, "9", 0, {}, 2, true},
    // The outer group is closed inside the inner open group's range: its
    // closing marker lies in the range, its opening marker does not, so
    // both stay where they are.
    {"outer group closed after an inner open one", {"o1", "a", "o2", "b", "c1", "c"}, "2", 2, {"c", "b"}, 3, false},
};

TEST_F(Devres, ReleaseGroupTable) {
  static int ids[10];
  for (const group_case &c : group_cases) {
    SCOPED_TRACE(c.name);
    released.clear();
    for (const std::string &s : c.script) {
      if (s[0] == 'o')
        EXPECT_EQ(devres_open_group(&dev, &ids[s[1] - '0'], GFP_KERNEL), &ids[s[1] - '0']);
      else if (s[0] == 'c' && s.size() == 2)
        devres_close_group(&dev, &ids[s[1] - '0']);
      else if (s == "C")
        devres_close_group(&dev, nullptr);
      else
        add(s.c_str());
    }
    void *id = c.release[0] ? &ids[c.release[0] - '0'] : nullptr;
    EXPECT_EQ(devres_release_group(&dev, id), c.count);
    EXPECT_EQ(released, c.released);
    EXPECT_EQ(nodes(), c.left);
    EXPECT_EQ(host::take_warnings().size(), c.warns ? 1u : 0u);
    devres_release_all(&dev);
  }
}

TEST_F(Devres, GroupsCloseRemoveAndOwnIds) {
  add("a");
  void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
  add("b");
  devres_close_group(&dev, nullptr);
  add("c");
  // Removing the group keeps its resources; releasing all still frees them.
  devres_remove_group(&dev, g);
  EXPECT_EQ(nodes(), 3u);
  EXPECT_EQ(devres_release_group(&dev, g), 0);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  devres_close_group(&dev, nullptr);
  devres_remove_group(&dev, nullptr);
  EXPECT_EQ(host::take_warnings().size(), 2u);
  EXPECT_EQ(devres_release_all(&dev), 3);
  EXPECT_EQ(released, (V{"c", "b", "a"}));
  // Out of memory: no group, nothing on the list.
  host::fail_allocations(0);
  EXPECT_EQ(devres_open_group(&dev, nullptr, GFP_KERNEL), nullptr);
  EXPECT_EQ(nodes(), 0u);
}

TEST_F(Devres, LookupsTakeTheNewestMatch) {
  char *a1 = static_cast<char *>(add("a"));
  add("b");
  char *a2 = static_cast<char *>(add("a"));
  char key[] = "a", none[] = "q";
  EXPECT_EQ(devres_find(&dev, rec_release, name_match, key), a2);
  EXPECT_EQ(devres_find(&dev, rec_release, nullptr, nullptr), a2);
  EXPECT_EQ(devres_find(&dev, rec_release, name_match, none), nullptr);
  // devres_get: an existing match wins and the new record is freed.
  char *n = static_cast<char *>(devres_alloc(rec_release, 8, GFP_KERNEL));
  strcpy(n, "a");
  EXPECT_EQ(devres_get(&dev, n, name_match, key), a2);
  n = static_cast<char *>(devres_alloc(rec_release, 8, GFP_KERNEL));
  strcpy(n, "n");
  char nkey[] = "n";
  EXPECT_EQ(devres_get(&dev, n, name_match, nkey), n);
  EXPECT_EQ(nodes(), 4u);
  // for_each visits newest first; a NULL function returns at once.
  std::vector<std::string> seen;
  devres_for_each_res(&dev, rec_release, nullptr, nullptr,
                      [](device *, void *res, void *d) {
                        static_cast<std::vector<std::string> *>(d)->push_back(static_cast<char *>(res));
                      },
                      &seen);
  EXPECT_EQ(seen, (V{"n", "a", "b", "a"}));
  devres_for_each_res(&dev, rec_release, nullptr, nullptr, nullptr, nullptr);
  // remove hands the record over, destroy frees it unreleased, release runs it.
  EXPECT_EQ(devres_remove(&dev, rec_release, name_match, key), a2);
  devres_free(a2);
  EXPECT_EQ(devres_destroy(&dev, rec_release, name_match, key), 0);
  EXPECT_EQ(devres_destroy(&dev, rec_release, name_match, key), -ENOENT);
  EXPECT_EQ(devres_release(&dev, rec_release, name_match, nkey), 0);
  EXPECT_EQ(devres_release(&dev, rec_release, name_match, nkey), -ENOENT);
  EXPECT_EQ(released, (V{"n"}));
  (void)a1;
}

TEST_F(Devres, MemoryHelpers) {
  EXPECT_EQ(devm_kstrdup(&dev, nullptr, GFP_KERNEL), nullptr);
  EXPECT_EQ(nodes(), 0u);
  char *e = devm_kstrdup(&dev, "", GFP_KERNEL);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], '\0');
  char *s = devm_kstrdup(&dev, "tuner", GFP_KERNEL);
  EXPECT_STREQ(s, "tuner");
  const unsigned char bytes[] = {1, 0, 2, 0};
  auto *m = static_cast<unsigned char *>(devm_kmemdup(&dev, bytes, 4, GFP_KERNEL));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(memcmp(m, bytes, 4), 0);
  char *f = devm_kasprintf(&dev, GFP_KERNEL, "%s.%d", "eth", 12);
  EXPECT_STREQ(f, "eth.12");
  EXPECT_EQ(nodes(), 4u);
  // Freeing by hand removes exactly that record; a foreign pointer warns
  // and changes nothing.
  devm_kfree(&dev, s);
  EXPECT_EQ(nodes(), 3u);
  char stack_buf[8];
  devm_kfree(&dev, stack_buf);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(nodes(), 3u);
  // Out of memory: NULL and nothing added.
  host::fail_allocations(0, 4);
  EXPECT_EQ(devm_kmalloc(&dev, 8, GFP_KERNEL), nullptr);
  EXPECT_EQ(devm_kstrdup(&dev, "x", GFP_KERNEL), nullptr);
  EXPECT_EQ(devm_kmemdup(&dev, bytes, 4, GFP_KERNEL), nullptr);
  EXPECT_EQ(devm_kasprintf(&dev, GFP_KERNEL, "%d", 1), nullptr);
  host::stop_failing_allocations();
  EXPECT_EQ(nodes(), 3u);
  EXPECT_EQ(devres_release_all(&dev), 3);
}

TEST_F(Devres, PagesPercpuAndActions) {
  unsigned long p = devm_get_free_pages(&dev, GFP_KERNEL, 1);
  ASSERT_NE(p, 0ul);
  unsigned long q = devm_get_free_pages(&dev, GFP_KERNEL, 0);
  devm_free_pages(&dev, p);
  EXPECT_EQ(nodes(), 1u);
  devm_free_pages(&dev, p);  // no longer held
  EXPECT_EQ(host::take_warnings().size(), 1u);
  // The record cannot be had: the pages go back, 0 is returned.
  host::fail_allocations(1);
  EXPECT_EQ(devm_get_free_pages(&dev, GFP_KERNEL, 0), 0ul);
  host::stop_failing_allocations();

  void *pc = __devm_alloc_percpu(&dev, 16, 8);
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(host::alloc_outstanding().percpu, start.percpu + 1);
  devm_free_percpu(&dev, pc);
  EXPECT_EQ(host::alloc_outstanding().percpu, start.percpu) << "handing back frees the per-CPU memory";
  devm_free_percpu(&dev, pc);
  EXPECT_EQ(host::take_warnings().size(), 1u);

  static std::vector<int> ran;
  ran.clear();
  static int one = 1, two = 2;
  auto act = [](void *d) { ran.push_back(*static_cast<int *>(d)); };
  EXPECT_EQ(devm_add_action(&dev, act, &one), 0);
  EXPECT_EQ(devm_add_action(&dev, act, &two), 0);
  // Removing does not run the action; releasing the rest does.
  devm_remove_action(&dev, act, &one);
  EXPECT_TRUE(ran.empty());
  devm_remove_action(&dev, act, &one);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  host::fail_allocations(0);
  EXPECT_EQ(devm_add_action(&dev, act, &one), -ENOMEM);
  host::stop_failing_allocations();
  EXPECT_EQ(devres_release_all(&dev), 2);  // q's pages and the action
  EXPECT_EQ(ran, (std::vector<int>{2}));
  (void)q;
}

TEST_F(Devres, ManagedClocksWithoutAClockTable) {
  EXPECT_EQ(PTR_ERR(devm_clk_get(&dev, "sata")), -ENOENT);
  EXPECT_EQ(PTR_ERR(devm_get_clk_from_child(&dev, nullptr, "usb")), -ENOENT);
  EXPECT_EQ(nodes(), 0u);
  host::fail_allocations(0, 2);
  EXPECT_EQ(PTR_ERR(devm_clk_get(&dev, "sata")), -ENOMEM);
  EXPECT_EQ(PTR_ERR(devm_get_clk_from_child(&dev, nullptr, "usb")), -ENOMEM);
  host::stop_failing_allocations();
  devm_clk_put(&dev, reinterpret_cast<clk *>(0x1234));
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

}  // namespace
