// In-image tests that put their own handler on the processor's timer line
// (CPU line 7) borrow it from the tick's clock events and give it back:
// the tick's action is taken off the line, then installed again and the
// tick's pending event programmed anew.
#pragma once

#include <mips/irq.h>
#include <mips/time.h>
#include <varnu/clockchips.h>
#include <varnu/irq.h>

namespace ktest_timer {

struct loan {
  varnu::irqaction *tick = nullptr;
  bool had = false;

  void take() {
    varnu::irq_desc *d = varnu::irq_to_desc(varnu::MIPS_CPU_IRQ_BASE + 7);
    had = d && d->action;
    if (!had) return;
    tick = d->action;
    varnu::remove_irq(varnu::MIPS_CPU_IRQ_BASE + 7, tick);
  }

  void give_back() {
    if (!had) return;
    varnu::setup_irq(varnu::MIPS_CPU_IRQ_BASE + 7, tick);
    varnu::clock_event_device *cd = this_cpu_ptr(&varnu::mips_clockevent_device);
    if (cd->event_handler) varnu::clockevents_program_event(cd, cd->next_event, true);
    had = false;
  }
};

}  // namespace ktest_timer
