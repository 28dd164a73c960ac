// target-only
// The boot-option and initcall tables of the image, as the linker script
// lays them out in the boot-only data.
#include <varnu/init.h>

extern "C" const varnu::setup_record __setup_start[], __setup_end[];
extern "C" varnu::initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
    __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[], __initcall7_start[],
    __initcall_end[];
extern "C" varnu::initcall_t __con_initcall_start[], __con_initcall_end[];

namespace varnu {

setup_table boot_setup_table = {__setup_start, __setup_end};

initcall_t *initcall_levels[9] = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};
initcall_t *initcall_early_start = __initcall_start;
initcall_t *con_initcall_start = __con_initcall_start;
initcall_t *con_initcall_end = __con_initcall_end;

}  // namespace varnu
