// Host port: the user-memory model.  User addresses (below 0x80000000) are
// not host pointers: they name bytes of a user_space, whose 4 KiB pages are
// mapped with read/write permission, read-only, or not at all, and can be
// made to fault on their next access.  The kernel's user-access routines
// (mips/uaccess.h) go through the user space active on the running
// simulated CPU and stop exactly at the first byte they cannot access, as
// the target's exception-table fix-ups do.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <varnu/types.h>

namespace varnu::host {

using varnu::u32;

enum : unsigned {
  user_read = 1,
  user_write = 2,
  user_rw = user_read | user_write,
};

class user_space {
 public:
  user_space();
  ~user_space();
  user_space(const user_space &) = delete;
  user_space &operator=(const user_space &) = delete;

  // Maps zero-filled pages over [addr, addr + len) (both page aligned).
  void map(u32 addr, u32 len, unsigned prot = user_rw);
  // Maps one page backed by a kernel page (e.g. from the page arena).
  void map_page(u32 addr, void *kernel_page, unsigned prot = user_rw);
  void unmap(u32 addr, u32 len);
  void protect(u32 addr, u32 len, unsigned prot);
  // The next `count` accesses to the page of addr fault although it is
  // mapped (as if it were paged out and could not come back).
  void inject_fault(u32 addr, unsigned count = 1);
  // Called on a fault (not in atomic context): return true when the handler
  // mapped the page and the access should be retried (a page-fault handler).
  void set_fault_handler(std::function<bool(u32 addr, bool write)> fn) { handler_ = std::move(fn); }

  // Test access to mapped pages, ignoring permissions and injected faults.
  void poke(u32 addr, const void *src, size_t n);
  void peek(u32 addr, void *dst, size_t n) const;
  void poke_string(u32 addr, const std::string &s) { poke(addr, s.c_str(), s.size() + 1); }

  unsigned long faults() const { return faults_; }
  u32 last_fault() const { return last_fault_; }
  bool mapped(u32 addr) const;

  // Makes this the user space of the simulated CPU that runs now (what a
  // switch of address space does); deactivated on destruction.
  void activate();
  static user_space *active();

  // The host byte behind a user address for an access, or nullptr when the
  // access faults there (used by the user-access routines).
  unsigned char *resolve(u32 addr, bool write);

 private:
  struct page {
    unsigned char *mem;
    bool owned;
    unsigned prot;
    unsigned inject;
  };
  page *find(u32 addr);
  const page *find(u32 addr) const;
  std::map<u32, page> pages_;
  std::function<bool(u32, bool)> handler_;
  unsigned long faults_ = 0;
  u32 last_fault_ = 0;
};

// Runs the current thread as a user thread (access limit 0x80000000) with
// `space` active, restoring both at the end of the scope.
class user_thread_scope {
 public:
  explicit user_thread_scope(user_space &space);
  ~user_thread_scope();

 private:
  unsigned long saved_limit_;
  user_space *saved_space_;
};

}  // namespace varnu::host
