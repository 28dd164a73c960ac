// A reference count embedded in an object whose last holder releases it.
// The release callback gets the count back; its owner finds the object
// with container_of.
#pragma once

#include <varnu/atomic.h>

namespace varnu {

struct kref {
  atomic_t refcount;
};

inline void kref_init(kref *k) { atomic_set(&k->refcount, 1); }
inline void kref_get(kref *k) { atomic_inc(&k->refcount); }
inline unsigned int kref_read(const kref *k) { return static_cast<unsigned>(atomic_read(&k->refcount)); }
// Drops one reference; at 0 calls release and returns 1, otherwise 0.
inline int kref_put(kref *k, void (*release)(kref *k)) {
  if (!atomic_dec_and_test(&k->refcount)) return 0;
  release(k);
  return 1;
}

}  // namespace varnu
