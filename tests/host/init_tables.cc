// Host port: the tables the boot-option passes and the initcall runner walk.
// The boot options are those of the kernel objects linked into the test
// program (their records land in the section "varnu_setup"); tests may point
// boot_setup_table at a table of their own.  The initcall runs are empty
// until a test sets initcall_levels and initcall_early_start.
#include <varnu/init.h>

extern "C" const varnu::setup_record __start_varnu_setup[] __attribute__((weak));
extern "C" const varnu::setup_record __stop_varnu_setup[] __attribute__((weak));

namespace varnu {

setup_table boot_setup_table = {__start_varnu_setup, __stop_varnu_setup};

initcall_t *initcall_levels[9];
initcall_t *initcall_early_start;
initcall_t *con_initcall_start, *con_initcall_end;

}  // namespace varnu

namespace varnu::host {

// Back to the linked records and empty initcall runs.
void init_tables_reset() {
  boot_setup_table = {__start_varnu_setup, __stop_varnu_setup};
  for (auto &l : initcall_levels) l = nullptr;
  initcall_early_start = nullptr;
}

}  // namespace varnu::host
