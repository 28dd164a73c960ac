// Initcalls: the routine that calls one initcall with its timing report,
// its checks for leaked processor state and its name-based blacklist, and
// the runs of the initcall tables (the pre-processor-start run, then levels
// 0 to 7, each after the option pass named after it).
#include <mips/thread_info.h>
#include <varnu/boot_options.h>
#include <varnu/bootmem.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kallsyms.h>
#include <varnu/irqflags.h>
#include <varnu/list.h>
#include <varnu/moduleparam.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/setup_placeholders.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

// Boot memory is never released, so the list outlives start-up and still
// refuses a module's init function of a listed name.
list_link blacklisted_initcalls = LIST_LINK_INIT(blacklisted_initcalls);

const char *const initcall_level_names[8] = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

namespace {


// "initcall_blacklist=a,b": the list is split in place, so the word (cut at
// its first comma) still reaches the first program's environment (the
// handler does not consume it).
int __init initcall_blacklist(char *str) {
  char *entry_name;
  while ((entry_name = strsep(&str, ",")) != nullptr) {
    printk(KERN_DEBUG "blacklisting initcall %s\n", entry_name);
    auto *entry = static_cast<blacklist_entry *>(__alloc_bootmem(sizeof(blacklist_entry), SMP_CACHE_BYTES,
                                                                 BOOTMEM_LOW_LIMIT));
    entry->buf = static_cast<char *>(__alloc_bootmem(strlen(entry_name) + 1, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
    strcpy(entry->buf, entry_name);
    list_add(&entry->next, &blacklisted_initcalls);
  }
  return 0;
}

// A symbol name with a module's bracketed name is at most this long.
constexpr size_t SYMBOL_NAME_LEN = 256;

int do_one_initcall_debug(initcall_t fn) {
  void *f = reinterpret_cast<void *>(fn);
  printk(KERN_DEBUG "calling  %pF @ %i\n", f, current->pid);
  s64 calltime = ktime_get();
  int ret = fn();
  s64 rettime = ktime_get();
  long long duration = static_cast<long long>(static_cast<u64>(rettime - calltime) >> 10);
  printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", f, ret, duration);
  return ret;
}

void do_initcall_level(int level) {
  if (saved_command_line && initcall_command_line) {
    strcpy(initcall_command_line, saved_command_line);
    parse_args(initcall_level_names[level], initcall_command_line, __start___param, builtin_param_count(),
               static_cast<s16>(level), static_cast<s16>(level), nullptr, repair_env_string);
  }
  for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++) do_one_initcall(*fn);
}

}  // namespace

__setup("initcall_blacklist=", initcall_blacklist);

bool initcall_blacklisted(initcall_t fn) {
  if (list_empty(&blacklisted_initcalls)) return false;
  char name[SYMBOL_NAME_LEN];
  sprint_symbol_no_offset(name, reinterpret_cast<unsigned long>(fn));
  // A module's function carries " [module]".
  if (char *blank = strchr(name, ' ')) *blank = '\0';
  for (blacklist_entry *e : list_entries(&blacklisted_initcalls, blacklist_entry, next)) {
    if (!strcmp(name, e->buf)) {
      printk(KERN_DEBUG "initcall %s blacklisted\n", name);
      return true;
    }
  }
  return false;
}

int do_one_initcall(initcall_t fn) {
  thread_stack_head *ti = current_thread_info();
  int count = ti->preempt_count;

  if (initcall_blacklisted(fn)) return -EPERM;

  int ret = initcall_debug ? do_one_initcall_debug(fn) : fn();

  char msgbuf[64];
  msgbuf[0] = 0;
  if (ti->preempt_count != count) {
    strlcpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
    ti->preempt_count = count;
  }
  if (irqs_disabled()) {
    strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
    local_irq_enable();
  }
  if (msgbuf[0])
    warn_slowpath_fmt("init/main", 801, "initcall %pF returned with %s\n", reinterpret_cast<void *>(fn), msgbuf);
  return ret;
}

void __init do_pre_smp_initcalls() {
  for (initcall_t *fn = initcall_early_start; fn < initcall_levels[0]; fn++) do_one_initcall(*fn);
}

void __init do_initcalls() {
  for (int level = 0; level < 8; level++) do_initcall_level(level);
}

}  // namespace varnu
