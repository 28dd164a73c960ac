// PLACEHOLDER (the virtual-memory issue, subsystem 8, owns these): the
// kernel's address space `init_mm` and the fault path's hooks into the
// memory manager (include/varnu/mm_struct.h), all unset; and the tasks
// issue's `show_unhandled_signals` (1 by default).
#include <mips/trap_services.h>
#include <varnu/compiler.h>
#include <varnu/mm_struct.h>

namespace varnu {

mm_struct init_mm = {
    .pgd = swapper_pg_dir,
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .context = {},
    .cpu_vm_mask = {},
    .mmap_base = 0,
    .task_size = 0,
    .start_brk = 0,
    .brk = 0,
    .get_unmapped_area = nullptr,
    .mmap = nullptr,
    .area_tree = RB_ROOT_INIT,
    .area_cache_seq = 0,
    .highest_end = 0,
    .nr_ptes = ATOMIC_INIT(0),
    .map_count = 0,
    .page_table_lock = __SPIN_LOCK_UNLOCKED,
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .mmlist = LIST_LINK_INIT(init_mm.mmlist),
};

vm_fault_placeholder_hooks vm_fault_placeholders;

__weak int show_unhandled_signals = 1;

}  // namespace varnu
