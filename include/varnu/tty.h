// Terminals: the record of one open terminal, the per-line port that
// outlives it with its flip buffer of received input, the link between an
// open file and its terminal, and the core's calls on them.
#pragma once

#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/fs.h>
#include <varnu/kref.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/termios.h>
#include <varnu/tty_driver.h>
#include <varnu/tty_ldisc.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct pid;
struct fasync_struct;
struct inode;
struct class_;
struct device;
struct attribute_group;
struct file;
struct file_operations;

constexpr int TTY_MAGIC = 0x5401;
constexpr int TTY_NAME_LEN = 64;

// Device numbers of the fixed terminal devices.
constexpr unsigned TTYAUX_MAJOR = 5;
constexpr unsigned TTY_MAJOR = 4;

// Terminal flag bits.
constexpr int TTY_THROTTLED = 0;
constexpr int TTY_IO_ERROR = 1;
constexpr int TTY_OTHER_CLOSED = 2;
constexpr int TTY_EXCLUSIVE = 3;
constexpr int TTY_DO_WRITE_WAKEUP = 5;
constexpr int TTY_LDISC_OPEN = 11;
constexpr int TTY_PTY_LOCK = 16;
constexpr int TTY_NO_WRITE_SPLIT = 17;
constexpr int TTY_HUPPED = 18;
constexpr int TTY_LDISC_HALTED = 22;

struct winsize {
  u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static_assert(sizeof(winsize) == 8, "winsize is 8 bytes");

// One chunk of received input: characters at data[0, size), their flag
// bytes at data[size, 2 x size) unless the buffer is "normal".
struct tty_buffer {
  union {
    tty_buffer *next;
    llist_link free;
  };
  int used;
  int size;
  int commit;
  int read;
  int flags;
  // 2 x size bytes of data follow the header.
};
constexpr int TTYB_NORMAL = 1;
constexpr int TTY_BUFFER_PAGE = 1792;  // the most one insertion step asks for
constexpr int TTYB_DEFAULT_MEM_LIMIT = 65536;
constexpr int TTYB_MEM_MIN = 256;
constexpr int TTYB_SMALL = 256;

inline unsigned char *char_buf_ptr(tty_buffer *b, int ofs) { return reinterpret_cast<unsigned char *>(b + 1) + ofs; }
inline char *flag_buf_ptr(tty_buffer *b, int ofs) { return reinterpret_cast<char *>(b + 1) + ofs + b->size; }

struct tty_bufhead {
  tty_buffer *head;
  work_item work;
  mutex lock;
  atomic_t priority;
  tty_buffer sentinel;
  llist_anchor free;
  atomic_t mem_used;
  int mem_limit;
  tty_buffer *tail;
};

struct tty_port;
struct tty_port_operations {
  int (*carrier_raised)(tty_port *port);
  void (*dtr_rts)(tty_port *port, int raise);
  void (*shutdown)(tty_port *port);
  int (*activate)(tty_port *port, tty_struct *tty);
  void (*destruct)(tty_port *port);
};
typedef tty_port_operations tty_port_ops;

// Port flags (user-visible) and internal flags.
constexpr unsigned long ASYNC_HUP_NOTIFY = 0x1;
constexpr int TTY_PORT_INITIALIZED = 0;
constexpr int TTY_PORT_SUSPENDED = 1;
constexpr int TTY_PORT_ACTIVE = 2;
constexpr int TTY_PORT_CTS_FLOW = 3;
constexpr int TTY_PORT_CHECK_CD = 4;
constexpr unsigned ASYNC_CLOSING_WAIT_NONE = 65535;

struct tty_port {
  tty_bufhead buf;
  tty_struct *tty;
  tty_struct *itty;
  const tty_port_operations *ops;
  spinlock lock;
  int blocked_open;
  int count;
  waitqueue_head open_wait;
  waitqueue_head delta_msr_wait;
  unsigned long flags;
  unsigned long iflags;
  unsigned char console : 1, low_latency : 1;
  mutex mutex_;
  mutex buf_mutex;
  unsigned char *xmit_buf;
  unsigned int close_delay;
  unsigned int closing_wait;
  int drain_delay;
  struct kref kref;
};

struct tty_struct {
  int magic;
  struct kref kref;
  device *dev;
  tty_driver *driver;
  const tty_driver_ops *ops;
  int index;
  ld_semaphore ldisc_sem;
  tty_ldisc *ldisc;
  mutex atomic_write_lock;
  mutex legacy_mutex;
  mutex throttle_mutex;
  rwsem termios_rwsem;
  mutex winsize_mutex;
  spinlock ctrl_lock;
  spinlock flow_lock;
  termios termios_;
  termios termios_locked;
  void *termiox;
  char name[TTY_NAME_LEN];
  pid *pgrp;
  pid *session;
  unsigned long flags;
  int count;
  winsize winsize_;
  unsigned long stopped : 1, flow_stopped : 1;
  int hw_stopped;
  unsigned char ctrl_status;
  unsigned int packet : 1;
  unsigned int receive_room;
  int flow_change;
  tty_struct *link;
  fasync_struct *fasync;
  waitqueue_head write_wait;
  waitqueue_head read_wait;
  work_item hangup_work;
  void *disc_data;
  void *driver_data;
  spinlock files_lock;
  list_link tty_files;
  int closing;
  unsigned char *write_buf;
  int write_cnt;
  work_item SAK_work;
  tty_port *port;
};

// The link between an open file and its terminal (the file's private data).
struct tty_file_record {
  tty_struct *tty;
  file *f;
  list_link list;
};

tty_struct *file_tty(file *f);

inline bool C_CLOCAL(const tty_struct *t) { return t->termios_.c_cflag & CLOCAL; }
inline bool C_HUPCL(const tty_struct *t) { return t->termios_.c_cflag & HUPCL; }
inline u32 C_BAUD(const tty_struct *t) { return t->termios_.c_cflag & CBAUD; }

extern mutex tty_mutex;
extern class_ *tty_class;
extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;

// Terminal core.
const char *tty_name(const tty_struct *tty);
const char *tty_driver_name(const tty_struct *tty);
dev_t tty_devnum(tty_struct *tty);
int tty_standard_install(tty_driver *driver, tty_struct *tty);
void tty_init_termios(tty_struct *tty);
tty_struct *tty_kref_get(tty_struct *tty);
void tty_kref_put(tty_struct *tty);
void tty_lock(tty_struct *tty);
int tty_lock_interruptible(tty_struct *tty);
void tty_unlock(tty_struct *tty);
void tty_lock_slave(tty_struct *tty);
void tty_unlock_slave(tty_struct *tty);
inline void tty_set_lock_subclass(tty_struct *) {}
tty_struct *get_current_tty();
bool tty_hung_up_p(file *f);
int tty_alloc_file(file *f);
void tty_add_file(tty_struct *tty, file *f);
void tty_free_file(file *f);
int check_tty_count(tty_struct *tty, const char *routine);
int tty_open(inode *ino, file *f);
int tty_release(inode *ino, file *f);
tty_struct *alloc_tty_struct(tty_driver *driver, int idx);
void free_tty_struct(tty_struct *tty);
tty_struct *tty_init_dev(tty_driver *driver, int idx);
void release_tty(tty_struct *tty, int idx);
int tty_class_init();
int tty_init();
void console_init();

// Flip buffers.
void tty_buffer_init(tty_port *port);
void tty_buffer_free_all(tty_port *port);
int tty_buffer_space_avail(tty_port *port);
int tty_buffer_set_limit(tty_port *port, int limit);
int tty_buffer_request_room(tty_port *port, size_t size);
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld);
void tty_buffer_lock_exclusive(tty_port *port);
void tty_buffer_unlock_exclusive(tty_port *port);
void tty_buffer_restart_work(tty_port *port);
bool tty_buffer_cancel_work(tty_port *port);
void tty_buffer_flush_work(tty_port *port);
inline void tty_buffer_set_lock_subclass(tty_port *) {}
int tty_ldisc_receive_buf(tty_ldisc *ld, const unsigned char *p, char *f, int count);

// Ports.
void tty_port_init(tty_port *port);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index);
device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent);
device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                      void *drvdata, const attribute_group **attr_grp);
int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty);
int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
inline tty_port *tty_port_get(tty_port *port) {
  if (port) kref_get(&port->kref);
  return port;
}
tty_struct *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
int tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
void tty_port_tty_hangup(tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(tty_port *port);
void tty_port_hangup(tty_port *port);
int tty_port_open(tty_port *port, tty_struct *tty, file *f);
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *f);
int tty_port_close_start(tty_port *port, tty_struct *tty, file *f);
void tty_port_close_end(tty_port *port, tty_struct *tty);
void tty_port_close(tty_port *port, tty_struct *tty, file *f);
inline bool tty_port_initialized(tty_port *port) { return test_bit(TTY_PORT_INITIALIZED, &port->iflags); }
inline bool tty_port_active(tty_port *port) { return test_bit(TTY_PORT_ACTIVE, &port->iflags); }
inline void tty_port_set_initialized(tty_port *port, bool val) {
  if (val) set_bit(TTY_PORT_INITIALIZED, &port->iflags);
  else clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
}
inline void tty_port_set_active(tty_port *port, bool val) {
  if (val) set_bit(TTY_PORT_ACTIVE, &port->iflags);
  else clear_bit(TTY_PORT_ACTIVE, &port->iflags);
}

// What the core calls of its neighbours that are not built yet (see
// drivers/tty/tty_placeholders.cc).
void tty_hangup(tty_struct *tty);
void tty_wakeup(tty_struct *tty);
void tty_driver_flush_buffer(tty_struct *tty);
void tty_wait_until_sent(tty_struct *tty, long timeout);
void do_tty_hangup(work_item *work);
void do_SAK_work(work_item *work);
void __proc_set_tty(tty_struct *tty);
void session_clear_tty(pid *session);
int tty_fasync(int fd, file *f, int on);

// Terminal ioctl commands.
enum : unsigned int {
  TCGETA = 0x5401,    // termio out
  TCSETA = 0x5402,    // termio in
  TCSETAW = 0x5403,   // termio in, after output drained
  TCSETAF = 0x5404,   // termio in, drained, input flushed
  TCSBRK = 0x5405,    // 0: a 250 ms break
  TCXONC = 0x5406,    // flow control
  TCFLSH = 0x5407,    // flush a queue
  TCGETS = 0x540d,    // termios out
  TCSETS = 0x540e,
  TCSETSW = 0x540f,
  TCSETSF = 0x5410,
  TIOCSBRK = 0x5427,
  TIOCCBRK = 0x5428,
  TIOCGSERIAL = 0x5484,
  TIOCSSERIAL = 0x5485,
  TCSBRKP = 0x5486,   // a break in tenths of seconds
  TIOCGSOFTCAR = 0x5481,
  TIOCSSOFTCAR = 0x5482,
  TIOCSCTTY = 0x5480,
  TIOCGLCKTRMIOS = 0x548b,
  TIOCSLCKTRMIOS = 0x548c,
  TIOCGICOUNT = 0x5492,
  TIOCVHANGUP = 0x5437,
  TIOCNOTTY = 0x5471,
  TIOCSTI = 0x5472,
  TIOCGETD = 0x7400,
  TIOCSETD = 0x7401,
  TIOCEXCL = 0x740d,
  TIOCNXCL = 0x740e,
  TIOCGSID = 0x7416,
  TIOCMSET = 0x741a,
  TIOCMBIS = 0x741b,
  TIOCMBIC = 0x741c,
  TIOCMGET = 0x741d,
  TIOCGETP = 0x7408,
  TIOCSETP = 0x7409,
  TIOCSETN = 0x740a,
  TIOCGLTC = 0x7474,
  TIOCSLTC = 0x7475,
  TIOCSPGRP = 0x80047476,
  TIOCGPGRP = 0x40047477,
  TIOCCONS = 0x80047478,
  TIOCGWINSZ = 0x40087468,
  TIOCSWINSZ = 0x80087467,
  TIOCGEXCL = 0x40045440,
  TIOCGDEV = 0x40045432,
  TCGETS2 = 0x4030542a,
  TCSETS2 = 0x8030542b,
  TCSETSW2 = 0x8030542c,
  TCSETSF2 = 0x8030542d,
};
// Flow-control and flush selectors.
constexpr unsigned long TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3;
constexpr unsigned long TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2;
// The modem lines a caller may change: DTR, RTS, OUT1, OUT2, LOOP.
constexpr unsigned TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000,
                   TIOCM_LOOP = 0x8000;
constexpr unsigned TIOCM_SETTABLE = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;  // 0xe006
// Serial flags that no longer do anything.
constexpr u32 ASYNC_DEPRECATED = 0x8700;
// Byte offset of the flags word in the serial settings record.
constexpr size_t SERIAL_FLAGS_OFFSET = 16;
// The flow-change marker: throttling or unthrottling announced.
constexpr int TTY_THROTTLE_SAFE = 1;
constexpr int TTY_UNTHROTTLE_SAFE = 2;

// The interrupt counters of a serial line (80 bytes).
struct serial_icounter_struct {
  int cts, dsr, rng, dcd;
  int rx, tx;
  int frame, overrun, parity, brk;
  int buf_overrun;
  int reserved[9];
};
static_assert(sizeof(serial_icounter_struct) == 80, "serial_icounter_struct is 80 bytes");

// Terminal settings.
void tty_encode_baud_rate(tty_struct *tty, speed_t ibaud, speed_t obaud);
int tty_set_termios(tty_struct *tty, termios *new_termios);
int tty_mode_ioctl(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg);
int tty_perform_flush(tty_struct *tty, unsigned long arg);
int tty_chars_in_buffer(tty_struct *tty);
int tty_write_room(tty_struct *tty);
void tty_throttle(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
int tty_throttle_safe(tty_struct *tty);
int tty_unthrottle_safe(tty_struct *tty);
inline bool tty_throttled(tty_struct *tty) { return test_bit(TTY_THROTTLED, &tty->flags); }

// Helpers of the terminal file operations for drivers and disciplines.
int tty_write_lock(tty_struct *tty, int ndelay);
void tty_write_unlock(tty_struct *tty);
int tty_put_char(tty_struct *tty, unsigned char ch);
void tty_write_message(tty_struct *tty, char *msg);
int tty_send_xchar(tty_struct *tty, char ch);
void stop_tty(tty_struct *tty);
void __stop_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
void __start_tty(tty_struct *tty);
int tty_do_resize(tty_struct *tty, winsize *ws);
int __tty_fasync(int fd, file *f, int on);
// The slave of a pty master, else the terminal itself.
tty_struct *tty_pair_get_tty(tty_struct *tty);

// What the file operations call of the controlling-terminal code that is
// not built yet (see drivers/tty/tty_placeholders.cc).
int tty_check_change(tty_struct *tty);
pid *tty_get_pgrp(tty_struct *tty);
int tiocsctty(tty_struct *tty, file *f, int arg);
int tiocspgrp(tty_struct *tty, tty_struct *real_tty, int __user *p);
void no_tty();
void tty_vhangup(tty_struct *tty);

}  // namespace varnu
