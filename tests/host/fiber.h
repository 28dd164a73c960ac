// Host port: fibers, the stacks that simulated tasks and CPUs run on.  One
// host thread runs every fiber; a switch saves the callee-saved registers
// and the stack pointer of the running fiber and loads another's.  Switches
// carry AddressSanitizer's fiber annotations so that stack checks follow
// the switch.  No host threads are used anywhere in the host tests.
#pragma once

#include <cstddef>

namespace varnu::host {

struct fiber;

// The fiber of the host's main stack (the test body).
fiber *fiber_main();

// The fiber that runs now.
fiber *fiber_self();

// A new fiber that runs entry(arg) when first switched to.  The entry must
// never return: a fiber ends by switching away for good (fiber_exit).
fiber *fiber_create(void (*entry)(void *), void *arg, size_t stack_size = 256 * 1024);

// Switches from the running fiber to `to` and returns when something
// switches back.
void fiber_switch(fiber *to);

// Switches to `to` for good: the running fiber is never resumed and may then
// be destroyed.
[[noreturn]] void fiber_exit(fiber *to);

// Frees a fiber that is not running (finished or suspended; a suspended
// fiber's frames are abandoned without running their destructors).
void fiber_destroy(fiber *f);

// Number of fibers created and not yet destroyed (the main fiber excluded).
unsigned fibers_live();

}  // namespace varnu::host
