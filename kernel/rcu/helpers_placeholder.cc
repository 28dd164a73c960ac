// PLACEHOLDER for the RCU core's update-side helpers (see
// include/varnu/rcu_helpers_placeholder.h); the merge with the RCU core
// deletes this file.
#include <varnu/kernel.h>
#include <varnu/rcu_helpers_placeholder.h>

namespace varnu {

int rcu_expedited;
int rcu_normal;

void wakeme_after_rcu(rcu_callback *head) {
  rcu_synchronize *rcu = container_of(head, rcu_synchronize, head);
  complete(&rcu->completion);
}

bool rcu_gp_is_expedited() { return READ_ONCE(rcu_expedited) != 0; }

bool rcu_gp_is_normal() { return READ_ONCE(rcu_normal) != 0; }

}  // namespace varnu
