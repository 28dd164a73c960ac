// The in-image test runner of the test image.
//
// Process 1 calls ktest_kernel_init once the initcalls have run: the
// scheduler, kernel threads, workqueues and the second CPU are up.  (A
// selection naming a suite of boot_thread_suites runs instead from
// ktest_start_kernel, on the boot thread at the end of start_kernel.)
// Without a "ktest=" word on the command line both return and the image
// boots on like the product.  With one, it runs the selected
// records of the ".ktest" section (__ktest_start to __ktest_end) and
// writes through the early serial port: one line per failed check naming
// its record and case, one line per record run or skipped, and the closing
// line
//     ktest: N passed, N failed, N skipped
// (counting records).  Then it stops the machine: every CPU with interrupts
// off, waiting, which the board simulator ends as "stopped".
//
// Selection: "ktest=WORD,WORD,..." (several "ktest=" words add up).  "all"
// selects every ordinary record; a word selects the records of the suites
// whose name, ignoring case, is the word or starts with it followed by a
// capital letter ("lib" selects LibBitmap and LibCrc, "atomic" selects
// AtomicCases); "Suite.Name" selects one record.  Records flagged
// KTEST_EXPLICIT run only when a word other than "all" selects them.  A
// word that selects nothing counts as a failure.
//
// A record whose needs (KTEST_NEEDS_*) the image does not provide yet (or
// this boot does not: "maxcpus=1" leaves the second CPU down) is skipped
// with the reason.
#include "host/ktest.h"
#include "ktest/console.h"

#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <varnu/smp.h>
#include <varnu/sprintf.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>

extern "C" const varnu::ktest_record __ktest_start[];
extern "C" const varnu::ktest_record __ktest_end[];

namespace varnu {

void ktest_start_kernel();
void ktest_kernel_init();

namespace {

// What this image provides where the runner runs.
bool always() { return true; }
bool second_cpu_online() { return cpu_online(1); }
struct capability {
  u32 need;
  const char *name;
  bool (*provided)();
};
constexpr capability capabilities[] = {
    {KTEST_NEEDS_EXCEPTIONS, "exceptions", always},
    {KTEST_NEEDS_INTERRUPTS, "interrupts", always},
    {KTEST_NEEDS_TIMERS, "timers", always},
    {KTEST_NEEDS_ALLOCATOR, "allocator", always},
    {KTEST_NEEDS_SCHEDULER, "scheduler", always},
    {KTEST_NEEDS_SMP, "smp", second_cpu_online},
    {KTEST_NEEDS_VMALLOC, "kernel virtual mappings", always},
};

__printf(1, 2) void say(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vscnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  ktest_console::write(buf);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool same(const char *a, const char *b) { return strlen(a) == strlen(b) && !memcmp(a, b, strlen(a)); }

// The selection words, copied out of the command line.
constexpr int MAX_WORDS = 32;
struct selection {
  char text[512];
  const char *words[MAX_WORDS];
  bool used[MAX_WORDS];
  int n;
};
selection sel;

// Collects the words of every "ktest=" option; false when there is none.
bool parse_selection(const char *line) {
  sel.n = 0;
  size_t out = 0;
  bool any = false;
  for (const char *p = line; *p;) {
    while (*p == ' ') p++;
    const char *word = p;
    while (*p && *p != ' ') p++;
    if (p - word < 6 || memcmp(word, "ktest=", 6)) continue;
    any = true;
    for (const char *q = word + 6; q < p;) {
      const char *start = q;
      while (q < p && *q != ',') q++;
      size_t len = static_cast<size_t>(q - start);
      if (len && sel.n < MAX_WORDS && out + len + 1 <= sizeof(sel.text)) {
        varnu::memcpy(sel.text + out, start, len);
        sel.text[out + len] = 0;
        sel.words[sel.n] = sel.text + out;
        sel.used[sel.n++] = false;
        out += len + 1;
      }
      if (q < p) q++;
    }
  }
  return any;
}

bool word_selects(const char *word, const ktest_record &r) {
  size_t n = strlen(r.suite);
  if (!memcmp(word, r.suite, n) && word[n] == '.') return same(word + n + 1, r.name);
  size_t i = 0;
  for (; word[i]; i++)
    if (lower(word[i]) != lower(r.suite[i])) return false;
  return !r.suite[i] || is_upper(r.suite[i]);
}

bool selected(const ktest_record &r) {
  bool yes = false;
  for (int i = 0; i < sel.n; i++) {
    if (same(sel.words[i], "all")) {
      sel.used[i] = true;
      if (!(r.flags & KTEST_EXPLICIT)) yes = true;
    } else if (word_selects(sel.words[i], r)) {
      sel.used[i] = true;
      yes = true;
    }
  }
  return yes;
}

// The first need of the record the image lacks, or null.
const char *missing_need(u32 flags) {
  for (const capability &c : capabilities)
    if ((flags & c.need) && !c.provided()) return c.name;
  return nullptr;
}

const ktest_record *running;

void report(ktest_ctx *ctx, const char *file, int line, const char *check) {
  if (ctx->case_index >= 0)
    say("ktest: FAIL %s.%s[%d] %s:%d: %s\n", running->suite, running->name, static_cast<int>(ctx->case_index), file,
        line, check);
  else
    say("ktest: FAIL %s.%s %s:%d: %s\n", running->suite, running->name, file, line, check);
}

// The other CPUs stop where they are, interrupts off and waiting.
void halt_here(void *) { zzr_halt(); }

void stop_the_machine() {
  smp_call_function(halt_here, nullptr, 0);
  zzr_halt();
}

// Suites that check the boot thread's own state or redo boot steps
// themselves (its credentials and the empty pid table, the initcall levels,
// RCU's and the crypto layer's start, the tick's clock-source switch, the
// counter measured with one CPU running, threads made by hand, deaths of
// the boot thread, a stop with one CPU): a selection that names any of
// them runs entirely on the boot thread at the end of start_kernel, and
// the boot stops there.
constexpr const char *boot_thread_suites[] = {
    "BenchCrypto",    "BenchRcu",       "BootEntry",     "ClockEvents",  "CompletionBench", "CompletionThreads",
    "CryptoBoot",     "CryptoKat",      "ForkKernelThread", "HrtimerBench", "HrtimerTick",  "InitcallLevels",
    "KernelCred",     "KernelPid",      "MmuFault",      "MmuMappings",  "MmuPin",          "MmuTlb",
    "MmuVirtAddr",    "RcuBoot",        "Reboot",        "SgPool",       "SwitchBench",     "SwitchThreads",
    "TickBench",      "TimeTick",       "TrapDeath",     "TrapEntry",    "VmallocDeath",
};

bool on_boot_thread(const ktest_record &r) {
  for (const char *s : boot_thread_suites)
    if (same(s, r.suite)) return true;
  return false;
}

void run_selection() {
  say("ktest: running the records selected by");
  for (int i = 0; i < sel.n; i++) say("%s%s", i ? "," : " ", sel.words[i]);
  say("\n");

  unsigned passed = 0, failed = 0, skipped = 0;
  for (const ktest_record *r = __ktest_start; r < __ktest_end; r++) {
    if (!selected(*r)) continue;
    if (const char *need = missing_need(r->flags)) {
      say("ktest: SKIP %s.%s: needs %s, which this image does not provide yet\n", r->suite, r->name, need);
      skipped++;
      continue;
    }
    ktest_ctx ctx = {};
    ctx.report = report;
    ctx.case_index = -1;
    running = r;
    r->run(&ctx);
    if (ctx.failures) {
      say("ktest: FAILED %s.%s: %u of %u checks failed\n", r->suite, r->name, ctx.failures, ctx.checks);
      failed++;
    } else {
      say("ktest: ok %s.%s (%u checks)\n", r->suite, r->name, ctx.checks);
      passed++;
    }
  }
  for (int i = 0; i < sel.n; i++) {
    if (sel.used[i]) continue;
    say("ktest: FAIL selection \"%s\" names no record\n", sel.words[i]);
    failed++;
  }
  say("ktest: %u passed, %u failed, %u skipped\n", passed, failed, skipped);
  stop_the_machine();
}

}  // namespace

void ktest_start_kernel() {
  if (!parse_selection(boot_command_line)) return;
  bool early = false;
  for (const ktest_record *r = __ktest_start; r < __ktest_end && !early; r++)
    early = selected(*r) && on_boot_thread(*r);
  if (early) run_selection();
}

void ktest_kernel_init() {
  if (!parse_selection(boot_command_line)) return;
  run_selection();
}

}  // namespace varnu
