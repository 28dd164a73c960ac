// Run-once blocks.
#include <cstdlib>

#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"

#include <varnu/irqflags.h>
#include <varnu/lib_placeholders.h>
#include <varnu/once.h>

namespace {

using namespace varnu;

int runs;
int seen_value;
bool irqs_off_inside;
void init_thing(int v) {
  ++runs;
  seen_value = v;
  irqs_off_inside = irqs_disabled();
}

bool site_a(int v) { return DO_ONCE(init_thing, v); }
bool site_b(int v) { return DO_ONCE(init_thing, v); }

int allocations;

TEST(Once, EachSiteRunsOnce) {
  lib_placeholders = {};
  host::set_alloc_hook([](size_t) {
    ++allocations;
    return true;
  });
  unsigned long live_before = host::alloc_outstanding().objects;
  local_irq_enable();

  EXPECT_TRUE(site_a(1));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen_value, 1);
  EXPECT_TRUE(irqs_off_inside);  // runs under the lock, interrupts off
  EXPECT_FALSE(irqs_disabled());  // and they are back on afterwards
  // The key is dropped through a work record, allocated and freed.
  EXPECT_EQ(allocations, 1);
  EXPECT_EQ(host::alloc_outstanding().objects, live_before);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(site_a(2));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(allocations, 1);

  // Another site runs once too; when the work record cannot be allocated
  // its key stays on, and the done byte still stops a second run.
  host::set_alloc_hook([](size_t) { return false; });
  EXPECT_TRUE(site_b(3));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(seen_value, 3);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(site_b(4));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(irqs_disabled());
}

}  // namespace
