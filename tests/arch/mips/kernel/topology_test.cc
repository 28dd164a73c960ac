// Processor topology: each present processor is registered once, marked
// hot-pluggable; a refused registration is reported and the others go on.
#include <utility>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/cpu.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>

namespace varnu {
extern cpu cpu_devices[NR_CPUS];
int topology_init();

namespace {
std::vector<std::pair<cpu *, int>> registered;
int refuse_cpu = -1;
}  // namespace

// Records the registrations; refuses the one processor a test names.
int register_cpu(cpu *c, int num) {
  registered.emplace_back(c, num);
  return num == refuse_cpu ? -EBUSY : 0;
}

}  // namespace varnu

namespace {

using namespace varnu;

TEST(Topology, EveryPresentCpuIsRegisteredHotpluggableAndARefusalIsReported) {
  const cpumask saved = __cpu_present_mask;
  struct {
    unsigned long present;
    int refuse;
    std::vector<int> want;
    const char *message;  // the warning, or null
  } cases[] = {
      {0x1, -1, {0}, nullptr},
      {0x3, -1, {0, 1}, nullptr},
      {0x3, 0, {0, 1}, "topology_init: register_cpu 0 failed (-16)\n"},
      {0x2, 1, {1}, "topology_init: register_cpu 1 failed (-16)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.present);
    registered.clear();
    refuse_cpu = c.refuse;
    for (cpu &d : cpu_devices) d = cpu{};
    __cpu_present_mask = cpumask{{c.present}};
    host::printk_clear();
    EXPECT_EQ(topology_init(), 0);
    std::vector<int> got;
    for (auto [rec, num] : registered) {
      got.push_back(num);
      EXPECT_EQ(rec, &cpu_devices[num]);
      EXPECT_EQ(rec->hotpluggable, 1);
    }
    EXPECT_EQ(got, c.want);
    const auto &log = host::printk_log();
    if (c.message) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].level, 4);
      EXPECT_EQ(log[0].text, c.message);
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
  __cpu_present_mask = saved;
  refuse_cpu = -1;
}

}  // namespace
