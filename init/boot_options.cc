// Boot options: the early pass, the main pass with its fallback for words
// no option consumes (they go to the first program's environment or
// arguments), the pass over the words after "--", and the options of the
// start-up code itself (console log level, the first program, device reset).
#include <mips/bootinfo.h>
#include <varnu/boot_options.h>
#include <varnu/cmdline.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/setup_placeholders.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>

namespace varnu {

const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=varnu", nullptr};
const char *panic_later;
const char *panic_param;

char *execute_command;
char *ramdisk_execute_command;
int reset_devices;

char *saved_command_line;
char *initcall_command_line;
char *static_command_line;

namespace {

// The early pass works on a copy, so boot_command_line stays intact.
char tmp_cmdline[COMMAND_LINE_SIZE] __initdata;
bool early_options_done __initdata;

const setup_record *setup_begin() { return boot_setup_table.start; }
const setup_record *setup_end() { return boot_setup_table.end; }

// The main pass's lookup: true when an ordinary option consumed the word or
// an early option is named by it exactly (it was handled by the early pass).
bool __init obsolete_checksetup(char *line) {
  bool had_early_param = false;
  for (const setup_record *p = setup_begin(); p < setup_end(); p++) {
    size_t n = strlen(p->name);
    if (!parameqn(line, p->name, n)) continue;
    if (p->early_only) {
      if (line[n] == '\0' || line[n] == '=') had_early_param = true;
    } else if (p->handler(line + n)) {
      return true;
    }
  }
  return had_early_param;
}

}  // namespace

int repair_env_string(char *param, char *val, const char *, void *) {
  if (!val) return 0;
  size_t n = strlen(param);
  if (val == param + n + 1) {
    val[-1] = '=';
  } else if (val == param + n + 2) {
    // The value was quoted: the opening quote sat in the gap.
    val[-2] = '=';
    memmove(val - 1, val, strlen(val) + 1);
  }
  return 0;
}

int __init do_early_param(char *param, char *val, const char *, void *) {
  for (const setup_record *p = setup_begin(); p < setup_end(); p++) {
    bool named = p->early_only && parameq(param, p->name);
    // A console is offered to the early console as well.
    bool console = strcmp(param, "console") == 0 && strcmp(p->name, "earlycon") == 0;
    if ((named || console) && p->handler(val) != 0) pr_warn("Malformed early option '%s'\n", param);
  }
  return 0;
}

void __init parse_early_options(char *cmdline) {
  parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void __init parse_early_param() {
  if (early_options_done) return;
  strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
  parse_early_options(tmp_cmdline);
  early_options_done = true;
}

int __init unknown_bootoption(char *param, char *val, const char *doing, void *arg) {
  repair_env_string(param, val, doing, arg);

  if (obsolete_checksetup(param)) return 0;

  // A parameter of a module that is not present.
  const char *dot = strchr(param, '.');
  if (dot && (!val || dot < val)) return 0;

  if (panic_later) return 0;

  if (val) {
    // An environment entry: replaces the entry of the same name.
    unsigned i;
    for (i = 0; envp_init[i]; i++) {
      if (i == MAX_INIT_ENVS) {
        panic_later = "env";
        panic_param = param;
      }
      if (!strncmp(param, envp_init[i], static_cast<size_t>(val - param))) break;
    }
    envp_init[i] = param;
  } else {
    unsigned i;
    for (i = 0; argv_init[i]; i++) {
      if (i == MAX_INIT_ARGS) {
        panic_later = "init";
        panic_param = param;
      }
    }
    argv_init[i] = param;
  }
  return 0;
}

int __init set_init_arg(char *param, char *val, const char *doing, void *arg) {
  if (panic_later) return 0;
  repair_env_string(param, val, doing, arg);
  unsigned i;
  for (i = 0; argv_init[i]; i++) {
    if (i == MAX_INIT_ARGS) {
      panic_later = "init";
      panic_param = param;
      return 0;
    }
  }
  argv_init[i] = param;
  return 0;
}

// --- The options of start-up ----------------------------------------------------------

namespace {

constexpr int CONSOLE_LOGLEVEL_QUIET = 4;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;

int __init loglevel(char *str) {
  int level;
  if (get_option(&str, &level)) {
    console_printk[0] = level;
    return 0;
  }
  return -EINVAL;
}

int __init quiet_kernel(char *) {
  console_printk[0] = CONSOLE_LOGLEVEL_QUIET;
  return 0;
}

int __init debug_kernel(char *) {
  console_printk[0] = CONSOLE_LOGLEVEL_DEBUG;
  return 0;
}

// "init=" and "rdinit=" drop the argument words given before them.
int __init init_setup(char *str) {
  execute_command = str;
  for (unsigned i = 1; i < MAX_INIT_ARGS; i++) argv_init[i] = nullptr;
  return 1;
}

int __init rdinit_setup(char *str) {
  ramdisk_execute_command = str;
  for (unsigned i = 1; i < MAX_INIT_ARGS; i++) argv_init[i] = nullptr;
  return 1;
}

int __init set_reset_devices(char *) {
  reset_devices = 1;
  return 1;
}

}  // namespace

__setup("rdinit=", rdinit_setup);
__setup("init=", init_setup);
early_param("loglevel", loglevel);
early_param("quiet", quiet_kernel);
early_param("debug", debug_kernel);
__setup("reset_devices", set_reset_devices);

}  // namespace varnu
