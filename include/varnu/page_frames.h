// /proc/kpagecount and /proc/kpageflags: per-frame values for memory
// analysis tools.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct page;
struct file;
struct file_operations;

constexpr unsigned long KPMSIZE = sizeof(u64);
constexpr unsigned long KPMMASK = KPMSIZE - 1;

// The stable flag bits of a frame's page (none: the frame has no page
// descriptor).
u64 stable_page_flags(page *p);
loff_t mem_lseek(file *f, loff_t offset, int whence);

extern const file_operations proc_kpagecount_operations;
extern const file_operations proc_kpageflags_operations;
extern const file_operations proc_kmsg_operations;

}  // namespace varnu
