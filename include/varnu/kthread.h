// Kernel threads: every one is forked by `kthreadd` (process 2) on request,
// sleeps until its creator wakes it, and is then controlled through its
// record (stop, park, bind).  Kthread workers: one dedicated thread that
// runs queued work items one at a time, in queueing order.
#pragma once

#include <varnu/completion.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/stdarg.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
int wake_up_process(task_struct *p);

// --- The record of one kernel thread ------------------------------------------------

// Bits of kthread::flags (atomic bit operations only).
enum : unsigned {
  KTHREAD_IS_PER_CPU = 0,
  KTHREAD_SHOULD_STOP = 1,
  KTHREAD_SHOULD_PARK = 2,
  KTHREAD_IS_PARKED = 3,
};

struct kthread {
  unsigned long flags;
  unsigned int cpu;  // the CPU of a per-CPU thread
  void *data;        // the thread function's argument
  completion parked;
  completion exited;
};

// A creation request, from the creator's call until the new thread took it.
struct kthread_create_request {
  int (*threadfn)(void *data);
  void *data;
  int node;
  task_struct *result;  // the new task or an error pointer
  completion *done;     // exchanged with NULL by whichever side finishes or gives up first
  list_link list;
};

extern list_link kthread_create_list;
extern spinlock kthread_create_lock;
extern task_struct *kthreadd_task;

// --- Creating threads -------------------------------------------------------------------

// A sleeping thread that runs threadfn(data) once woken, named by the
// format (at most 15 characters); an error pointer on failure (-ENOMEM,
// -EINTR when the creator got a fatal signal, or fork's error).
task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt, ...)
    __attribute__((format(printf, 4, 5)));
task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt,
                                      va_list args) __attribute__((format(printf, 4, 0)));
#define kthread_create(threadfn, data, namefmt, ...) \
  ::varnu::kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
// Creates and wakes; the task or an error pointer.
#define kthread_run(threadfn, data, namefmt, ...)                                          \
  ({                                                                                       \
    ::varnu::task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
    if (!::varnu::IS_ERR(__k)) ::varnu::wake_up_process(__k);                             \
    __k;                                                                                   \
  })
// A thread bound to `cpu`, named by namefmt with the CPU number as its one
// argument; unparking binds it there again.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt);

// Restrict a created, not yet woken thread to one CPU or a mask; user
// space can no longer change its affinity.
void kthread_bind(task_struct *p, unsigned int cpu);
void kthread_bind_mask(task_struct *p, const cpumask *mask);

// --- Controlling threads -------------------------------------------------------------

// Asks the thread to stop, waits until it exited; its exit code (-EINTR
// when it was stopped before its function ran).
int kthread_stop(task_struct *k);
bool kthread_should_stop();
bool kthread_should_park();
bool kthread_freezable_should_stop(bool *was_frozen);
// 0, or -ENOSYS when the task is exiting.
int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
void kthread_parkme();

void *kthread_data(task_struct *k);
void *kthread_probe_data(task_struct *k);
// The record of a kernel thread (warns when `k` is none).
struct kthread *to_kthread(task_struct *k);
// Stores the calling thread's record in its task.
void set_kthread_struct(struct kthread *kt);
// Frees the record with the task descriptor.
void free_kthread_struct(task_struct *k);
int tsk_fork_get_node(task_struct *tsk);

// The body of process 2.
int kthreadd(void *unused);

// --- Kthread workers ------------------------------------------------------------------

struct kthread_work;
typedef void (*kthread_work_func_t)(kthread_work *work);

enum : unsigned { KTW_FREEZABLE = 1u << 0 };

struct kthread_worker {
  unsigned int flags;
  spinlock lock;  // taken with interrupts off
  list_link work_list;
  list_link delayed_work_list;
  task_struct *task;
  kthread_work *current_work;
};

struct kthread_work {
  list_link node;  // empty when not queued
  kthread_work_func_t func;
  kthread_worker *worker;  // set at first queueing, never changed
  int canceling;           // queueing is refused while non-zero
};

struct kthread_delayed_work {
  kthread_work work;
  timer_list timer;
};

void kthread_delayed_work_timer_fn(unsigned long data);

void __kthread_init_worker(kthread_worker *worker, const char *name, void *key);
#define kthread_init_worker(worker) ::varnu::__kthread_init_worker((worker), "(worker)->lock", nullptr)

inline void kthread_init_work(kthread_work *work, kthread_work_func_t fn) {
  list_init(&work->node);
  work->func = fn;
  work->worker = nullptr;
  work->canceling = 0;
}
inline void kthread_init_delayed_work(kthread_delayed_work *dwork, kthread_work_func_t fn) {
  kthread_init_work(&dwork->work, fn);
  setup_timer(&dwork->timer, kthread_delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork), TIMER_IRQSAFE);
}

int kthread_worker_fn(void *worker_ptr);
kthread_worker *kthread_create_worker(unsigned int flags, const char *namefmt, ...)
    __attribute__((format(printf, 2, 3)));
kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
void kthread_destroy_worker(kthread_worker *worker);

bool kthread_queue_work(kthread_worker *worker, kthread_work *work);
bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
void kthread_flush_work(kthread_work *work);
void kthread_flush_worker(kthread_worker *worker);
bool kthread_cancel_work_sync(kthread_work *work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork);

}  // namespace varnu
