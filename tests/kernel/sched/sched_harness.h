// Test scaffolding for the scheduler on the host port: boots the real
// scheduler on the simulated machine (sched_init on CPU 0, whose boot
// thread - the test body - becomes swapper/0; CPU 1 brought up into its
// idle loop), takes the interrupts the way the platform will (the
// reschedule message into scheduler_ipi, the CP0 timer as a 1 ms tick into
// update_process_times, whose TIMER softirq runs at irq_exit), creates
// kernel tasks through sched_fork/wake_up_new_task, serves stop_one_cpu
// with stopper tasks in the stop class, and tears it all down again.
// Header-only test code.
#pragma once

#include <cstring>
#include <deque>
#include <set>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/signal_undefs.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/wait_undefs.h"

#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/signal.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/hrtimer.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/kthread_task_placeholder.h>
#include <varnu/sched.h>
#include <varnu/mmzone.h>
#include <varnu/nsproxy.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/exit.h>
#include <varnu/sched/task.h>
#include <varnu/sched_placeholders.h>
#include <varnu/timer.h>
#include <varnu/wait.h>

#include "../../../kernel/fork_placeholders.h"
#include "../pid_env.h"
#include "../../../kernel/sched/sched.h"

namespace varnu {
// The credential and per-user caches (made by cred_init, uid_cache_init).
extern kmem_cache *cred_jar;
extern kmem_cache *uid_cachep;
}  // namespace varnu

namespace varnu::host {
void rcu_idle_state_reset();
}

namespace varnu::test {

constexpr u64 MS = 1000000;

// A kernel task of a test.
struct ktask {
  task_struct t{};
  thread_stack_head head{};
  std::function<void()> fn;
  bool finished = false;  // its function returned
  bool released = false;  // the last reference went after its final switch
};

struct harness_options {
  bool two_cpus = true;
  bool tick = true;  // a 1 ms tick on every CPU
  bool stoppers = true;
};

class sched_harness {
 public:
  explicit sched_harness(host::machine &m, harness_options opt = {}) : m_(m), opt_(opt) {
    self_ = this;
    host::rcu_idle_state_reset();  // RCU's idle tracking of a fresh machine
    jiffies = 0;
    nr_cpu_ids = 2;
    __cpu_online_mask = cpumask{{1}};
    __cpu_active_mask = cpumask{{1}};
    __cpu_possible_mask = cpumask{{3}};
    __cpu_present_mask = cpumask{{3}};
    sched_placeholders = sched_placeholder_hooks{};
    sched_placeholders.put_task_struct = [](task_struct *p) { return self_->released(p); };
    sched_placeholders.stop_one_cpu = [](unsigned cpu, int (*fn)(void *), void *arg) {
      return self_->stop_one_cpu(cpu, fn, arg);
    };
    host::set_thread_exit([] { do_task_dead(); });
    host::set_irq_dispatcher([] { self_->dispatch(); });

    // The boot thread becomes swapper/0.
    boot_.t.stack = host::boot_head(0);
    host::boot_head(0)->task = &boot_.t;
    init_task_fields(&boot_.t, "boot", PF_KTHREAD);
    sched_init();
    sched_clock_init();
    init_timers();
    softirq_init();
    set_c0_status(IRQ_LINES);
    if (opt_.tick) arm_tick();
    local_irq_enable();

    if (opt_.two_cpus) bring_up_cpu1();
    if (opt_.stoppers) {
      for (unsigned c = 0; c < (opt_.two_cpus ? 2u : 1u); c++) make_stopper(c);
    }
  }

  ~sched_harness() {
    // Every task still around loses its fiber.
    host::set_irq_dispatcher(nullptr);
    for (auto &k : tasks_) {
      if (k->head.host_thread) host::thread_release(&k->head);
      if (!k->released && (k->t.flags & PF_KTHREAD)) free_kthread_struct(&k->t);
    }
    if (reaper_) reaper_(this);  // only tests that fork link fork
    kthreadd_task = nullptr;
    list_init(&kthread_create_list);
    hrtimers_reset_for_test();
    cpupri_cleanup(&def_root_domain.cpupri);
    cpudl_cleanup(&def_root_domain.cpudl);
    sched_placeholders = sched_placeholder_hooks{};
    __cpu_online_mask = cpumask{{1}};
    __cpu_active_mask = cpumask{{1}};
    jiffies = 0;
    self_ = nullptr;
  }

  // --- Tasks ---

  // Creates a kernel task (fork's scheduler steps) and, unless `wake` is
  // false, wakes it.  `cpu` >= 0 pins it there.
  ktask *spawn(const char *name, std::function<void()> fn, int cpu = -1, bool wake = true) {
    auto kt = std::make_unique<ktask>();
    ktask *k = kt.get();
    tasks_.push_back(std::move(kt));
    k->fn = std::move(fn);
    k->t.stack = &k->head;
    k->head.task = &k->t;
    k->head.cpu = smp_processor_id();
    init_task_fields(&k->t, name, PF_KTHREAD);
    // As fork copies it from the parent.
    k->t.se.load = current->se.load;
    host::thread_init(&k->head, task_entry, k);
    int r = sched_fork(0, &k->t);
    EXPECT_EQ(r, 0);
    if (cpu >= 0) pin(&k->t, cpu);
    if (wake) wake_up_new_task(&k->t);
    return k;
  }

  static void pin(task_struct *p, int cpu) {
    cpumask m{{0}};
    cpumask_set_cpu(static_cast<unsigned>(cpu), &m);
    EXPECT_EQ(set_cpus_allowed_ptr(p, &m), 0);
  }

  // Runs CPU 0's idle loop (the test body is swapper/0) until pred holds,
  // or virtual time reaches `limit_ns`, or the machine stalls; true when
  // pred holds.
  bool run_until(const std::function<bool()> &pred, u64 limit_ns = UINT64_MAX) {
    bool stop = false;
    u64 saved = host::time_limit();
    host::set_time_limit(limit_ns);
    host::set_idle_hook([&](bool woke) {
      if (host::this_cpu() != 0) return;
      if (!woke || pred() || host::now() >= limit_ns) {
        stop = true;
        set_tsk_need_resched(current);
      }
    });
    while (!pred() && !stop) do_idle();
    host::set_idle_hook(nullptr);
    host::set_time_limit(saved);
    return pred();
  }

  // Lets `ns` of virtual time pass with CPU 0 idle (its tasks run).
  void run_for(u64 ns) {
    u64 end = host::now() + ns;
    run_until([&] { return host::now() >= end; }, end);
  }

  // Every task has ended its function (stoppers and kthreadd aside; a
  // forked task once it is dead and off its processor).
  bool all_finished() {
    for (auto &k : tasks_)
      // Workqueue workers live on until the machine goes.
      if (!k->finished && !is_stopper(k.get()) && &k->t != kthreadd_task && !(k->t.flags & PF_WQ_WORKER))
        return false;
    for (task_struct *t : forked())
      if (!(t->flags & PF_WQ_WORKER) && (t->state != TASK_DEAD || t->on_cpu)) return false;
    return true;
  }

  // Starts kthreadd (from the test body, on CPU 0) and publishes it, as
  // rest_init does: kthread_create works from then on, from tasks (the
  // test body is an idle task and must not sleep: see in_task).
  // Its threads are forked (kernel_thread): the harness then gives
  // kthreadd what the copy reads of its parent, and reaps every forked
  // task at its end (as exit and reaping will).
  task_struct *start_kthreadd() {
    ktask *k = spawn("kthreadd", [] { kthreadd(nullptr); }, -1, false);
    prepare_forks(&k->t);
    wake_up_new_task(&k->t);
    kthreadd_task = &k->t;
    return kthreadd_task;
  }

  // The tasks fork made (not the harness), in creation order.
  std::vector<task_struct *> forked() {
    std::vector<task_struct *> v;
    if (!forks_) return v;
    for (list_link *l = init_task.tasks.next; l != &init_task.tasks; l = l->next) {
      task_struct *t = list_entry(l, task_struct, tasks);
      if (!find(t)) v.push_back(t);
    }
    return v;
  }

  // Runs fn in a kernel task and CPU 0's idle loop until it returned (or
  // the limit passed); true when it returned.
  bool in_task(std::function<void()> fn, u64 limit_ns = 1000 * MS, int cpu = -1) {
    ktask *k = spawn("test", std::move(fn), cpu);
    return run_until([k] { return k->finished; }, host::now() + limit_ns);
  }

  // While set, every fork fails (with -EAGAIN: the thread limit).
  void fail_forks(bool on) { max_threads = on ? 0 : saved_max_threads_; }

  // Every task the harness made, in creation order.
  const std::vector<std::unique_ptr<ktask>> &tasks() const { return tasks_; }

  // The ktask of a task the harness made, or null.
  ktask *find(const task_struct *p) {
    for (auto &k : tasks_)
      if (&k->t == p) return k.get();
    return nullptr;
  }

  // Sends p a signal (sets its pending flag); `kill` makes it SIGKILL.
  void signal(task_struct *p, bool kill = false) {
    if (kill) sigaddset(&p->pending.signal, SIGKILL);
    set_tsk_thread_flag(p, TIF_SIGPENDING);
  }
  void clear_signal(task_struct *p) {
    sigdelset(&p->pending.signal, SIGKILL);
    clear_tsk_thread_flag(p, TIF_SIGPENDING);
  }

  task_struct *idle(unsigned cpu) { return cpu == 0 ? &boot_.t : &idle1_.t; }

  static void init_task_fields(task_struct *t, const char *name, unsigned flags) {
    t->state = TASK_RUNNING;
    atomic_set(&t->usage, 1);
    t->flags = flags;
    t->prio = t->base_prio = t->nice_prio = DEFAULT_PRIO;
    t->policy = SCHED_NORMAL;
    t->rt_prio = 0;
    t->sched_class = &fair_sched_class;
    cpumask_copy(&t->cpus_allowed, cpu_possible_mask);
    t->allowed_count = static_cast<int>(cpumask_weight(cpu_possible_mask));
    t->pid = next_pid_++;
    // Root with every capability, as the boot task (no references taken:
    // the harness never commits or releases credentials).
    t->real_cred = t->cred = &init_cred;
    strncpy(t->comm, name, sizeof t->comm - 1);
    spin_lock_init(&t->pi_lock);
    spin_lock_init(&t->reported_split.lock);
    t->wake_q.next = nullptr;
    plist_link_init(&t->push_node, MAX_PRIO);
    rb_clear_node(&t->dl_push_node);
    set_load_weight(t);
  }

  unsigned ticks(unsigned cpu) const { return ticks_[cpu]; }
  // Non-zero: kernel_thread fails with it (the copy's pid allocation
  // fails, so every step before it is undone).
  // Extra work for the tick handler (after the scheduler's), per CPU.
  std::function<void()> on_tick;

 private:
  // Software interrupts 0 and 1 and the timer.
  static constexpr unsigned long IRQ_LINES = 0x8300;

  struct stop_work {
    int (*fn)(void *);
    void *arg;
    int ret;
    bool done;
  };
  struct stopper {
    ktask *task = nullptr;
    spinlock lock = __SPIN_LOCK_UNLOCKED;
    std::deque<stop_work *> queue;
  };

  static void task_entry(task_struct *prev, void *arg) {
    ktask *k = static_cast<ktask *>(arg);
    schedule_tail(prev);
    k->fn();
    k->finished = true;
    do_task_dead();
  }

  // What fork copies from kthreadd: the signal records, the family
  // links, credentials and a pid (in a pid namespace of the harness's
  // own), and the caches.
  void prepare_forks(task_struct *p) {
    forks_ = true;
    reaper_ = [](sched_harness *h) { h->reap_forked(); };
    fork_placeholders = {};
    atomic_set(&sig_.sigcnt, 1);
    atomic_set(&sig_.live, 1);
    sig_.nr_threads = 1;
    list_init(&sig_.thread_head);
    list_add_tail(&p->thread_node, &sig_.thread_head);
    for (auto &r : sig_.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    init_waitqueue_head(&sig_.wait_chldexit);
    init_sigpending(&sig_.shared_pending);
    init_sigpending(&p->pending);
    mutex_init(&sig_.cred_guard_mutex);
    atomic_set(&sh_.count, 1);
    spin_lock_init(&sh_.siglock);
    p->signal = &sig_;
    p->sighand = &sh_;
    p->group_leader = p;
    p->real_parent = p->parent = &init_task;
    list_init(&p->children);
    list_init(&p->sibling);
    list_init(&p->thread_group);
    spin_lock_init(&p->alloc_lock);
    list_init(&init_task.tasks);
    list_init(&init_task.children);
    list_add_tail(&p->tasks, &init_task.tasks);
    nr_threads = 1;

    cred_init();
    uid_cache_init();
    cred *c = prepare_kernel_cred(nullptr);
    p->real_cred = c;
    p->cred = get_cred(c);
    atomic_inc(&c->user->processes);
    pids_ = std::make_unique<host::pid_env>();
    p->pid = p->tgid = pids_->give(p, 2);
    for (pid_type t : {PIDTYPE_PGID, PIDTYPE_SID}) {
      p->pids[t].pid = p->pids[PIDTYPE_PID].pid;
      attach_pid(p, t);
    }

    // The boot namespaces (kthreadd never exits, so it takes no reference;
    // each fork takes its own).
    p->nsproxy = &init_nsproxy;
    atomic_set(&init_nsproxy.count, 1);
    saved_ram_ = totalram_pages;
    totalram_pages = 131072;  // 512 MiB: room for the thread limit
    // fork_init sets the calling task's process limits: the test body
    // lends it kthreadd's records.
    task_struct *body = current;
    signal_state *body_sig = body->signal;
    body->signal = &sig_;
    fork_init();
    body->signal = body_sig;
    saved_max_threads_ = max_threads;
    proc_caches_init();
  }

  // Releases every forked task (dead or not: the test is over) as reaping
  // does, then kthreadd's records and the caches.
  void reap_forked() {
    for (task_struct *p : forked()) {
      // References callers kept (kthread_create's) go with the test; a
      // task still alive (a workqueue worker) loses its fiber.
      if (p->state != TASK_DEAD) {
        if (task_thread_info(p)->host_thread) host::thread_release(task_thread_info(p));
        p->state = TASK_DEAD;
      }
      atomic_set(&p->usage, 1);
      release_task(p);
    }
    host::rcu_grace_period();
    task_struct *k = kthreadd_task;
    for (pid_type t : {PIDTYPE_PGID, PIDTYPE_SID}) detach_pid(k, t);
    atomic_dec(&k->real_cred->user->processes);
    exit_creds(k);
    k->real_cred = k->cred = nullptr;
    host::rcu_grace_period();
    pids_.reset();
    hlist_del_init(&root_user.uidhash_node);
    kmem_cache_destroy(cred_jar);
    kmem_cache_destroy(uid_cachep);
    list_init(&init_task.tasks);
    proc_caches_reset_for_test();
    fork_placeholders = {};
    totalram_pages = saved_ram_;
    max_threads = saved_max_threads_;
    forks_ = false;
    reaper_ = nullptr;
  }

  // True for the harness's own tasks (tasks made by fork are freed by the
  // task code).
  bool released(task_struct *p) {
    for (auto &k : tasks_) {
      if (&k->t == p) {
        k->released = true;
        if (p->flags & PF_KTHREAD) free_kthread_struct(p);
        host::thread_release(&k->head);
        return true;
      }
    }
    return false;
  }

  bool is_stopper(const ktask *k) const {
    for (auto &s : stoppers_)
      if (s.task == k) return true;
    return false;
  }

  void bring_up_cpu1() {
    idle1_.t.stack = &idle1_.head;
    idle1_.head.task = &idle1_.t;
    idle1_.head.cpu = 1;
    init_task_fields(&idle1_.t, "idle1", PF_KTHREAD);
    init_idle(&idle1_.t, 1);
    cpumask_set_cpu(1, &__cpu_online_mask);
    cpumask_set_cpu(1, &__cpu_active_mask);
    {
      rq *rq = cpu_rq(1);
      unsigned long flags;
      spin_lock_irqsave(&rq->lock, flags);
      set_rq_online(rq);
      spin_unlock_irqrestore(&rq->lock, flags);
    }
    update_sysctl();
    m_.start_cpu(1, &idle1_.head, [](void *) {
      set_c0_status(IRQ_LINES);
      if (self_->opt_.tick) self_->arm_tick();
      cpu_startup_entry(0);
    }, nullptr);
  }

  void make_stopper(unsigned cpu) {
    stoppers_.emplace_back();
    stopper *s = &stoppers_.back();
    char name[16];
    snprintf(name, sizeof name, "migration/%u", cpu);
    ktask *k = spawn(name, [this, s] { stopper_loop(s); }, static_cast<int>(cpu), false);
    s->task = k;
    sched_set_stop_task(static_cast<int>(cpu), &k->t);
    wake_up_new_task(&k->t);
  }

  void stopper_loop(stopper *s) {
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      unsigned long flags;
      spin_lock_irqsave(&s->lock, flags);
      stop_work *w = s->queue.empty() ? nullptr : s->queue.front();
      if (w) s->queue.pop_front();
      spin_unlock_irqrestore(&s->lock, flags);
      if (!w) {
        schedule();
        continue;
      }
      __set_current_state(TASK_RUNNING);
      w->ret = w->fn(w->arg);
      smp_store_release(&w->done, true);
    }
  }

  int stop_one_cpu(unsigned cpu, int (*fn)(void *), void *arg) {
    stop_work w{fn, arg, 0, false};
    stopper &s = stoppers_.at(cpu);
    unsigned long flags;
    spin_lock_irqsave(&s.lock, flags);
    s.queue.push_back(&w);
    spin_unlock_irqrestore(&s.lock, flags);
    wake_up_process(&s.task->t);
    // The work lives in our frame: wait for it (an idle task polls).
    while (!smp_load_acquire(&w.done)) {
      if (is_idle_task(current))
        do_idle();
      else
        yield();
    }
    return w.ret;
  }

  void arm_tick() {
    unsigned c = host::this_cpu();
    next_tick_[c] = (host::now() / MS + 1) * MS;
    write_c0_compare(host::count_at(next_tick_[c]));
  }

  // The platform's interrupt dispatch: bracketed as irq_enter/irq_exit.
  void dispatch() {
    irq_enter();
    unsigned cpu = host::this_cpu();
    unsigned long pend = read_c0_cause() & read_c0_status() & 0xff00;
    if (pend & (0x100u << cpu)) {
      clear_c0_cause(0x100u << cpu);
      scheduler_ipi();
    }
    if (pend & 0x8000) tick(cpu);
    irq_exit();
  }

  void tick(unsigned cpu) {
    // Every tick missed while the CPU could not take it counts.
    while (next_tick_[cpu] <= host::now()) {
      next_tick_[cpu] += MS;
      ticks_[cpu]++;
      if (cpu == 0) {
        jiffies++;
        calc_global_load(1);
      }
      update_process_times(0);
      if (on_tick) on_tick();
    }
    write_c0_compare(host::count_at(next_tick_[cpu]));
  }

  host::machine &m_;
  harness_options opt_;
  ktask boot_, idle1_;
  std::vector<std::unique_ptr<ktask>> tasks_;
  std::deque<stopper> stoppers_;
  // kthreadd's signal records, once start_kthreadd made it a parent.
  bool forks_ = false;
  void (*reaper_)(sched_harness *) = nullptr;
  signal_state sig_{};
  sighand_table sh_{};
  unsigned long saved_ram_ = 0;
  int saved_max_threads_ = 0;
  std::unique_ptr<host::pid_env> pids_;
  u64 next_tick_[2] = {};
  unsigned ticks_[2] = {};
  static inline int next_pid_ = 1;
  static inline sched_harness *self_ = nullptr;
};

}  // namespace varnu::test
