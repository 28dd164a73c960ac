// Page faults of user addresses and what is built on them: pinning the
// pages behind user addresses, access to another process's memory, frame
// vectors, fault-safe kernel access and the page-descriptor report.
//
// The fault request record, the fault flags and result bits and the area
// records live in <varnu/mm_struct.h>; the page-table entry operations in
// <mips/pgtable.h>.
#pragma once

#include <mips/pgtable.h>
#include <varnu/compiler.h>
#include <varnu/mm_struct.h>
#include <varnu/types.h>

#ifndef __user
#define __user  // marks a user-space address
#endif

namespace varnu {

struct page;
struct task_struct;
struct mem_cgroup;

// ---- Faults ---------------------------------------------------------------------------

// Resolves one fault of address inside vma (the caller holds mmap_sem for
// reading and has checked the access against the area's flags); the
// fault result bits.  With VM_FAULT_RETRY mmap_sem has been released.
unsigned int handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags);

// Steps of the handler, also used by the page cache's map_pages (which
// installs each cached page with alloc_set_pte).
unsigned int __do_fault(fault_request *vmf);
unsigned int do_page_mkwrite(fault_request *vmf);
unsigned int finish_fault(fault_request *vmf);
unsigned int alloc_set_pte(fault_request *vmf, mem_cgroup *memcg, page *pg);
unsigned int finish_mkwrite_fault(fault_request *vmf);
unsigned int do_wp_page(fault_request *vmf);
unsigned int wp_page_copy(fault_request *vmf);
unsigned int do_swap_page(fault_request *vmf);
void fault_dirty_shared_page(vm_area_struct *vma, page *pg);

// Bytes of cached file pages mapped around a read fault (4096: off).
extern unsigned long fault_around_bytes;
int fault_around_bytes_get(void *data, u64 *val);
int fault_around_bytes_set(void *data, u64 val);
int fault_around_debugfs();

// The frame of the first zero page; a frame is a zero page when it lies
// within the colour block that starts there.
extern unsigned long zero_pfn;
int init_zero_pfn();
bool is_zero_pfn(unsigned long pfn);
// The zero page's frame for a user address (of the address's colour).
unsigned long my_zero_pfn(unsigned long addr);

// "norandmaps": no address-space randomisation.
extern int randomize_va_space;
int disable_randmaps(char *s);

// ---- Pinning user pages -----------------------------------------------------------------

enum : unsigned int {
  FOLL_TOUCH = 0x0002,
  FOLL_GET = 0x0004,
  FOLL_DUMP = 0x0008,
  FOLL_FORCE = 0x0010,
  FOLL_NOWAIT = 0x0020,
  FOLL_POPULATE = 0x0040,
  FOLL_SPLIT = 0x0080,
  FOLL_HWPOISON = 0x0100,
  FOLL_NUMA = 0x0200,
  FOLL_MIGRATION = 0x0400,
  FOLL_TRIED = 0x0800,
  FOLL_MLOCK = 0x1000,
  FOLL_REMOTE = 0x2000,
  FOLL_COW = 0x4000,
};
// FOLL_WRITE (0x0001) is with the area records.

long __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                      unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *nonblocking);
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas);
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                           int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags);
long get_user_pages_remote(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *locked);
// The page mapped at address without faulting: a page, nullptr (a fault is
// needed) or an error pointer (-EFAULT; -EEXIST for a frame without a
// descriptor).  *page_mask is always 0 here.
page *follow_page_mask(vm_area_struct *vma, unsigned long address, unsigned int foll_flags,
                       unsigned int *page_mask);
int fixup_user_fault(task_struct *tsk, mm_struct *mm, unsigned long address, unsigned int fault_flags,
                     bool *unlocked);
long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
page *get_dump_page(unsigned long addr);

// ---- Another process's memory --------------------------------------------------------------

struct iovec;
// Copies between the caller's buffers and another process's memory: the
// bytes copied (a partial copy is not an error) or a negative error.
extern "C" long sys_process_vm_readv(int pid, const iovec __user *lvec, unsigned long liovcnt,
                                     const iovec __user *rvec, unsigned long riovcnt, unsigned long flags);
extern "C" long sys_process_vm_writev(int pid, const iovec __user *lvec, unsigned long liovcnt,
                                      const iovec __user *rvec, unsigned long riovcnt, unsigned long flags);

int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int __access_remote_vm(task_struct *tsk, mm_struct *mm, unsigned long addr, void *buf, int len,
                       unsigned int gup_flags);

// ---- Frame vectors ---------------------------------------------------------------------

struct frame_vector {
  unsigned int nr_allocated;  // slots allocated
  unsigned int nr_frames;     // slots filled
  bool got_ref;               // each slot's page holds one reference
  bool is_pfns;               // the slots hold frame numbers, not page pointers
  void *ptrs[];               // page pointers or frame numbers
};

frame_vector *frame_vector_create(unsigned int nr_frames);
void frame_vector_destroy(frame_vector *vec);
int get_vaddr_frames(unsigned long start, unsigned int nr_frames, unsigned int gup_flags, frame_vector *vec);
void put_vaddr_frames(frame_vector *vec);
int frame_vector_to_pages(frame_vector *vec);
void frame_vector_to_pfns(frame_vector *vec);
inline unsigned int frame_vector_count(const frame_vector *vec) { return vec->nr_frames; }
inline page **frame_vector_pages(frame_vector *vec) { return reinterpret_cast<page **>(vec->ptrs); }
inline unsigned long *frame_vector_pfns(frame_vector *vec) {
  return reinterpret_cast<unsigned long *>(vec->ptrs);
}

// ---- Fault-safe kernel access and the page report -------------------------------------------

long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);
long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count);

void dump_page(page *pg, const char *reason);
void __dump_page(page *pg, const char *reason);

}  // namespace varnu
