// The kernel's random-number service: entropy pools fed by device
// identities and event timing, the ChaCha20 generator behind
// get_random_bytes, /dev/urandom and getrandom, the blocking pool behind
// /dev/random, and the cheap per-CPU hash of get_random_int.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct file;
struct file_operations;
struct module;
struct fasync_struct;

// --- Pools -------------------------------------------------------------------

constexpr int ENTROPY_SHIFT = 3;  // counts are in eighths of a bit

struct poolinfo {
  int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
  int tap1, tap2, tap3, tap4, tap5;
};
extern const poolinfo poolinfo_table[2];
extern const u32 twist_table[8];

struct entropy_pool {
  const poolinfo *geometry;
  u32 *pool;
  const char *name;
  entropy_pool *pull;
  work_item push_work;
  unsigned long last_pulled;
  spinlock lock;
  u16 add_ptr;
  u16 input_rotate;
  int entropy_count;
  int entropy_total;
  unsigned int initialized : 1;
  unsigned int limit : 1;
};

extern entropy_pool input_pool;
extern entropy_pool blocking_pool;

struct fast_pool {
  u32 pool[4];
  unsigned long last;
  u16 reg_idx;
  u8 count;
};

struct timer_rand_state {
  long last_time;
  long last_delta, last_delta2;
  unsigned int dont_count_entropy : 1;
};

extern int random_read_wakeup_bits;
extern int random_write_wakeup_bits;
extern int random_min_urandom_seed;
extern int sysctl_poolsize;
extern unsigned char sysctl_bootid[16];
extern waitqueue_head random_read_wait;
extern waitqueue_head random_write_wait;

void add_device_randomness(const void *buf, unsigned int size);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_interrupt_randomness(int irq, int irq_flags);
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);
void add_timer_randomness(timer_rand_state *state, unsigned num);

void _mix_pool_bytes(entropy_pool *r, const void *in, int nbytes);
void mix_pool_bytes(entropy_pool *r, const void *in, int nbytes);
void credit_entropy_bits(entropy_pool *r, int nbits);
size_t account(entropy_pool *r, size_t nbytes, int min, int reserved);
void extract_buf(entropy_pool *r, u8 *out);
ssize_t _extract_entropy(entropy_pool *r, void *buf, size_t nbytes);
ssize_t extract_entropy(entropy_pool *r, void *buf, size_t nbytes, int min, int reserved);
ssize_t extract_entropy_user(entropy_pool *r, void __user *buf, size_t nbytes);
void xfer_secondary_pool(entropy_pool *r, size_t nbytes);
void init_std_data(entropy_pool *r);

// --- The generator ----------------------------------------------------------

struct crng_state {
  u32 state[16];
  unsigned long init_time;
  spinlock lock;
};
extern crng_state primary_crng;
extern int crng_init;      // 0 not seeded, 1 fast-seeded, 2 seeded
extern int crng_init_cnt;  // early bytes folded in (0..64)
extern waitqueue_head crng_init_wait;
constexpr int CRNG_INIT_CNT_THRESH = 64;
constexpr unsigned long CRNG_RESEED_INTERVAL = 300 * 1000;  // jiffies (HZ 1000)

int crng_fast_load(const char *cp, size_t len);
void crng_reseed(crng_state *crng, entropy_pool *r);

struct random_ready_callback {
  list_link list;
  void (*func)(random_ready_callback *rdy);
  module *owner;
};

void get_random_bytes(void *buf, int nbytes);
void get_random_bytes_arch(void *buf, int nbytes);
u32 get_random_int();
unsigned long get_random_long();
unsigned long randomize_page(unsigned long start, unsigned long range);
int add_random_ready_callback(random_ready_callback *rdy);
void del_random_ready_callback(random_ready_callback *rdy);
// Sleeps until the generator is seeded; 0 or -ERESTARTSYS.
int wait_for_random_bytes();
int rand_initialize();
void random_int_secret_init();

extern const file_operations random_fops;
extern const file_operations urandom_fops;

// getrandom flags.
constexpr unsigned GRND_NONBLOCK = 0x1;
constexpr unsigned GRND_RANDOM = 0x2;

// ioctls of /dev/random and /dev/urandom.
constexpr unsigned RNDGETENTCNT = 0x40045200;
constexpr unsigned RNDADDTOENTCNT = 0x80045201;
constexpr unsigned RNDADDENTROPY = 0x80085203;
constexpr unsigned RNDZAPENTCNT = 0x20005204;
constexpr unsigned RNDCLEARPOOL = 0x20005206;

extern "C" long sys_getrandom(char __user *buf, size_t count, unsigned int flags);

// Tests: the pools, the generator and the hash back to their boot state.
void random_reset_for_test();

}  // namespace varnu
