// Host port: PLACEHOLDER allocator controls until the host processor port's
// allocation stand-in (with its own failure injection and accounting)
// replaces them.
#pragma once

namespace hostport {

// The next `n` allocations succeed, the one after fails (and the counter
// is then off again); a negative n never fails.
void kmalloc_fail_after(int n);
// Allocations not yet freed.
long kmalloc_outstanding();

}  // namespace hostport
