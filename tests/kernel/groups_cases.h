// Group-list sort and search cases, shared by the host test (groups_test.cc)
// and the test image (groups_ktest.cc).
#pragma once

#include "host/ktest.h"

#include <varnu/cred.h>

namespace groups_cases {

struct sort_case {
  unsigned count;
  varnu::u32 ids[8];
  varnu::u32 sorted[8];
  varnu::u32 absent;  // an id the search must not find
};

constexpr sort_case sort_cases[] = {
    {3, {30, 10, 20}, {10, 20, 30}, 25},
    {0, {}, {}, 0},
    {1, {5}, {5}, 4},
    {2, {2, 1}, {1, 2}, 3},
    {4, {7, 7, 7, 3}, {3, 7, 7, 7}, 6},
    // Unsigned order: the ids with the top bit set come last.
    {4, {0xFFFFFFFEu, 1, 0x80000000u, 0}, {0, 1, 0x80000000u, 0xFFFFFFFEu}, 0x7FFFFFFFu},
    {8, {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}, 9},
    // Five ids: gaps 4 then 1.
    {5, {50, 40, 10, 30, 20}, {10, 20, 30, 40, 50}, 35},
};

KTEST_TABLE(KernelGroups, SortThenSearch, sort_cases, c) {
  varnu::group_list *gi = varnu::groups_alloc(static_cast<int>(c.count));
  KTEST_EXPECT_NE(gi, nullptr);
  if (!gi) return;
  KTEST_EXPECT_EQ(varnu::atomic_read(&gi->usage), 1);
  KTEST_EXPECT_EQ(gi->ngroups, static_cast<int>(c.count));
  for (unsigned i = 0; i < c.count; i++) gi->gid[i] = varnu::KGIDT_INIT(c.ids[i]);
  varnu::groups_sort(gi);
  for (unsigned i = 0; i < c.count; i++) {
    KTEST_EXPECT_EQ(varnu::__kgid_val(gi->gid[i]), c.sorted[i]);
    KTEST_EXPECT_EQ(varnu::groups_search(gi, varnu::KGIDT_INIT(c.ids[i])), 1);
  }
  KTEST_EXPECT_EQ(varnu::groups_search(gi, varnu::KGIDT_INIT(c.absent)), 0);
  varnu::put_group_info(gi);
}

}  // namespace groups_cases
