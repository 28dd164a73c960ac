// Host port: fibers on a small i386 stack switch.
#include "host/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HOST_ASAN 1
#else
#define HOST_ASAN 0
#endif

#if !defined(__i386__)
#error "the host port is built for 32-bit x86 (-m32)"
#endif

// host_fiber_switch(save, to): pushes the callee-saved registers, stores the
// stack pointer in *save, loads `to` as the stack pointer and pops the
// registers saved there.  A new fiber's stack is laid out as if it had been
// switched out just before returning into host_fiber_start.
extern "C" void host_fiber_switch(void **save, void *to);
asm(R"(
	.text
	.globl	host_fiber_switch
	.type	host_fiber_switch, @function
host_fiber_switch:
	movl	4(%esp), %eax
	movl	8(%esp), %ecx
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	%esp, (%eax)
	movl	%ecx, %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	host_fiber_switch, .-host_fiber_switch
)");

namespace varnu::host {

struct fiber {
  void *sp = nullptr;            // saved stack pointer while switched out
  void *fake_stack = nullptr;    // AddressSanitizer's fake stack of this fiber
  const void *stack_lo = nullptr;  // stack bounds for the sanitizer
  size_t stack_size = 0;
  char *map = nullptr;           // mapping: a guard page, then the stack
  size_t map_size = 0;
  void (*entry)(void *) = nullptr;
  void *arg = nullptr;
  bool finished = false;
};

namespace {

fiber main_fiber;
fiber *running = &main_fiber;
unsigned live = 0;

// Stacks are kept for reuse: mapping them is slow under emulation.
std::vector<fiber *> spare;

[[noreturn]] void die(const char *what) {
  fflush(stdout);
  fprintf(stderr, "host: fiber: %s\n", what);
  abort();
}

void finish_switch(fiber *self) {
#if HOST_ASAN
  const void *from_lo;
  size_t from_size;
  __sanitizer_finish_switch_fiber(self->fake_stack, &from_lo, &from_size);
  // The main stack's bounds become known when it is first left.
  if (!main_fiber.stack_lo && from_lo) {
    main_fiber.stack_lo = from_lo;
    main_fiber.stack_size = from_size;
  }
#else
  (void)self;
#endif
}

extern "C" [[noreturn]] void host_fiber_start(fiber *self) {
  finish_switch(self);
  self->entry(self->arg);
  die("a fiber's entry returned; a fiber ends with fiber_exit");
}

}  // namespace

fiber *fiber_main() { return &main_fiber; }
fiber *fiber_self() { return running; }
unsigned fibers_live() { return live; }

fiber *fiber_create(void (*entry)(void *), void *arg, size_t stack_size) {
  const size_t page = 4096;
  stack_size = (stack_size + page - 1) & ~(page - 1);
  fiber *f = nullptr;
  for (size_t i = 0; i < spare.size(); i++) {
    if (spare[i]->stack_size == stack_size) {
      f = spare[i];
      spare.erase(spare.begin() + i);
      break;
    }
  }
  if (!f) {
    f = new fiber;
    f->map_size = stack_size + page;
    void *m = mmap(nullptr, f->map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) die("cannot map a stack");
    f->map = static_cast<char *>(m);
    mprotect(f->map, page, PROT_NONE);  // overflow runs into the guard page
    f->stack_lo = f->map + page;
    f->stack_size = stack_size;
  }
#if HOST_ASAN
  // Frames abandoned on a reused stack leave poisoned shadow behind.
  ASAN_UNPOISON_MEMORY_REGION(f->stack_lo, f->stack_size);
#endif
  f->entry = entry;
  f->arg = arg;
  f->fake_stack = nullptr;
  f->finished = false;
  // The argument slot is 16-byte aligned, as the i386 calling convention
  // wants at a call; below it the return address of host_fiber_start's
  // frame, the address host_fiber_switch returns to, and four registers.
  uintptr_t top = (reinterpret_cast<uintptr_t>(f->stack_lo) + f->stack_size - 16) & ~uintptr_t(15);
  uintptr_t *sp = reinterpret_cast<uintptr_t *>(top);
  sp[0] = reinterpret_cast<uintptr_t>(f);
  sp[-1] = 0;
  sp[-2] = reinterpret_cast<uintptr_t>(&host_fiber_start);
  sp[-3] = 0;  // ebp: ends frame-pointer walks
  sp[-4] = 0;
  sp[-5] = 0;
  sp[-6] = 0;
  f->sp = &sp[-6];
  live++;
  return f;
}

void fiber_switch(fiber *to) {
  fiber *from = running;
  if (to == from) return;
  if (to->finished) die("switch to a finished fiber");
  running = to;
#if HOST_ASAN
  __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_lo, to->stack_size);
#endif
  host_fiber_switch(&from->sp, to->sp);
  finish_switch(from);
}

void fiber_exit(fiber *to) {
  fiber *from = running;
  if (to == from || to->finished) die("fiber_exit to itself or a finished fiber");
  from->finished = true;
  running = to;
#if HOST_ASAN
  // A null save slot lets the sanitizer drop this fiber's fake stack.
  __sanitizer_start_switch_fiber(nullptr, to->stack_lo, to->stack_size);
#endif
  host_fiber_switch(&from->sp, to->sp);
  die("a finished fiber was resumed");
}

void fiber_destroy(fiber *f) {
  if (!f || f == &main_fiber) return;
  if (f == running) die("destroy of the running fiber");
  live--;
  f->finished = true;
  if (spare.size() < 64) {
    spare.push_back(f);
    return;
  }
  munmap(f->map, f->map_size);
  delete f;
}

}  // namespace varnu::host
