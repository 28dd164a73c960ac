// Restart, halt and power-off on the host port: each calls its platform
// hook, stops the other processor and parks the caller; a restart that does
// not happen runs the restart handlers, waits a second and reports.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/platform_fakes.h"
#include "host/setup_standins.h"
#include "host/standins.h"

#include <mips/reboot.h>
#include <varnu/printk.h>

namespace {

using namespace varnu;

std::vector<std::string> hooks;

class Reset : public testing::Test {
 protected:
  void SetUp() override {
    hooks.clear();
    _machine_restart = nullptr;
    _machine_halt = nullptr;
    pm_power_off = nullptr;
    host::printk_clear();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Reset, WithoutHooksThePowerOffAndHaltParkSilently) {
  for (auto stop : {machine_power_off, machine_halt}) {
    unsigned stops = host::smp_send_stop_calls();
    EXPECT_TRUE(host::catch_halt(stop));
    EXPECT_FALSE(host::stopped_spinning());  // parked waiting, interrupts off
    EXPECT_EQ(host::smp_send_stop_calls(), stops + 1);
  }
  EXPECT_EQ(host::printk_raw(), "");
}

TEST_F(Reset, HooksThatReturnAreFollowedByTheGenericSteps) {
  _machine_halt = [] { hooks.push_back("halt"); };
  pm_power_off = [] { hooks.push_back("power-off"); };
  _machine_restart = [](char *cmd) { hooks.push_back(std::string("restart ") + cmd); };
  EXPECT_TRUE(host::catch_halt(machine_halt));
  EXPECT_TRUE(host::catch_halt(machine_power_off));
  host::machine m(1);
  char cmd[] = "now";
  EXPECT_TRUE(host::catch_halt([&] { machine_restart(cmd); }));
  EXPECT_EQ(hooks, (std::vector<std::string>{"halt", "power-off", "restart now"}));
  EXPECT_EQ(host::smp_send_stop_calls(), 3u);
  // The restart handlers had their chance and a second went by.
  EXPECT_EQ(host::restart_handler_calls(), 1u);
  EXPECT_GE(host::now(), 1000000000u);
  EXPECT_TRUE(host::stopped_spinning());  // a tight loop, not a wait
  EXPECT_EQ(host::printk_raw(), KERN_EMERG "Reboot failed -- System halted\n");
}

}  // namespace
