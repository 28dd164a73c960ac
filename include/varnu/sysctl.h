// Sysctl tables.
//
// PLACEHOLDER: the table record and the integer handler as the scheduler's
// files under /proc/sys/kernel need them; the kernel-services issue (the
// sysctl core) replaces this header, registers the tables and builds
// proc_dointvec for real (kernel/sched/sched_placeholders.cc holds the
// stand-in handler).
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct ctl_table;
typedef int proc_handler(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
  const char *procname;
  void *data;
  int maxlen;
  unsigned short mode;
  proc_handler *handler;
};

// Reads or writes one integer (the table's data) as decimal text.
int proc_dointvec(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

}  // namespace varnu
