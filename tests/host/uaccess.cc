// Host port: the user-memory model and the kernel's user-access routines
// (see user_memory.h and mips/uaccess.h).
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/user_memory.h"

#include <varnu/uaccess.h>

namespace varnu::host {

namespace {

// Every page key, offset and chunk below is derived from this size, so it must stay a power of two
// for the masks to work.
constexpr u32 page_size = 4096;
// One slot per simulated CPU index returned by this_cpu(). A null slot means no active space, and
// the copy routines then treat every user address as faulting.
user_space *active_space[2];

// Rounds down to the page base, e.g. 0x10fff becomes 0x10000. That base is the key in pages_.
u32 page_of(u32 a) { return a & ~(page_size - 1); }

}  // namespace

user_space::user_space() = default;

// Only pages this object allocated are deleted, because map_page memory stays with its caller. Any
// CPU slot still naming this space is cleared so active() never returns a dead object.
user_space::~user_space() {
  for (auto &e : pages_)
    if (e.second.owned) delete[] e.second.mem;
  for (user_space *&a : active_space)
    if (a == this) a = nullptr;
}

// The loop compares the unsigned distance a - addr with len, so it stops even if a wraps past
// 0xffffffff. Remapping a page frees its old owned memory, zero-fills a new one and resets its
// injected-fault count.
void user_space::map(u32 addr, u32 len, unsigned prot) {
  if ((addr | len) & (page_size - 1)) fatal("user_space::map(%#x, %#x): not page aligned", addr, len);
  for (u32 a = addr; a - addr < len; a += page_size) {
    page &p = pages_[a];
    if (p.owned) delete[] p.mem;
    p = {new unsigned char[page_size](), true, prot, 0};
  }
}

// The page is marked not owned, so neither unmap nor the destructor frees kernel_page. Any earlier
// owned page at addr is freed first.
void user_space::map_page(u32 addr, void *kernel_page, unsigned prot) {
  if (addr & (page_size - 1)) fatal("user_space::map_page(%#x): not page aligned", addr);
  page &p = pages_[addr];
  if (p.owned) delete[] p.mem;
  p = {static_cast<unsigned char *>(kernel_page), false, prot, 0};
}

// The length is counted from the page holding addr, not from addr itself. Pages that are not
// mapped are skipped without error.
void user_space::unmap(u32 addr, u32 len) {
  for (u32 a = page_of(addr); a - page_of(addr) < len; a += page_size) {
    auto it = pages_.find(a);
    if (it == pages_.end()) continue;
    if (it->second.owned) delete[] it->second.mem;
    pages_.erase(it);
  }
}

// Uses the same range rule as unmap. Unmapped pages are skipped, and injected faults are left as
// they are.
void user_space::protect(u32 addr, u32 len, unsigned prot) {
  for (u32 a = page_of(addr); a - page_of(addr) < len; a += page_size)
    if (page *p = find(a)) p->prot = prot;
}

// Sets the count rather than adding to it. resolve uses it up one access at a time.
void user_space::inject_fault(u32 addr, unsigned count) {
  page *p = find(addr);
  if (!p) fatal("user_space::inject_fault(%#x): the page is not mapped", addr);
  p->inject = count;
}

user_space::page *user_space::find(u32 addr) {
  auto it = pages_.find(page_of(addr));
  return it == pages_.end() ? nullptr : &it->second;
}

const user_space::page *user_space::find(u32 addr) const {
  auto it = pages_.find(page_of(addr));
  return it == pages_.end() ? nullptr : &it->second;
}

bool user_space::mapped(u32 addr) const { return find(addr) != nullptr; }

// Ignores permissions and injected faults. It splits at page ends, e.g. addr 0x10ff0 with n 40
// writes 16 bytes, then 24 at 0x11000. An unmapped page is fatal, and chunks written before it
// stay written.
void user_space::poke(u32 addr, const void *src, size_t n) {
  const unsigned char *s = static_cast<const unsigned char *>(src);
  while (n) {
    page *p = find(addr);
    if (!p) fatal("user_space::poke(%#x): not mapped", addr);
    size_t chunk = page_size - (addr & (page_size - 1));
    if (chunk > n) chunk = n;
    memcpy(p->mem + (addr & (page_size - 1)), s, chunk);
    s += chunk, addr += static_cast<u32>(chunk), n -= chunk;
  }
}

void user_space::peek(u32 addr, void *dst, size_t n) const {
  unsigned char *d = static_cast<unsigned char *>(dst);
  while (n) {
    const page *p = find(addr);
    if (!p) fatal("user_space::peek(%#x): not mapped", addr);
    size_t chunk = page_size - (addr & (page_size - 1));
    if (chunk > n) chunk = n;
    memcpy(d, p->mem + (addr & (page_size - 1)), chunk);
    d += chunk, addr += static_cast<u32>(chunk), n -= chunk;
  }
}

// A write needs user_write and a read needs user_read, so writing to a read-only page faults. Each
// failure bumps faults_ and records the address. The handler gets at most one chance per call
// (attempt 0), and a second miss returns nullptr.
unsigned char *user_space::resolve(u32 addr, bool write) {
  for (int attempt = 0;; attempt++) {
    page *p = find(addr);
    bool ok = p && (p->prot & (write ? user_write : user_read));
    // The injected count drops only on an access the permissions would allow, so a permission
    // fault does not use it up.
    if (ok && p->inject) {
      p->inject--;
      ok = false;
    }
    if (ok) return p->mem + (addr & (page_size - 1));
    faults_++;
    last_fault_ = addr;
    // A page-fault handler may bring the page in, except in atomic context.
    if (attempt == 0 && handler_ && current_thread_info()->preempt_count == 0 && handler_(addr, write)) continue;
    return nullptr;
  }
}

void user_space::activate() { active_space[this_cpu()] = this; }
user_space *user_space::active() { return active_space[this_cpu()]; }

// Saves the limit and the active space before switching, so the destructor can put both back.
user_thread_scope::user_thread_scope(user_space &space)
    : saved_limit_(current_thread_info()->access_limit), saved_space_(user_space::active()) {
  current_thread_info()->access_limit = USER_ACCESS_LIMIT;
  space.activate();
}

user_thread_scope::~user_thread_scope() {
  current_thread_info()->access_limit = saved_limit_;
  // Writes the slot directly because the saved space may be null, which activate() cannot express.
  active_space[this_cpu()] = saved_space_;
}

namespace {

// With the kernel's access limit, an address the user model does not map is
// a kernel pointer.
bool kernel_pointer(unsigned long u) {
  // Only the kernel's limit lets an address count as a kernel pointer. With no active space, every
  // address does.
  if (current_thread_info()->access_limit != KERNEL_ACCESS_LIMIT) return false;
  user_space *us = user_space::active();
  return !us || !us->mapped(static_cast<u32>(u));
}

// Copies between kernel memory and user memory page by page and stops at
// the first byte that cannot be accessed; returns the bytes not copied.
unsigned long user_copy(void *k, unsigned long u, unsigned long n, bool to_user) {
  // Returning before the pointer test means a zero-length copy touches nothing, even at an
  // unmapped address.
  if (!n) return 0;
  // A kernel pointer is a host address, so the bytes move directly and the copy always reports
  // success.
  if (kernel_pointer(u)) {
    if (to_user)
      memmove(reinterpret_cast<void *>(u), k, n);
    else
      memmove(k, reinterpret_cast<const void *>(u), n);
    return 0;
  }
  user_space *us = user_space::active();
  unsigned char *kp = static_cast<unsigned char *>(k);
  unsigned long done = 0;
  while (done < n) {
    unsigned long a = u + done;
    if (a < u) break;  // wrapped past the top of the address space
    // Stops each chunk at the page end, e.g. a = 0x10fd8 with 100 bytes left gives 40 bytes, then
    // 60 from 0x11000. If that page is unmapped, the call returns 60.
    unsigned long chunk = page_size - (a & (page_size - 1));
    if (chunk > n - done) chunk = n - done;
    // to_user doubles as the write flag, so a copy to a read-only page faults while a copy from it
    // succeeds.
    unsigned char *p = us ? us->resolve(static_cast<u32>(a), to_user) : nullptr;
    if (!p) break;
    if (to_user)
      memcpy(p, kp + done, chunk);
    else
      memcpy(kp + done, p, chunk);
    done += chunk;
  }
  return n - done;
}

// Returns false on a fault, refusal or wrap, so the string routines can stop at the first
// unreadable byte.
bool read_user_byte(unsigned long u, char *c) { return user_copy(c, u, 1, false) == 0; }

}  // namespace

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

// Weak: a test over its own stand-ins for these routines
// (tests/lib/uaccess_fake) keeps them even when the kernel code it links
// pulls in this file.
__attribute__((weak)) unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n) {
  unsigned long left = user_copy(to, reinterpret_cast<unsigned long>(from), n, false);
  // Zeroes only the uncopied tail, e.g. n 100 with left 60 clears to[40..99]. That keeps stale
  // kernel bytes out of the destination.
  if (left) memset(static_cast<char *>(to) + (n - left), 0, left);
  return left;
}

// Unlike __copy_from_user, the uncopied tail keeps its old contents.
__attribute__((weak)) unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n) {
  return user_copy(to, reinterpret_cast<unsigned long>(from), n, false);
}

__attribute__((weak)) unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n) {
  // The const_cast only fits the shared signature. With to_user true, user_copy only reads from
  // the kernel buffer.
  return user_copy(const_cast<void *>(from), reinterpret_cast<unsigned long>(to), n, true);
}

// Mirrors user_copy but stores zeros, and needs write permission on each page.
__attribute__((weak)) unsigned long __clear_user(void __user *to, unsigned long n) {
  unsigned long u = reinterpret_cast<unsigned long>(to);
  if (!n) return 0;
  if (kernel_pointer(u)) {
    memset(to, 0, n);
    return 0;
  }
  user_space *us = user_space::active();
  unsigned long done = 0;
  while (done < n) {
    unsigned long a = u + done;
    if (a < u) break;
    unsigned long chunk = page_size - (a & (page_size - 1));
    if (chunk > n - done) chunk = n - done;
    unsigned char *p = us ? us->resolve(static_cast<u32>(a), true) : nullptr;
    if (!p) break;
    memset(p, 0, chunk);
    done += chunk;
  }
  return n - done;
}

// On a NUL it returns the index of the NUL, e.g. "hello" gives 5. If count bytes pass without a
// NUL it returns count, and dst is left unterminated.
__attribute__((weak)) long __strncpy_from_user(char *dst, const char __user *src, long count) {
  if (!access_ok(src, 0)) return -EFAULT;
  unsigned long s = reinterpret_cast<unsigned long>(src);
  long i = 0;
  for (; i < count; i++) {
    char c;
    if (!read_user_byte(s + i, &c)) return -EFAULT;
    dst[i] = c;
    if (!c) break;
  }
  // The copy must not have crossed into the kernel half.
  if ((s ^ (s + i)) & 0x80000000UL) return -EFAULT;
  return i;
}

// Counts the NUL, e.g. "abc" gives 4, and gives n + 1 when no NUL appears in n bytes. Both a fault
// and a refusal give 0.
__attribute__((weak)) long __strnlen_user(const char __user *s, long n) {
  if (!access_ok(s, 0)) return 0;
  unsigned long a = reinterpret_cast<unsigned long>(s);
  for (long i = 0; i < n; i++) {
    char c;
    if (!read_user_byte(a + i, &c)) return 0;
    if (!c) return i + 1;
  }
  return n + 1;
}

// Has no bound, so it stops only at a NUL or at the first unreadable byte.
__attribute__((weak)) long __strlen_user(const char __user *s) {
  if (!access_ok(s, 0)) return 0;
  unsigned long a = reinterpret_cast<unsigned long>(s);
  for (long i = 0;; i++) {
    char c;
    if (!read_user_byte(a + i, &c)) return 0;
    if (!c) return i + 1;
  }
}

namespace {

// A single value read through a kernel pointer is how the kernel walks its
// own stack (stack dumps); on the host that stack is the test's own, whose
// unused parts the address sanitizer poisons, so this read is not checked.
__attribute__((no_sanitize_address)) void kernel_value_read(void *val, const void *p, unsigned size) {
  // The volatile byte loop makes every read happen as written, one byte at a time.
  const volatile unsigned char *s = static_cast<const volatile unsigned char *>(p);
  unsigned char *d = static_cast<unsigned char *>(val);
  for (unsigned i = 0; i < size; i++) d[i] = s[i];
}

}  // namespace

// A kernel pointer is read directly. For a user address, a fault zeroes the whole value, even
// bytes read before the fault, and returns -EFAULT.
int __host_get_user(void *val, const void __user *ptr, unsigned size) {
  if (kernel_pointer(reinterpret_cast<unsigned long>(ptr))) {
    kernel_value_read(val, reinterpret_cast<const void *>(ptr), size);
    return 0;
  }
  if (user_copy(val, reinterpret_cast<unsigned long>(ptr), size, false)) {
    memset(val, 0, size);
    return -EFAULT;
  }
  return 0;
}

// A fault part-way leaves the bytes before it written, e.g. a u64 at A + P - 4 with B unmapped
// writes 4 bytes yet returns -EFAULT.
int __host_put_user(const void *val, void __user *ptr, unsigned size) {
  return user_copy(const_cast<void *>(val), reinterpret_cast<unsigned long>(ptr), size, true) ? -EFAULT : 0;
}

}  // namespace varnu
