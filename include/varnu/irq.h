// The generic interrupt layer: descriptors, chips and flow handlers,
// actions and handler threads, and line control (enable/disable, affinity,
// wake-up).
//
// Every interrupt number 0-159 has one static descriptor.  A controller
// driver gives a number a chip (an operations table) and a flow handler;
// the flow handler decides the order of mask, acknowledge, unmask and
// end-of-interrupt calls and runs the actions drivers installed.  An action
// may have a thread function, run in a "irq/%d-%s" kernel thread.
#pragma once

#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/kref.h>
#include <varnu/spinlock.h>
#include <varnu/preempt.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

constexpr unsigned int NR_IRQS = 160;
extern const unsigned int nr_irqs;

struct irq_desc;
struct irq_data;
struct irq_domain;
struct irq_domain_ops;
struct task_struct;
struct module;
struct device;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct register_frame;

// Handler results, ORed over the actions of a line.
enum irqreturn_t : int { IRQ_UNHANDLED = 0, IRQ_SERVED = 1, IRQ_WAKE_THREAD = 2 };
using irq_handler_t = irqreturn_t (*)(int irq, void *dev_id);
using irq_flow_handler_t = void (*)(irq_desc *desc);

// Trigger types (bits 0-3 of the state, settings and request flag words).
enum : unsigned int {
  IRQ_TRIGGER_NONE = 0,
  IRQ_TRIGGER_RISING = 1,
  IRQ_TRIGGER_FALLING = 2,
  IRQ_TRIGGER_BOTH = 3,
  IRQ_TRIGGER_HIGH = 4,
  IRQ_TRIGGER_LOW = 8,
  IRQ_TRIGGER_LEVEL_MASK = 0xc,
  IRQ_TRIGGER_MASK = 0xf,
};

// State word (common data), the flags the chip layer sees.
enum : unsigned int {
  IRQ_ST_NO_BALANCE = 0x400,
  IRQ_ST_PER_CPU = 0x800,
  IRQ_ST_AFFINITY_SET = 0x1000,
  IRQ_ST_LEVEL = 0x2000,
  IRQ_ST_WAKEUP = 0x4000,
  IRQ_ST_MOVE_IN_TASK = 0x8000,
  IRQ_ST_DISABLED = 0x10000,
  IRQ_ST_MASKED = 0x20000,
  IRQ_ST_INPROGRESS = 0x40000,
  IRQ_ST_WAKEUP_ARMED = 0x80000,
  IRQ_ST_AFFINITY_MANAGED = 0x200000,
};

// Settings word (irq_modify_status may change IRQF_MODIFY_MASK).
enum : unsigned int {
  IRQ_LEVEL = 0x100,
  IRQ_PER_CPU = 0x200,
  IRQ_NOPROBE = 0x400,
  IRQ_NOREQUEST = 0x800,
  IRQ_NOAUTOEN = 0x1000,
  IRQ_NOBALANCE = 0x2000,
  IRQ_MOVE_IN_TASK = 0x4000,
  IRQ_NESTED = 0x8000,
  IRQ_NOTHREAD = 0x10000,
  IRQ_PERCPU_COOKIE = 0x20000,
  IRQ_POLLED = 0x40000,
  IRQ_EAGER_DISABLE = 0x80000,
  IRQF_MODIFY_MASK = 0xfff0f,
};

// Core state word (under the descriptor lock only).
enum : unsigned int {
  IRQS_AUTODETECT = 0x001,
  IRQS_SPURIOUS_OFF = 0x002,
  IRQS_POLLING = 0x008,
  IRQS_ONESHOT_MODE = 0x020,
  IRQS_REPLAY = 0x040,
  IRQS_WAITING = 0x080,
  IRQS_PENDING = 0x200,
  IRQS_PM_SUSPENDED = 0x800,
};

// Request flags (the flags argument and the action's flags word).
enum : unsigned long {
  IRQ_REQ_SHARED = 0x80,
  IRQ_REQ_PROBE_SHARED = 0x100,
  IRQ_REQ_TIMER = 0x200,
  IRQ_REQ_PERCPU = 0x400,
  IRQ_REQ_NOBALANCING = 0x800,
  IRQ_REQ_IRQPOLL = 0x1000,
  IRQ_REQ_ONESHOT = 0x2000,
  IRQ_REQ_NO_SUSPEND = 0x4000,
  IRQ_REQ_FORCE_RESUME = 0x8000,
  IRQ_REQ_NO_THREAD = 0x10000,
  IRQ_REQ_EARLY_RESUME = 0x20000,
  IRQ_REQ_COND_SUSPEND = 0x40000,
};

// Thread flag bits of an action.
enum : unsigned long {
  IRQ_THREAD_RUN = 0,
  IRQ_THREAD_WARNED = 1,
  IRQ_THREAD_AFFINITY = 2,
  IRQ_THREAD_FORCED = 3,
};

// Chip flag bits.
enum : unsigned long {
  IRQCHIP_TYPE_MASKED = 0x01,
  IRQCHIP_EOI_ONLY_HANDLED = 0x02,
  IRQCHIP_MASK_SUSPEND = 0x04,
  IRQCHIP_ONOFFLINE = 0x08,
  IRQCHIP_NO_SET_WAKE = 0x10,
  IRQCHIP_ONESHOT_OK = 0x20,
  IRQCHIP_EOI_THREAD = 0x40,
};

// Result of irq_set_affinity and irq_set_type of a chip.
enum : int {
  IRQ_SET_MASK_OK = 0,
  IRQ_SET_MASK_OK_NOCOPY = 1,
  IRQ_SET_MASK_OK_DONE = 2,
};

// preempt_count: the mask of every interrupt context (softirq, hard
// interrupt, NMI); the offsets are in preempt.h.
constexpr int IRQ_CONTEXT_MASK = 0x1fff00;

struct irq_chip {
  device *parent_device;
  const char *name;
  unsigned int (*irq_startup)(irq_data *d);
  void (*irq_shutdown)(irq_data *d);
  void (*irq_enable)(irq_data *d);
  void (*irq_disable)(irq_data *d);
  void (*irq_ack)(irq_data *d);
  void (*irq_mask)(irq_data *d);
  void (*irq_mask_ack)(irq_data *d);
  void (*irq_unmask)(irq_data *d);
  void (*irq_eoi)(irq_data *d);
  int (*irq_set_affinity)(irq_data *d, const cpumask *dest, bool force);
  int (*irq_retrigger)(irq_data *d);
  int (*irq_set_type)(irq_data *d, unsigned int flow_type);
  int (*irq_set_wake)(irq_data *d, unsigned int on);
  void (*irq_bus_lock)(irq_data *d);
  void (*irq_bus_sync_unlock)(irq_data *d);
  void (*irq_cpu_online)(irq_data *d);
  void (*irq_cpu_offline)(irq_data *d);
  void (*irq_suspend)(irq_data *d);
  void (*irq_resume)(irq_data *d);
  void (*irq_pm_shutdown)(irq_data *d);
  void (*irq_calc_mask)(irq_data *d);
  void (*irq_print_chip)(irq_data *d, seq_file *p);
  int (*irq_request_resources)(irq_data *d);
  void (*irq_release_resources)(irq_data *d);
  void (*irq_compose_msi_msg)(irq_data *d, msi_msg *msg);
  void (*unused_28)(irq_data *d);
  int (*irq_get_irqchip_state)(irq_data *d, int which, bool *state);
  int (*irq_set_irqchip_state)(irq_data *d, int which, bool state);
  int (*irq_set_vcpu_affinity)(irq_data *d, void *vcpu_info);
  void (*unused_32)(irq_data *d);
  void (*unused_33)(irq_data *d);
  unsigned long flags;
};
static_assert(sizeof(irq_chip) == 34 * 4 || sizeof(void *) != 4);

// Data shared by the descriptor and its irq_data.
struct irq_common_data {
  unsigned int state_use_accessors;
  void *handler_data;
  ::varnu::msi_desc *msi_desc;
  cpumask affinity;
};

// The view of a line passed to every chip operation.
struct irq_data {
  u32 mask;
  unsigned int irq;
  unsigned long hwirq;
  irq_common_data *common;
  irq_chip *chip;
  irq_domain *domain;
  void *chip_data;
};

inline unsigned int irqd_state(const irq_data *d) { return d->common->state_use_accessors; }
inline bool irqd_irq_disabled(const irq_data *d) { return irqd_state(d) & IRQ_ST_DISABLED; }
inline bool irqd_irq_masked(const irq_data *d) { return irqd_state(d) & IRQ_ST_MASKED; }
inline bool irqd_irq_inprogress(const irq_data *d) { return irqd_state(d) & IRQ_ST_INPROGRESS; }
inline bool irqd_is_per_cpu(const irq_data *d) { return irqd_state(d) & IRQ_ST_PER_CPU; }
inline bool irqd_is_level_type(const irq_data *d) { return irqd_state(d) & IRQ_ST_LEVEL; }
inline bool irqd_is_wakeup_set(const irq_data *d) { return irqd_state(d) & IRQ_ST_WAKEUP; }
inline unsigned int irqd_get_trigger_type(const irq_data *d) { return irqd_state(d) & IRQ_TRIGGER_MASK; }
inline cpumask *irq_data_get_affinity_mask(irq_data *d) { return &d->common->affinity; }
inline void *irq_data_get_irq_chip_data(irq_data *d) { return d->chip_data; }

struct irqaction {
  irq_handler_t handler;
  void *dev_id;
  void *percpu_dev_id;
  irqaction *next;
  irq_handler_t thread_fn;
  task_struct *thread;
  irqaction *secondary;
  unsigned int irq;
  unsigned long flags;
  unsigned long thread_flags;
  unsigned long thread_mask;
  const char *name;
  void *dir;
};
static_assert(sizeof(irqaction) == 13 * 4 || sizeof(void *) != 4);

// Told, from a work item, the new CPU mask after each affinity change of
// its line.  Supplied by its user; the line holds one reference while it is
// registered and each queued notification one more; release runs when the
// last goes.
struct irq_affinity_notifier {
  unsigned int irq;
  ::varnu::kref kref;
  work_item work;
  void (*notify)(irq_affinity_notifier *notify, const cpumask *mask);
  void (*release)(::varnu::kref *ref);
};

struct irq_desc {
  ::varnu::irq_common_data irq_common_data;
  ::varnu::irq_data irq_data;
  unsigned int *kstat_irqs;  // per-CPU counter
  irq_flow_handler_t handle_irq;
  irqaction *action;
  unsigned int status_use_accessors;  // settings word
  unsigned int istate;                // core state word
  unsigned int depth;
  unsigned int wake_depth;
  unsigned int irq_count;
  unsigned long last_unhandled;
  unsigned int irqs_unhandled;
  atomic_t threads_handled;
  int threads_handled_last;
  spinlock lock;
  cpumask *percpu_enabled;
  const cpumask *percpu_affinity;
  const cpumask *affinity_hint;
  irq_affinity_notifier *affinity_notify;
  unsigned long threads_oneshot;
  atomic_t threads_active;
  waitqueue_head wait_for_threads;
  unsigned int nr_actions;
  unsigned int no_suspend_depth;
  unsigned int cond_suspend_depth;
  unsigned int force_resume_depth;
  void *dir;
  module *owner;
  const char *name;
};

// --- Descriptors ----------------------------------------------------------

irq_desc *irq_to_desc(unsigned int irq);
irq_data *irq_get_irq_data(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);
inline irq_desc *irq_data_to_desc(irq_data *d) { return irq_to_desc(d->irq); }
inline irq_chip *irq_desc_get_chip(irq_desc *desc) { return desc->irq_data.chip; }
inline irq_chip *irq_get_chip(unsigned int irq) {
  irq_data *d = irq_get_irq_data(irq);
  return d ? d->chip : nullptr;
}
inline void *irq_get_handler_data(unsigned int irq) {
  irq_desc *d = irq_to_desc(irq);
  return d ? d->irq_common_data.handler_data : nullptr;
}
inline void *irq_desc_get_handler_data(irq_desc *desc) { return desc->irq_common_data.handler_data; }

// The mask new interrupts get ("irqaffinity=" at boot, 0x3 otherwise).
extern cpumask irq_default_affinity;

int generic_handle_irq(unsigned int irq);
struct irq_domain;
// Entry for a caller holding a hardware number: interrupt context around
// the flow handler of the number (hwirq itself, or its mapping in domain
// when lookup is true), with regs as the interrupted frame.  A number that
// is 0 or out of range goes to ack_bad_irq and gives -EINVAL.
int __handle_domain_irq(irq_domain *domain, unsigned long hwirq, bool lookup, register_frame *regs);
inline void generic_handle_irq_desc(irq_desc *desc) { desc->handle_irq(desc); }

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                      const cpumask *affinity);
inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node) {
  return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
void irq_free_descs(unsigned int from, unsigned int cnt);
void irq_mark_irq(unsigned int irq);

// check bits of __irq_get_desc_lock.
enum : unsigned int {
  IRQ_GET_DESC_CHECK_GLOBAL = 1,
  IRQ_GET_DESC_CHECK_PERCPU = 3,
};
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus);

int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity);

void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);

int early_irq_init();
int irq_affinity_setup(char *str);

// The interrupted register frame of the interrupt being handled.
register_frame *get_irq_regs();
register_frame *set_irq_regs(register_frame *new_regs);

// --- Chips and flow handlers ------------------------------------------------

extern irq_chip no_irq_chip;
extern irq_chip dummy_irq_chip;
extern irqaction chained_action;
irqreturn_t no_action(int irq, void *dev_id);

int irq_startup(irq_desc *desc, bool resend);
void irq_shutdown(irq_desc *desc);
void irq_enable(irq_desc *desc);
void irq_disable(irq_desc *desc);
void irq_percpu_enable(irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(irq_desc *desc, unsigned int cpu);
void mask_irq(irq_desc *desc);
void unmask_irq(irq_desc *desc);
void unmask_threaded_irq(irq_desc *desc);
int __irq_set_trigger(irq_desc *desc, unsigned long flags);
void irq_cpu_online();
void irq_cpu_offline();
int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg);
int irq_chip_pm_get(irq_data *data);
int irq_chip_pm_put(irq_data *data);

int irq_set_chip(unsigned int irq, irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, msi_desc *entry);
void irq_modify_status(unsigned int irq, unsigned int clr, unsigned int set);
inline void irq_set_status_flags(unsigned int irq, unsigned int set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, unsigned int clr) { irq_modify_status(irq, clr, 0); }
inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
inline void irq_set_chip_and_handler(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle) {
  irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);

void handle_simple_irq(irq_desc *desc);
void handle_untracked_irq(irq_desc *desc);
void handle_level_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_percpu_irq(irq_desc *desc);
void handle_percpu_devid_irq(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);
void handle_nested_irq(unsigned int irq);

irqreturn_t handle_irq_event(irq_desc *desc);
irqreturn_t handle_irq_event_percpu(irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(irq_desc *desc, unsigned int *flags);
void __irq_wake_thread(irq_desc *desc, irqaction *action);
bool irq_may_run(irq_desc *desc);

// Spurious-interrupt accounting and replay of lost edges.
extern bool noirqdebug;
void note_interrupt(irq_desc *desc, irqreturn_t action_ret);
void check_irq_resend(irq_desc *desc);

// --- Requests and handler threads -------------------------------------------

// Handler threading forced by the "threadirqs" boot option.
extern bool force_irqthreads;
int setup_forced_irqthreads(char *arg);

// The number a platform gives for an interrupt that is not connected.
constexpr unsigned int IRQ_NOTCONNECTED = 1u << 31;

irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev_id);
inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev) {
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id);
int setup_irq(unsigned int irq, irqaction *act);
void remove_irq(unsigned int irq, irqaction *act);
void free_irq(unsigned int irq, void *dev_id);
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, irqaction *act);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, irqaction *act);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
void irq_wake_thread(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);
int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id);
int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id);
void devm_free_irq(device *dev, unsigned int irq, void *dev_id);

// --- Line control ------------------------------------------------------------

int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void __disable_irq(irq_desc *desc);
void __enable_irq(irq_desc *desc);
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
int irq_set_affinity_locked(irq_data *data, const cpumask *mask, bool force);
int irq_do_set_affinity(irq_data *data, const cpumask *mask, bool force);
int __irq_set_affinity(unsigned int irq, const cpumask *mask, bool force);
inline int irq_set_affinity(unsigned int irq, const cpumask *mask) { return __irq_set_affinity(irq, mask, false); }
inline int irq_force_affinity(unsigned int irq, const cpumask *mask) { return __irq_set_affinity(irq, mask, true); }
int irq_set_affinity_hint(unsigned int irq, const cpumask *m);
// Registers notify for the line (NULL unregisters); the previous notifier
// loses the line's reference.  0, or -EINVAL without descriptor.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier *notify);
// The notifier's work function.
void irq_affinity_notify(work_item *work);
int setup_affinity(irq_desc *desc, cpumask *mask);
int irq_select_affinity_usr(unsigned int irq);
void irq_set_thread_affinity(irq_desc *desc);

int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int set_irq_wake_real(unsigned int irq, unsigned int on);

// Hard-interrupt context of this CPU.
void irq_enter();
void irq_exit();

// Processor port: a number without a handler.
void ack_bad_irq(unsigned int irq);

// Back to the state after boot (every descriptor at defaults, bitmap
// empty): host tests.
void irq_reset_for_test();

}  // namespace varnu

// Domains (they use the records above).
#include <varnu/irqdomain.h>
