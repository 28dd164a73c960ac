// Pins: each kill runs the pin's operation once; a killer that comes while
// another one runs sleeps until the pin is removed.
#include <varnu/fs_pin.h>

#include <varnu/fs.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

#include "mount.h"

namespace varnu {

static DEFINE_SPINLOCK(pin_lock);

void pin_remove(fs_pin *p) {
  spin_lock(&pin_lock);
  hlist_del_init(&p->m_node);
  hlist_del_init(&p->s_node);
  spin_unlock(&pin_lock);
  spin_lock_irq(&p->wait.lock);
  p->done = 1;
  __wake_up_locked(&p->wait, TASK_NORMAL, 0);
  spin_unlock_irq(&p->wait.lock);
}

void pin_insert_group(fs_pin *p, vfsmount *m, hlist_anchor *group) {
  spin_lock(&pin_lock);
  if (group) hlist_add_head(&p->s_node, group);
  hlist_add_head(&p->m_node, &real_mount(m)->pins);
  spin_unlock(&pin_lock);
}

void pin_insert(fs_pin *p, vfsmount *m) { pin_insert_group(p, m, &m->sb->s_pins); }

// Entered under the RCU read lock, which keeps the pin's memory; leaves it
// held on return.
void pin_kill(fs_pin *p) {
  if (!p) {
    rcu_read_unlock();
    return;
  }
  wait_entry wait;
  init_wait_entry(&wait, 0);
  spin_lock_irq(&p->wait.lock);
  if (likely(!p->done)) {
    p->done = -1;
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    p->kill(p);
    return;
  }
  if (p->done > 0) {
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    return;
  }
  // Another killer runs: wait for its pin_remove.
  wait.func = autoremove_wake_function;
  __add_wait_queue(&p->wait, &wait);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    schedule();
    rcu_read_lock();
    if (likely(list_empty(&wait.task_list))) break;
    // Woken by something else: look again.
    spin_lock_irq(&p->wait.lock);
    if (p->done > 0) {
      spin_unlock_irq(&p->wait.lock);
      break;
    }
  }
  __set_current_state(TASK_RUNNING);
  rcu_read_unlock();
}

void mnt_pin_kill(mount *m) {
  for (;;) {
    rcu_read_lock();
    hlist_link *first = READ_ONCE(m->pins.first);
    if (!first) {
      rcu_read_unlock();
      break;
    }
    pin_kill(hlist_entry(first, fs_pin, m_node));
  }
}

void group_pin_kill(hlist_anchor *group) {
  for (;;) {
    rcu_read_lock();
    hlist_link *first = READ_ONCE(group->first);
    if (!first) {
      rcu_read_unlock();
      break;
    }
    pin_kill(hlist_entry(first, fs_pin, s_node));
  }
}

}  // namespace varnu
