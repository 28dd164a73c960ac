// Error numbers carried in pointers: the top MAX_ERRNO addresses are never
// valid objects, so a pointer result there is -errno.
#pragma once

#include <varnu/compiler.h>
#include <varnu/errno.h>

namespace varnu {

inline bool IS_ERR_VALUE(unsigned long x) {
  return unlikely(x >= static_cast<unsigned long>(-MAX_ERRNO));
}

template <typename T = void>
inline T *ERR_PTR(long error) {
  return reinterpret_cast<T *>(error);
}

inline long PTR_ERR(const void *ptr) { return reinterpret_cast<long>(ptr); }

inline bool IS_ERR(const void *ptr) {
  return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr));
}

inline bool IS_ERR_OR_NULL(const void *ptr) {
  return unlikely(!ptr) || IS_ERR(ptr);
}

// The error in ptr as an int, or 0 when ptr is a real object.
inline int PTR_ERR_OR_ZERO(const void *ptr) {
  return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0;
}

// Converts an error pointer of one type to another.
template <typename T = void>
inline T *ERR_CAST(const void *ptr) {
  return reinterpret_cast<T *>(const_cast<void *>(ptr));
}

}  // namespace varnu
