// PLACEHOLDER defaults of the task services the high-resolution sleeps
// use (see include/varnu/hrtimer_placeholders.h).
#include <varnu/hrtimer_placeholders.h>
#include <varnu/sched.h>

namespace varnu {

hrtimer_placeholder_hooks hrtimer_placeholders;

namespace {

restart_block shared_restart_block;

}  // namespace

restart_block *current_restart_block() {
  if (hrtimer_placeholders.restart_block_of) return hrtimer_placeholders.restart_block_of(current);
  return &shared_restart_block;
}

}  // namespace varnu
