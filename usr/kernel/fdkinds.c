/* Descriptors that are not files: an eventfd counter written and read
 * back (also in semaphore mode) and polled; a signal descriptor that
 * receives a blocked SIGUSR1 the program sends itself, as a 128-byte
 * record; and a one-shot and a periodic timer descriptor waited for with
 * poll, whose reads count the expirations; and an epoll set watching a
 * counter and a timer. */
#include "kernel.h"

static const char* const W = "fdkinds";

/* The flag values as this port numbers them; both non-blocking flags equal O_NONBLOCK's 0x80, so
   an empty counter or signal queue answers -EAGAIN instead of sleeping. */
#define EFD_SEMAPHORE 0x1
#define EFD_NONBLOCK 0x80
#define SFD_NONBLOCK 0x80
#define CLOCK_MONOTONIC 1
#define SIG_BLOCK 1
#define SIGUSR1 16
#define POLLOUT 0x4

/* signalfd's record: signal, error, code, then the sender's pid and uid. */
struct sfd_record {
  u32 signo;
  s32 err, code;
  u32 pid, uid;
  /* Pads the five 4-byte fields (20 bytes) to 128: 20 + 27 * 4 = 128, which the assertion below
     holds. */
  u32 rest[27];
};
_Static_assert(sizeof(struct sfd_record) == 128, "signalfd record");

struct itimerspec {
  /* Seconds and nanoseconds as 32-bit words, interval first and then the first expiry; an interval
     of zero makes a one-shot timer. */
  s32 interval_sec, interval_nsec, value_sec, value_nsec;
};

static void test_eventfd(void) {
  int before = failures;
  /* The counter starts at 5, so the first read returns 5 and leaves it at zero. */
  int fd = (int)sys_eventfd2(5, EFD_NONBLOCK);
  check(W, "eventfd2", fd >= 0, 1);
  u64 v = 0;
  check(W, "read the initial count", sys_read(fd, &v, sizeof v), 8);
  check(W, "the count", (long)v, 5);
  check(W, "read of an empty counter", sys_read(fd, &v, sizeof v), -EAGAIN);
  struct pollfd p = {fd, POLLIN | POLLOUT, 0};
  /* On an empty counter POLLOUT is set but POLLIN is not, so one descriptor is ready with only
     POLLOUT. */
  check(W, "poll of an empty counter", sys_poll(&p, 1, 0), 1);
  check(W, "writable only", p.revents, POLLOUT);
  v = 3;
  /* Writes add to the counter: 3 then 4 make 7. */
  check(W, "write", sys_write(fd, &v, sizeof v), 8);
  v = 4;
  check(W, "write again", sys_write(fd, &v, sizeof v), 8);
  check(W, "poll after the writes", sys_poll(&p, 1, 0), 1);
  check(W, "readable and writable", p.revents, POLLIN | POLLOUT);
  /* A buffer smaller than the 8-byte count is refused, and the next read still finds 7. */
  check(W, "a short read", sys_read(fd, &v, 4), -EINVAL);
  check(W, "read the sum", sys_read(fd, &v, sizeof v), 8);
  check(W, "the sum", (long)v, 7);
  sys_close(fd);

  /* In semaphore mode each read returns 1 and takes one: a start of 2 gives two reads, then
     -EAGAIN. */
  fd = (int)sys_eventfd2(2, EFD_SEMAPHORE | EFD_NONBLOCK);
  check(W, "semaphore read", sys_read(fd, &v, sizeof v), 8);
  check(W, "takes one", (long)v, 1);
  check(W, "semaphore read again", sys_read(fd, &v, sizeof v), 8);
  check(W, "semaphore empty", sys_read(fd, &v, sizeof v), -EAGAIN);
  sys_close(fd);
  ok_if(W, "eventfd counter, semaphore and poll", before);
}

static void test_signalfd(void) {
  int before = failures;
  /* SIGUSR1 is 16, so it is bit 15 of the first word; the mask's four words are the 16 bytes
     passed as its size. */
  u32 mask[4] = {1u << (SIGUSR1 - 1), 0, 0, 0};
  /* SIGUSR1 is blocked before it is sent, so it is expected to stay pending for the signalfd to
     read. */
  check(W, "block SIGUSR1", sys_rt_sigprocmask(SIG_BLOCK, mask, 0, 16), 0);
  /* A descriptor of -1 asks for a new signalfd. */
  int fd = (int)sys_signalfd4(-1, mask, 16, SFD_NONBLOCK);
  check(W, "signalfd4", fd >= 0, 1);
  struct sfd_record r;
  check(W, "nothing pending", sys_read(fd, &r, sizeof r), -EAGAIN);
  struct pollfd p = {fd, POLLIN, 0};
  check(W, "poll before the signal", sys_poll(&p, 1, 0), 0);
  long pid = sys_getpid();
  check(W, "kill self", sys_kill((int)pid, SIGUSR1), 0);
  check(W, "poll after the signal", sys_poll(&p, 1, 0), 1);
  check(W, "readable", p.revents, POLLIN);
  /* Filling with 0xee means the zero checks below pass only if the read wrote those fields. */
  memset(&r, 0xee, sizeof r);
  check(W, "read the record", sys_read(fd, &r, sizeof r), 128);
  check(W, "its signal", (long)r.signo, SIGUSR1);
  check(W, "its code (from kill)", r.code, 0);
  check(W, "the sender", (long)r.pid, pid);
  check(W, "the sender's uid", (long)r.uid, 0);
  /* One word of the padding stands for the rest. */
  check(W, "the rest is zero", r.rest[20], 0);
  /* The first read took the pending signal, so nothing is left. */
  check(W, "taken", sys_read(fd, &r, sizeof r), -EAGAIN);
  sys_close(fd);
  ok_if(W, "signalfd reads a blocked SIGUSR1", before);
}

static void test_timerfd(void) {
  int before = failures;
  int once = (int)sys_timerfd_create(CLOCK_MONOTONIC, 0);
  int tick = (int)sys_timerfd_create(CLOCK_MONOTONIC, 0);
  check(W, "timerfd_create", once >= 0 && tick >= 0, 1);
  /* First expiry after 20 ms, interval zero: fires once. */
  struct itimerspec t = {0, 0, 0, 20 * 1000 * 1000};
  check(W, "arm a 20 ms one-shot", sys_timerfd_settime(once, 0, &t, 0), 0);
  struct pollfd p[2] = {{once, POLLIN, 0}, {tick, POLLIN, 0}};
  /* A timeout of 0 checks without waiting; tick is not armed yet. */
  check(W, "not yet expired", sys_poll(p, 2, 0), 0);
  check(W, "poll until the expiry", sys_poll(p, 2, 5000), 1);
  check(W, "the one-shot is readable", p[0].revents, POLLIN);
  u64 n = 0;
  check(W, "read the one-shot", sys_read(once, &n, sizeof n), 8);
  /* A read returns the expirations since the last read: one for the one-shot. */
  check(W, "one expiry", (long)n, 1);

  /* First expiry after 2 ms, then one every 2 ms. */
  struct itimerspec every = {0, 2 * 1000 * 1000, 0, 2 * 1000 * 1000};
  check(W, "arm a 2 ms periodic timer", sys_timerfd_settime(tick, 0, &every, 0), 0);
  /* Sleep 30 ms in poll on nothing, then count. */
  struct pollfd none = {-1, 0, 0};
  /* poll ignores a descriptor of -1, so this only sleeps; 30 ms at 2 ms is 15 expiries, and 12 to
     16 leaves room for timing slack. */
  sys_poll(&none, 1, 30);
  check(W, "read the periodic count", sys_read(tick, &n, sizeof n), 8);
  check(W, "about fifteen expiries", n >= 12 && n <= 16, 1);
  p[1].revents = 0;
  /* The read above reset the count, so this waits for the next 2 ms expiry. */
  check(W, "poll the periodic timer", sys_poll(&p[1], 1, 5000), 1);
  check(W, "read after the next expiry", sys_read(tick, &n, sizeof n), 8);
  check(W, "at least one more", n >= 1, 1);
  sys_close(once);
  sys_close(tick);
  ok_if(W, "timerfd one-shot and periodic with poll", before);
}

/* epoll's record: events, a gap, the 64-bit data at byte 8. */
struct epoll_event {
  /* The gap places data at byte 8. */
  u32 events, gap;
  u64 data;
};
#define EPOLL_CTL_ADD 1
#define EPOLLET 0x80000000u

static void test_epoll(void) {
  int before = failures;
  int ep = (int)sys_epoll_create1(0);
  int counter = (int)sys_eventfd2(0, 0);
  int timer = (int)sys_timerfd_create(CLOCK_MONOTONIC, 0);
  check(W, "epoll_create1", ep >= 0, 1);
  struct epoll_event ev = {POLLIN, 0, 0x1111222233334444ull};
  check(W, "watch the counter", sys_epoll_ctl(ep, EPOLL_CTL_ADD, counter, &ev), 0);
  /* ev is reused for the timer: edge-triggered, data 7. */
  ev.events = POLLIN | EPOLLET;
  ev.data = 7;
  check(W, "watch the timer", sys_epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev), 0);
  struct epoll_event out[4];
  /* The counter is 0 and the timer is not armed, so nothing is ready. */
  check(W, "nothing ready", sys_epoll_wait(ep, out, 4, 0), 0);
  struct itimerspec t = {0, 0, 0, 10 * 1000 * 1000};
  check(W, "arm the timer", sys_timerfd_settime(timer, 0, &t, 0), 0);
  memset(out, 0xee, sizeof out);
  check(W, "wait for the timer", sys_epoll_wait(ep, out, 4, 5000), 1);
  check(W, "the timer's data", (long)out[0].data, 7);
  check(W, "the record's gap untouched", (long)out[0].gap, (long)0xeeeeeeeeu);
  u64 v = 2;
  check(W, "write the counter", sys_write(counter, &v, sizeof v), 8);
  /* The timer's count is still unread, but its edge was reported once; only the counter shows. */
  check(W, "the counter ready, the timer's edge already reported", sys_epoll_wait(ep, out, 4, 0), 1);
  check(W, "the counter's data", out[0].data == 0x1111222233334444ull, 1);
  /* The counter is level-triggered and its 2 was not read, so it is reported again. */
  check(W, "still ready", sys_epoll_wait(ep, out, 4, 0), 1);
  sys_close(counter);
  check(W, "a closed file leaves the set", sys_epoll_wait(ep, out, 4, 0), 0);
  sys_close(timer);
  sys_close(ep);
  ok_if(W, "epoll with a counter and a timer", before);
}

int main(void) {
  test_eventfd();
  test_signalfd();
  test_timerfd();
  test_epoll();
  rt_puts(failures ? "fdkinds: FAIL\n" : "fdkinds: all passed, powering off\n");
  /* power_off does not return; status 1 is used only if the reboot call fails. */
  power_off(W, 1);
}
