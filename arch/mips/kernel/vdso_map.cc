// Mapping the per-process extra pages at exec: the delay-slot emulation
// page, the vDSO's time data ("[vvar]") and its code ("[vdso]").
#include <mips/vdso.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

// The page below the user limit that the floating-point emulator's
// delay-slot frames use.
constexpr unsigned long DELAY_SLOT_PAGE = 0x7FFFF000;

// The time data page has no pages of its own: it is inserted by frame.
special_mapping vdso_vvar_mapping = {.name = "[vvar]", .pages = nullptr, .fault = nullptr, .mremap = nullptr};

}  // namespace

int arch_setup_additional_pages(bprm *, int) {
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  long ret = 0;
  const unsigned long size = vdso_image_o32.size;
  unsigned long addr = mmap_region(nullptr, DELAY_SLOT_PAGE, PAGE_SIZE,
                                   VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, 0);
  if (IS_ERR_VALUE(addr)) {
    ret = static_cast<long>(addr);
    goto out;
  }
  addr = get_unmapped_area(nullptr, 0, size + PAGE_SIZE, 0, 0);
  if (IS_ERR_VALUE(addr)) {
    ret = static_cast<long>(addr);
    goto out;
  }
  {
    vm_area_struct *vvar = _install_special_mapping(mm, addr, PAGE_SIZE, VM_READ | VM_MAYREAD, &vdso_vvar_mapping);
    if (IS_ERR(vvar)) {
      ret = PTR_ERR(vvar);
      goto out;
    }
    ret = remap_pfn_range(vvar, addr, virt_to_pfn(&vdso_data_page), PAGE_SIZE, vm_get_page_prot(VM_READ));
    if (ret) goto out;
    vm_area_struct *code = _install_special_mapping(mm, addr + PAGE_SIZE, size,
                                                    VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
                                                    &vdso_image_o32.mapping);
    if (IS_ERR(code)) {
      ret = PTR_ERR(code);
      goto out;
    }
    mm->context.vdso = addr + PAGE_SIZE;
  }
out:
  up_write(&mm->mmap_sem);
  return static_cast<int>(ret);
}

}  // namespace varnu
