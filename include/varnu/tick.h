// Tick devices: each CPU's clock-event device turned into the 1000 Hz
// tick (periodic, one-shot or emulated by a high-resolution timer), the
// CPU that advances `jiffies`, and the hooks of suspend and CPU death.
#pragma once

#include <varnu/clockchips.h>
#include <varnu/ktime.h>

namespace varnu {

enum tick_device_mode : int {
  TICKDEV_MODE_PERIODIC = 0,
  TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
  clock_event_device *evtdev;
  tick_device_mode mode;
};

// No CPU yet (boot) / none.
constexpr int TICK_DO_TIMER_BOOT = -2;
constexpr int TICK_DO_TIMER_NONE = -1;

extern int tick_do_timer_cpu;
extern ktime tick_period;
extern ktime tick_next_period;

bool tick_oneshot_mode_active();
bool tick_is_oneshot_available();
int tick_check_oneshot_change(int allow);
void tick_oneshot_notify();
void tick_clock_notify();
int tick_init_highres();
int tick_switch_to_oneshot(void (*handler)(clock_event_device *));
int tick_program_event(ktime expires, int force);
void tick_resume_oneshot();
tick_device *tick_get_device(int cpu);
void tick_handover_do_timer();
void tick_shutdown(unsigned cpu);
void tick_suspend();
void tick_suspend_local();
void tick_resume();
void tick_resume_local();
void tick_freeze();
void tick_unfreeze();
int tick_broadcast_oneshot_control(int state);
void tick_irq_enter();
void tick_init();
int skew_tick(char *str);

}  // namespace varnu
