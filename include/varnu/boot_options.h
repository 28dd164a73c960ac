// Boot options and initcalls: the three passes that hand the command line's
// words to their handlers (early, main, and the words after "--"), the first
// program's argument and environment vectors, and the routine that calls one
// initcall with its checks.
#pragma once

#include <varnu/init.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

// The first program's vectors: "init" and up to 32 argument words; "HOME=/",
// "TERM=varnu" and further environment entries (33 in all).  A null pointer
// ends each.  The words point into `static_command_line`.
constexpr unsigned MAX_INIT_ARGS = 32;
constexpr unsigned MAX_INIT_ENVS = 32;
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];

// The overflow marker: "init" or "env" and the word that did not fit; once
// set no further word is added, and start-up panics when the console is up.
extern const char *panic_later;
extern const char *panic_param;

// Settings of this code's options.
extern char *execute_command;          // "init="
extern char *ramdisk_execute_command;  // "rdinit="
extern int reset_devices;
extern bool initcall_debug;

// The command-line copies start-up keeps in boot memory: the permanent one
// (read by the per-level passes), the scratch copy each level parses, and
// the one the main pass splits in place.
extern char *saved_command_line;
extern char *initcall_command_line;
extern char *static_command_line;

// The early pass over boot_command_line, once (later calls do nothing), or
// over a given text.
void parse_early_param();
void parse_early_options(char *cmdline);

// The passes' word handlers, for parse_args; each returns 0.
int do_early_param(char *param, char *val, const char *doing, void *arg);
int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
int repair_env_string(char *param, char *val, const char *doing, void *arg);

// The initcalls never to call ("initcall_blacklist="), newest first.
struct blacklist_entry {
  list_link next;
  char *buf;  // the function's name
};
extern list_link blacklisted_initcalls;

// Calls one initcall (or a module's init function) with its checks; the
// function's result, or -EPERM when it is blacklisted.
int do_one_initcall(initcall_t fn);
bool initcall_blacklisted(initcall_t fn);

// The pre-processor-start run, and levels 0 to 7 each after its option pass.
void do_pre_smp_initcalls();
void do_initcalls();

}  // namespace varnu
