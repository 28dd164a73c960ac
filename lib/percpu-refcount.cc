// Switchable per-CPU references: initialisation, the mode switches, kill
// and revival.  Mode switches are serialised by percpu_ref_switch_lock; a
// switch to atomic mode completes in an RCU-sched callback, and a new mode
// decision for the same reference waits for it on percpu_ref_switch_waitq.
#include <varnu/percpu-refcount.h>

#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

DEFINE_SPINLOCK(percpu_ref_switch_lock);
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

unsigned long *percpu_count_ptr(percpu_ref *ref) {
  return reinterpret_cast<unsigned long *>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

void percpu_ref_call_confirm_rcu(rcu_callback *rcu) {
  percpu_ref *ref = container_of(rcu, percpu_ref, rcu);
  ref->switch_confirmation(ref);
  WRITE_ONCE(ref->switch_confirmation, nullptr);
  wake_up_all(&percpu_ref_switch_waitq);
  // The reference taken when the switch started.
  percpu_ref_put(ref);
}

// Every CPU now sees atomic mode: fold the words into count at once.
void percpu_ref_switch_to_atomic_rcu(rcu_callback *rcu) {
  percpu_ref *ref = container_of(rcu, percpu_ref, rcu);
  unsigned long *percpu_count = percpu_count_ptr(ref);
  unsigned long count = 0;
  for_each_possible_cpu(cpu) count += *per_cpu_ptr(percpu_count, cpu);
  // One addition: gets and puts of count since the switch stay counted.
  atomic_add(static_cast<int>(count - PERCPU_COUNT_BIAS), &ref->count);
  WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref (%pf) <= 0 (%ld) after switching to atomic",
            reinterpret_cast<void *>(ref->release), static_cast<long>(atomic_read(&ref->count)));
  percpu_ref_call_confirm_rcu(rcu);
}

void percpu_ref_noop_confirm_switch(percpu_ref *) {}

void __percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch) {
  if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
    if (confirm_switch) confirm_switch(ref);
    return;
  }
  ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
  ref->switch_confirmation = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
  percpu_ref_get(ref);  // dropped after the confirmation
  call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref *ref) {
  unsigned long *percpu_count = percpu_count_ptr(ref);
  if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC)) return;
  atomic_add(static_cast<int>(PERCPU_COUNT_BIAS), &ref->count);
  // The words must read zero before any CPU can see per-CPU mode: the
  // release below orders these stores before the flag change.
  for_each_possible_cpu(cpu) *per_cpu_ptr(percpu_count, cpu) = 0;
  smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

// Called with percpu_ref_switch_lock held (interrupts disabled); may drop
// it to sleep until a switch to atomic mode of this reference completes.
void __percpu_ref_switch_mode(percpu_ref *ref, percpu_ref_func_t *confirm_switch) {
  if (READ_ONCE(ref->switch_confirmation))
    (void)___wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->switch_confirmation), TASK_UNINTERRUPTIBLE, 0, 0,
                        spin_unlock_irq(&percpu_ref_switch_lock);
                        schedule(); spin_lock_irq(&percpu_ref_switch_lock));
  if (ref->atomic_forced || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
    __percpu_ref_switch_to_atomic(ref, confirm_switch);
  else
    __percpu_ref_switch_to_percpu(ref);
}

}  // namespace

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp) {
  // The flags live in the pointer's low bits.
  constexpr size_t align = alignof(unsigned long) > (1u << __PERCPU_REF_FLAG_BITS) ? alignof(unsigned long)
                                                                                  : (1u << __PERCPU_REF_FLAG_BITS);
  unsigned long start_count = 0;
  ref->percpu_count_ptr = reinterpret_cast<unsigned long>(__alloc_percpu_gfp(sizeof(unsigned long), align, gfp));
  if (!ref->percpu_count_ptr) return -ENOMEM;
  ref->atomic_forced = flags & PERCPU_REF_INIT_ATOMIC;
  if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
  else
    start_count += PERCPU_COUNT_BIAS;
  if (flags & PERCPU_REF_INIT_DEAD)
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
  else
    start_count++;
  atomic_set(&ref->count, static_cast<int>(start_count));
  ref->release = release;
  ref->switch_confirmation = nullptr;
  return 0;
}

void percpu_ref_exit(percpu_ref *ref) {
  unsigned long *percpu_count = percpu_count_ptr(ref);
  if (!percpu_count) return;
  // A switch still in progress would fold freed words.
  WARN_ON_ONCE(ref->switch_confirmation);
  free_percpu(percpu_count);
  ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch) {
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  ref->atomic_forced = true;
  __percpu_ref_switch_mode(ref, confirm_switch);
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_percpu(percpu_ref *ref) {
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  ref->atomic_forced = false;
  __percpu_ref_switch_mode(ref, nullptr);
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill) {
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %pf!", __func__,
            reinterpret_cast<void *>(ref->release));
  ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
  __percpu_ref_switch_mode(ref, confirm_kill);
  percpu_ref_put(ref);  // the initial reference
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(percpu_ref *ref) {
  unsigned long flags;
  spin_lock_irqsave(&percpu_ref_switch_lock, flags);
  WARN_ON_ONCE(!percpu_ref_is_zero(ref));
  ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
  percpu_ref_get(ref);
  __percpu_ref_switch_mode(ref, nullptr);
  spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

}  // namespace varnu
