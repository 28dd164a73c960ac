// Boot-only code and data.  Functions marked __init and data marked
// __initdata or __initconst live between __init_begin and __init_end and
// are released once the first program has started; nothing may use them
// after that.  The host build keeps them as ordinary code and data.
#pragma once

#include <varnu/compiler.h>

#ifdef VARNU_HOST
#define __init
#define __initdata
#define __initconst
#else
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.data")
#endif

#include <varnu/types.h>

namespace varnu {

// --- Boot options ---------------------------------------------------------------
//
// A boot option is a record in the table `__setup_start` .. `__setup_end`
// (boot-only data, link order): its name, its handler and whether only the
// early pass handles it.  A name ending in "=" takes a value; one without is
// matched as a whole word or (main pass) as a prefix.  The early pass hands
// an early handler the value (null for a bare word); the main pass hands an
// ordinary handler the rest of the word after the name, and a non-zero
// result consumes the word.
struct setup_record {
  const char *name;
  int (*handler)(char *);
  int early_only;
};
static_assert(sizeof(setup_record) == 12);

// The records the option passes visit.  On the target these are the link
// table's bounds; host tests point them at tables of their own.
struct setup_table {
  const setup_record *start, *end;
};
extern setup_table boot_setup_table;

// --- Initcalls -----------------------------------------------------------------------

typedef int (*initcall_t)();

// The bounds of the initcall runs: `initcall_levels`[L] is the start of level
// L (0 "early" to 7 "late") and [8] the end of level 7; the pre-processor-
// start ("early") run lies from `initcall_early_start` up to level 0.
extern initcall_t *initcall_levels[9];
extern initcall_t *initcall_early_start;
extern const char *const initcall_level_names[8];

}  // namespace varnu

#ifdef VARNU_HOST
// Host programs: the boot options of the objects linked into a test program
// land in "varnu_setup" (bracketed by the host linker's __start_/__stop_
// symbols); the initcall records are kept but never walked.
#define __setup_section "varnu_setup"
#define __initcall_section(level) "varnu_initcall_" level
#else
#define __setup_section ".init.setup"
#define __initcall_section(level) ".initcall" level ".init"
#endif

#define __setup_record(str, id, fn, early)                                                          \
  static const ::varnu::setup_record __setup_##id __used __section(__setup_section) __aligned(4) = { \
      str, fn, early}
// An ordinary boot option, handled by the main pass.
#define __setup(str, fn) __setup_record(str, fn, fn, 0)
// An early boot option, handled only by the early pass.
#define early_param(str, fn) __setup_record(str, fn, fn, 1)

#define __define_initcall(fn, level, id) \
  static const ::varnu::initcall_t __initcall_##fn##id __used __section(__initcall_section(level)) = fn

// The runs and levels: the pre-processor-start run, then levels 0 to 7; the
// "s" forms are a later sub-level of their level, rootfs one of level 5.
#define early_initcall(fn) __define_initcall(fn, "early", early)
#define pure_initcall(fn) __define_initcall(fn, "0", 0)
#define core_initcall(fn) __define_initcall(fn, "1", 1)
#define core_initcall_sync(fn) __define_initcall(fn, "1s", 1s)
#define postcore_initcall(fn) __define_initcall(fn, "2", 2)
#define arch_initcall(fn) __define_initcall(fn, "3", 3)
#define arch_initcall_sync(fn) __define_initcall(fn, "3s", 3s)
#define subsys_initcall(fn) __define_initcall(fn, "4", 4)
#define fs_initcall(fn) __define_initcall(fn, "5", 5)
#define rootfs_initcall(fn) __define_initcall(fn, "rootfs", rootfs)
#define device_initcall(fn) __define_initcall(fn, "6", 6)
#define late_initcall(fn) __define_initcall(fn, "7", 7)
#define late_initcall_sync(fn) __define_initcall(fn, "7s", 7s)
// Run by console_init, not by the initcall levels.
#ifdef VARNU_HOST
#define console_initcall(fn) \
  static const ::varnu::initcall_t __con_initcall_##fn __used __section("varnu_con_initcall") = fn
#else
#define console_initcall(fn) \
  static const ::varnu::initcall_t __con_initcall_##fn __used __section(".con_initcall.init") = fn
#endif
