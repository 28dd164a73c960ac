// Host port: PLACEHOLDERs for the services of varnu/setup_placeholders.h
// (symbol names of the kernel-services issue, the clock, the platform clock
// set-up and the timer's clock events of the time issue, stopping the other
// processor, the restart handlers), the image layout, and the
// busy-wait delays, recorded for the tests (tests/host/setup_standins.h).
// Each owner deletes its part.
// The tree under iomem_resource is the real one; a reset empties it.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/test.h"

#include "host/machine.h"
#include "host/setup_standins.h"

#include <mips/time.h>

#include <mips/delay.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kallsyms.h>
#include <varnu/ioport.h>
#include <varnu/notifier.h>
#include <varnu/reboot.h>
#include <varnu/setup_placeholders.h>
#include <varnu/string.h>

namespace varnu::host {

void platform_bus_standin_reset();
void init_tables_reset();

namespace {

struct records {
  varnu::kernel_image_layout layout{};
  std::map<const void *, std::string> symbols;
  unsigned stops = 0, restarts = 0;
  std::vector<std::string> time_steps;
};
records R;

}  // namespace

void set_kernel_image_layout(const varnu::kernel_image_layout &layout) { R.layout = layout; }
void set_symbol_name(const void *address, const std::string &name) { R.symbols[address] = name; }
unsigned smp_send_stop_calls() { return R.stops; }
unsigned restart_handler_calls() { return R.restarts; }
const std::vector<std::string> &time_init_steps() { return R.time_steps; }

namespace {
// The restart handlers are the kernel's own; this one counts their calls.
int count_restart(varnu::notifier *, unsigned long, void *) {
  R.restarts++;
  return varnu::NOTIFY_DONE;
}
varnu::notifier restart_counter = {count_restart, nullptr, 0};
}  // namespace

void setup_standins_reset() {
  R = records();
  static bool counting;
  if (!counting) {
    varnu::register_restart_handler(&restart_counter);
    counting = true;
  }
  varnu::iomem_resource.child = nullptr;
  platform_bus_standin_reset();
  init_tables_reset();
}

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

void get_kernel_image_layout(kernel_image_layout *layout) { *layout = host::R.layout; }

int sprint_symbol_no_offset(char *buffer, unsigned long address) {
  auto it = host::R.symbols.find(reinterpret_cast<const void *>(address));
  std::string s;
  if (it != host::R.symbols.end()) {
    s = it->second;
  } else {
    char b[16];
    ::snprintf(b, sizeof(b), "0x%lx", address);
    s = b;
  }
  ::memcpy(buffer, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}


// The processor's clock events are target-only (Count/Compare): the port
// records the call.
__attribute__((weak)) int r4k_clockevent_init() {
  host::R.time_steps.push_back("r4k_clockevent_init");
  return 0;
}

__attribute__((weak)) void smp_send_stop() { host::R.stops++; }


// Busy-waits take their time in virtual time.
__attribute__((weak)) void __udelay(unsigned long us) { __ndelay(us * 1000); }

__attribute__((weak)) void __ndelay(unsigned long ns) {
  host::switch_point();
  host::set_time(host::now() + ns);
}

}  // namespace varnu
