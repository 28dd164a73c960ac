// Sysctl tables: the rows behind the files under /proc/sys, and the value
// handlers that convert between the text a process reads or writes and the
// variable in the kernel.
//
// Numeric files read as numbers separated by tabs with a final newline and
// take numbers separated by blanks (decimal, 0x hexadecimal, 0 octal).
// With kernel.sysctl_writes_strict = 1 (the default) a write at a non-zero
// file position is accepted and ignored by the numeric handlers, and
// continues the string at that position for the string handlers.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct ctl_table;
struct ctl_table_header;
struct ctl_table_poll;

// A value handler: (row, write flag, user buffer, length in/out, position
// in/out) -> 0 or a negative error.  On entry *lenp is the size of the
// user buffer; on return the bytes produced (read) or consumed (write);
// *ppos advances by that many.
using proc_handler = int(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// One row; a table ends with a row whose procname is NULL.  The handler
// comes before the child so that a value row is written as {procname,
// data, maxlen, mode, handler}.
struct ctl_table {
  const char *procname;
  void *data;   // the variable (for some handlers a selector, or NULL)
  int maxlen;   // bytes of the variable; strings: with the NUL; bitmaps: bits
  u16 mode;     // file permissions; 0555 for directories
  ::varnu::proc_handler *proc_handler;  // NULL for directories
  ctl_table *child;  // set for a directory row
  ctl_table_poll *poll;
  void *extra1;  // min/max handlers: the minimum, or NULL
  void *extra2;  // min/max handlers: the maximum, or NULL
};

// kernel.sysctl_writes_strict: -1 a write at a non-zero position parses as
// at 0; 0 the same with a one-time warning; 1 (default) the numeric
// handlers ignore it and the string handlers continue at that position.
enum { SYSCTL_WRITES_LEGACY = -1, SYSCTL_WRITES_WARN = 0, SYSCTL_WRITES_STRICT = 1 };
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dostring_coredump;
proc_handler proc_dointvec;
proc_handler proc_douintvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_minmax_sysadmin;
proc_handler proc_dointvec_minmax_coredump;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
proc_handler proc_taint;
proc_handler proc_do_cad_pid;

// Registers a nested table under /proc/sys (rows with a child become
// directories); NULL on failure.  Served by the /proc/sys file code.
ctl_table_header *register_sysctl_table(ctl_table *table);

// The base tables: kernel, vm, fs, debug and dev.
extern ctl_table sysctl_base_table[];
// Registers them; called once by the /proc/sys set-up.
int sysctl_init();

}  // namespace varnu
