// Placement new: the kernel constructs objects in memory it allocated
// itself.  Host test programs get the C++ library's definition instead.
#pragma once

#if __STDC_HOSTED__
#include <new>
#else
#include <varnu/types.h>
inline void *operator new(size_t, void *p) noexcept { return p; }
inline void *operator new[](size_t, void *p) noexcept { return p; }
#endif
