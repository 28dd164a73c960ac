// Host port: control and inspection of the stand-ins for kernel services
// that are not built yet.  Each stand-in is one file in tests/host named
// *_standin.cc, marked PLACEHOLDER, naming the work that replaces it.
// Tests use the kernel's own interfaces (kmalloc, printk, WARN_ON, ...) and
// these controls only; no test may rely on how a stand-in works inside.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <varnu/types.h>

namespace varnu::host {

// --- Allocation (kmalloc, kmem_cache, pages, vmalloc, per-CPU) -------------

struct alloc_counts {
  unsigned long objects = 0;  // kmalloc blocks and cache objects
  unsigned long pages = 0;    // pages from __get_free_pages and vmalloc
  unsigned long caches = 0;   // kmem_cache records
  unsigned long percpu = 0;   // per-CPU areas
  unsigned long failed = 0;   // allocations refused by injection
  bool operator==(const alloc_counts &) const = default;
};
alloc_counts alloc_outstanding();
// The allocations still live that were made after `since` (an allocation
// sequence number, see alloc_sequence), one line each with the caller.
std::string describe_live_allocations(unsigned long since = 0);
unsigned long alloc_sequence();

// Failure injection: after `after` more successful allocations, the next
// `count` fail (__GFP_NOFAIL ones excepted).
void fail_allocations(unsigned long after, unsigned long count = 1);
// Each allocation fails with this chance, drawn from the machine's seed.
void fail_allocations_randomly(unsigned percent);
void stop_failing_allocations();
// Called with the size of every kmalloc-family allocation before it is
// made (after the failure injection above); returning false fails it.  An
// empty function removes the hook; it is removed between tests.
void set_alloc_hook(std::function<bool(size_t size)> hook);
// The range that counts as the image's read-only data (kstrdup_const returns
// strings inside it without copying); empty by default, reset between tests.
void set_kernel_rodata(const void *start, size_t len);
// The block that counts as the image's static per-CPU section for the
// per-CPU allocator's start-up (the port's own section by default); reset
// between tests.
void set_percpu_section(void *start, size_t size);

// --- Pages (page_standin.cc) -------------------------------------------------

// How often the data-cache flush hook ran for the page holding page_addr,
// and for all pages, since the test began.
unsigned long dcache_page_flushes(const void *page_addr);
unsigned long dcache_page_flushes_total();

// --- Exception table and the task's fault record (trap_standin.cc) -------------

// The image's exception table for search_exception_tables: `count`
// extable_entry records, sorted (none by default).
void set_exception_table(const void *entries, size_t count);
struct fault_record {
  unsigned long address = 0;        // fault_address of the last user fault
  bool write = false;               // fault_was_write
  unsigned long fixup_address = 0;  // fixup_fault_address
};
fault_record last_fault_record();

// --- printk -------------------------------------------------------------------
// printk is the kernel's; the port records every message printk receives
// (it installs itself as each CPU's printk_func when a test starts).

struct printk_record {
  int level;  // 0 to 7, or -1 for a message without a level marker
  std::string text;
  std::string raw;  // the message as printk received it, markers included
};
const std::vector<printk_record> &printk_log();
bool printk_contains(const std::string &text);
// The same, at the given level only.
bool printk_contains_at_level(int level, const std::string &text);
// Every message since the last clear, as printk received them, joined.
std::string printk_raw();
void printk_clear();
// Installs the capture again (after a test switched printk_func itself).
void printk_capture_install();

// --- WARN and BUG -------------------------------------------------------------

struct bug_report {
  std::string file;
  int line = 0;
};
// The warnings given since the last call (a test that warns without taking
// them fails).
std::vector<bug_report> take_warnings();
// Runs fn as the current thread; returns where it hit BUG(), or nothing if
// it returned normally.
std::optional<bug_report> catch_bug(const std::function<void()> &fn);

// --- Machine stops ----------------------------------------------------------------

// How machine_restart, machine_halt or machine_power_off stopped the machine
// (calls of smp_send_stop: host::smp_send_stop_calls, host/setup_standins.h).
struct machine_stop {
  std::string how;  // "restart", "halt" or "power-off"
  bool has_cmd = false;
  std::string cmd;  // the restart command, if one was given
};
// Runs fn as the current thread; returns how it stopped the machine, or
// nothing if it returned normally.
std::optional<machine_stop> catch_machine_stop(const std::function<void()> &fn);

// --- panic and formatted warnings (panic_capture.cc) ---------------------------
// panic and warn_slowpath_fmt are the kernel's own; the port watches them.

// Runs fn as the current thread; returns the message of the panic that
// stopped it, or nothing if it returned normally.
std::optional<std::string> catch_panic(const std::function<void()> &fn);
// The formatted warnings (warn_slowpath_fmt) since the last call, each
// "file:line: message".
std::vector<std::string> take_warning_texts();

// --- RCU ------------------------------------------------------------------------

// Ends a grace period now: runs every callback queued so far, in order.
void rcu_grace_period();
unsigned long rcu_callbacks_pending();

// --- The kernel image -----------------------------------------------------

// Section sizes (bytes) the memory banner reports; 0 until set.
void set_kernel_image_sizes(unsigned long code, unsigned long rwdata, unsigned long rodata, unsigned long init,
                            unsigned long bss);

// --- The idle step ---------------------------------------------------------------

// Called by the idle step (arch_cpu_idle) after each wait, with whether an
// interrupt ended it (false: the machine stalled).  Reset between tests.
void set_idle_hook(std::function<void(bool woke)> fn);
// Reschedule messages sent to a CPU (smp_send_reschedule) in this test.
u64 reschedule_messages(unsigned cpu);

// --- Kernel page tables of the vmalloc window (vmap_standin.cc) -----------------

// Frees the page tables and forgets recorded flushes (tests of the real
// vmalloc call it once the window is empty).
void vmap_tables_reset();
unsigned long vmap_tables_in_use();
// The [start, end) ranges passed to flush_tlb_kernel_range since the last
// call.
std::vector<std::pair<unsigned long, unsigned long>> vmap_take_tlb_flushes();
// After `after` more page tables, every new one fails (-1: none fails).
void vmap_fail_table_allocations(long after);
// Where the byte mapped at a window address lives in the page arena, or
// NULL when nothing is mapped there.
void *vmap_host_address(const void *addr);

// --- Per test ------------------------------------------------------------------

// Resets the stand-ins' controls and captures (done for every test).
void standins_reset();

}  // namespace varnu::host
