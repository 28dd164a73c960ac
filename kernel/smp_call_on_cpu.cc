// Calling a function in task context on a chosen CPU: a work item on the
// system workqueue bound to it, waited for.  Kept apart from the
// cross-CPU interrupt calls so that code using those does not pull in the
// workqueues.
#include <varnu/completion.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/smp.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

struct smp_call_on_cpu_struct {
  work_item work;
  completion done;
  int (*func)(void *);
  void *data;
  int ret;
};

void smp_call_on_cpu_callback(work_item *work) {
  auto *sscs = container_of(work, smp_call_on_cpu_struct, work);
  sscs->ret = sscs->func(sscs->data);
  complete(&sscs->done);
}

}  // namespace

// The phys flag asks for the physical CPU; every CPU of this system is one.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool) {
  if (cpu >= nr_cpu_ids || !cpu_online(cpu)) return -ENXIO;
  smp_call_on_cpu_struct sscs{};
  init_completion(&sscs.done);
  sscs.func = func;
  sscs.data = par;
  INIT_WORK(&sscs.work, smp_call_on_cpu_callback);
  queue_work_on(cpu, system_wq, &sscs.work);
  wait_for_completion(&sscs.done);
  return sscs.ret;
}

}  // namespace varnu
