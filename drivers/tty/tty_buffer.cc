// Flip buffers: a port's chain of received characters and their flag
// bytes.  The driver's receive path (one producer, never sleeping, no
// lock) fills the tail; the port's work on the unbound system workqueue
// feeds the line discipline from the head.  The two meet only through a
// buffer's commit mark and next link, published with release ordering.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/tty_flip.h>

namespace varnu {

// The header size is fixed here, and each allocation adds room for the characters and an equal
// area for their flag bytes.
static_assert(sizeof(tty_buffer) == 24, "the flip-buffer header is six words");

namespace {

// Zeroing commit and read together makes a reset buffer read as empty, because the consumer
// computes pending input as commit minus read.
void tty_buffer_reset(tty_buffer *p, int size) {
  p->used = 0;
  p->size = size;
  p->next = nullptr;
  p->commit = 0;
  p->read = 0;
  p->flags = 0;
}

// A buffer for `size` characters (rounded up to 256), from the free list
// when small enough, else newly allocated unless the port holds too much.
tty_buffer *tty_buffer_alloc(tty_port *port, int size) {
  tty_buffer *p = nullptr;
  // The mask rounding needs TTYB_SMALL to be a power of two. With 256, a request of 300 becomes
  // 512 and a request of 1 becomes 256.
  size = (size + TTYB_SMALL - 1) & ~(TTYB_SMALL - 1);
  if (size <= TTYB_SMALL) {
    llist_link *free = llist_del_first(&port->buf.free);
    if (free) p = llist_entry(free, tty_buffer, free);
  }
  if (!p) {
    // A buffer reused from the free list skips this limit check. The check also passes while usage
    // equals the limit, so mem_used can end up above mem_limit.
    if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit) return nullptr;
    // GFP_ATOMIC is used because the receive path that calls this never sleeps.
    p = static_cast<tty_buffer *>(kmalloc(sizeof(tty_buffer) + 2 * static_cast<size_t>(size), GFP_ATOMIC));
    if (!p) return nullptr;
  }
  tty_buffer_reset(p, size);
  // mem_used counts character slots (size), not allocated bytes. It is added on reuse as well, and
  // tty_buffer_free subtracts the same amount.
  atomic_add(size, &port->buf.mem_used);
  return p;
}

void tty_buffer_free(tty_port *port, tty_buffer *b) {
  tty_bufhead *buf = &port->buf;
  // Sentinel buffers of size zero pass through here but are neither freed nor put on the free
  // list.
  WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
  if (b->size > TTYB_SMALL)
    kfree(b);
  else if (b->size > 0)
    llist_add(&b->free, &buf->free);
}

// Room for `size` characters in a tail of the wanted kind (flag bytes or
// "normal"), run by the producer only.
int __tty_buffer_request_room(tty_port *port, size_t size, int flags) {
  tty_bufhead *buf = &port->buf;
  tty_buffer *b = buf->tail;
  int isize = static_cast<int>(size);
  // A normal buffer keeps no flag bytes, so its flag area also holds characters. For size 256 with
  // 100 used, that gives 412 free slots for a normal buffer and 156 for a flagged one.
  int left = (b->flags & TTYB_NORMAL) ? 2 * b->size - b->used : b->size - b->used;
  // Flag bytes cannot be added to a normal tail, so flagged input forces a new buffer. The reverse
  // is fine, because writers fill a flagged tail with TTY_NORMAL flags.
  bool change = (b->flags & TTYB_NORMAL) && (~flags & TTYB_NORMAL);
  if (change || left < isize) {
    tty_buffer *n = tty_buffer_alloc(port, isize);
    if (n) {
      n->flags = flags;
      buf->tail = n;
      // The old tail's bytes before the link: a consumer that sees the
      // next buffer has seen all of the old one.
      smp_store_release(&b->commit, b->used);
      smp_store_release(&b->next, n);
    } else if (change) {
      isize = 0;
    } else {
      isize = left;
    }
  }
  return isize;
}

int receive_buf(tty_ldisc *ld, tty_buffer *head, int count) {
  unsigned char *p = char_buf_ptr(head, head->read);
  char *f = nullptr;
  // The flag pointer stays null for normal buffers, which carry no flag bytes.
  if (~head->flags & TTYB_NORMAL) f = flag_buf_ptr(head, head->read);
  return tty_ldisc_receive_buf(ld, p, f, count);
}

// The port's work: delivers committed input to the discipline until it
// takes no more or someone wants the lock.
void flush_to_ldisc(work_item *work) {
  tty_port *port = container_of(work, tty_port, buf.work);
  tty_bufhead *buf = &port->buf;
  tty_struct *tty = READ_ONCE(port->itty);
  // Without a tty or a discipline reference, the work returns without requeueing itself, so the
  // input waits for a later push or restart.
  if (!tty) return;
  tty_ldisc *disc = tty_ldisc_ref(tty);
  if (!disc) return;

  mutex_lock(&buf->lock);
  while (true) {
    tty_buffer *head = buf->head;
    // Checking priority on every pass lets tty_buffer_lock_exclusive and tty_buffer_flush take the
    // mutex soon. Any data left behind is requeued on unlock.
    if (atomic_read(&buf->priority)) break;
    tty_buffer *next = smp_load_acquire(&head->next);
    // These acquire loads pair with the release stores in __tty_buffer_request_room and
    // tty_flip_buffer_push.
    int count = smp_load_acquire(&head->commit) - head->read;
    if (!count) {
      // The last buffer stays as head even when drained, because the producer may still be filling
      // it as the tail.
      if (!next) break;
      buf->head = next;
      tty_buffer_free(port, head);
      continue;
    }
    count = receive_buf(disc, head, count);
    // If the discipline accepts nothing, delivery stops until the work is queued again.
    if (!count) break;
    head->read += count;
  }
  mutex_unlock(&buf->lock);
  tty_ldisc_deref(disc);
}

}  // namespace

void tty_buffer_init(tty_port *port) {
  tty_bufhead *buf = &port->buf;
  mutex_init(&buf->lock);
  tty_buffer_reset(&buf->sentinel, 0);
  // With head and tail on the size-zero sentinel, the first room request finds no space and
  // allocates.
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  buf->free.first = nullptr;
  atomic_set(&buf->mem_used, 0);
  atomic_set(&buf->priority, 0);
  INIT_WORK(&buf->work, flush_to_ldisc);
  buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_free_all(tty_port *port) {
  tty_bufhead *buf = &port->buf;
  tty_buffer *p;
  int freed = 0;
  // This loop takes neither the lock nor priority. Freed totals only the chain's sizes, because
  // free-list buffers were already subtracted in tty_buffer_free.
  while ((p = buf->head) != nullptr) {
    buf->head = p->next;
    freed += p->size;
    if (p->size > 0) kfree(p);
  }
  llist_link *l = llist_del_all(&buf->free);
  while (l) {
    llist_link *next = l->next;
    kfree(llist_entry(l, tty_buffer, free));
    l = next;
  }
  tty_buffer_reset(&buf->sentinel, 0);
  buf->head = &buf->sentinel;
  buf->tail = &buf->sentinel;
  int still = atomic_xchg(&buf->mem_used, 0);
  WARN(still != freed, "we still have not freed %d bytes!", still - freed);
}

int tty_buffer_space_avail(tty_port *port) {
  int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
  // Usage can exceed the limit, which would make the difference negative, so it is clamped to
  // zero.
  return space > 0 ? space : 0;
}

int tty_buffer_set_limit(tty_port *port, int limit) {
  if (limit < TTYB_MEM_MIN) return -EINVAL;
  // Lowering the limit frees nothing and only affects later allocations.
  port->buf.mem_limit = limit;
  return 0;
}

int tty_buffer_request_room(tty_port *port, size_t size) { return __tty_buffer_request_room(port, size, 0); }

int tty_insert_flip_string_fixed_flag(tty_port *port, const unsigned char *chars, char flag, size_t size) {
  size_t copied = 0;
  do {
    // Each pass asks for at most TTY_BUFFER_PAGE. The loop ends early when no room is granted and
    // returns the partial count.
    size_t goal = size - copied < TTY_BUFFER_PAGE ? size - copied : TTY_BUFFER_PAGE;
    int flags = flag == TTY_NORMAL ? TTYB_NORMAL : 0;
    int space = __tty_buffer_request_room(port, goal, flags);
    // The tail is read after the room request, because that request may have replaced it.
    tty_buffer *tb = port->buf.tail;
    if (space == 0) break;
    memcpy(char_buf_ptr(tb, tb->used), chars, static_cast<size_t>(space));
    if (~tb->flags & TTYB_NORMAL) memset(flag_buf_ptr(tb, tb->used), flag, static_cast<size_t>(space));
    tb->used += space;
    copied += static_cast<size_t>(space);
    chars += space;
  } while (size > copied);
  return static_cast<int>(copied);
}

int tty_insert_flip_string_flags(tty_port *port, const unsigned char *chars, const char *flags, size_t size) {
  size_t copied = 0;
  do {
    size_t goal = size - copied < TTY_BUFFER_PAGE ? size - copied : TTY_BUFFER_PAGE;
    // Flags of zero request a flagged buffer, since every character carries its own flag.
    int space = __tty_buffer_request_room(port, goal, 0);
    tty_buffer *tb = port->buf.tail;
    if (space == 0) break;
    memcpy(char_buf_ptr(tb, tb->used), chars, static_cast<size_t>(space));
    memcpy(flag_buf_ptr(tb, tb->used), flags, static_cast<size_t>(space));
    tb->used += space;
    copied += static_cast<size_t>(space);
    chars += space;
    flags += space;
  } while (size > copied);
  return static_cast<int>(copied);
}

int tty_prepare_flip_string(tty_port *port, unsigned char **chars, size_t size) {
  // Only one request is made, so the space returned can be smaller than size. The caller writes
  // into *chars, and the input becomes visible only at tty_flip_buffer_push.
  int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
  if (space) {
    tty_buffer *tb = port->buf.tail;
    *chars = char_buf_ptr(tb, tb->used);
    if (~tb->flags & TTYB_NORMAL) memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, static_cast<size_t>(space));
    tb->used += space;
  }
  return space;
}

void tty_flip_buffer_push(tty_port *port) {
  tty_buffer *tail = port->buf.tail;
  // Releasing used as commit publishes the bytes written so far to flush_to_ldisc.
  smp_store_release(&tail->commit, tail->used);
  queue_work(system_unbound_wq, &port->buf.work);
}

void tty_buffer_lock_exclusive(tty_port *port) {
  atomic_inc(&port->buf.priority);
  mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port *port) {
  tty_bufhead *buf = &port->buf;
  // This is sampled before unlocking, because the work may have stopped on priority while input
  // was still pending.
  bool restart = buf->head->commit != buf->head->read;
  atomic_dec(&buf->priority);
  mutex_unlock(&buf->lock);
  if (restart) queue_work(system_unbound_wq, &buf->work);
}

void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld) {
  tty_port *port = tty->port;
  tty_bufhead *buf = &port->buf;
  atomic_inc(&buf->priority);
  mutex_lock(&buf->lock);
  tty_buffer *next;
  // The loop frees every buffer except the last, which stays as the producer's tail. Its committed
  // input is then discarded by moving read up to commit.
  while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
    tty_buffer_free(port, buf->head);
    buf->head = next;
  }
  buf->head->read = buf->head->commit;
  if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
  atomic_dec(&buf->priority);
  mutex_unlock(&buf->lock);
}

int tty_ldisc_receive_buf(tty_ldisc *ld, const unsigned char *p, char *f, int count) {
  if (ld->ops->receive_buf2) {
    count = ld->ops->receive_buf2(ld->tty, p, f, count);
  } else {
    // The receive_buf path returns no count, so input is cut to receive_room, and the cut count is
    // reported as taken.
    if (count > static_cast<int>(ld->tty->receive_room)) count = static_cast<int>(ld->tty->receive_room);
    if (count && ld->ops->receive_buf) ld->ops->receive_buf(ld->tty, p, f, count);
  }
  return count;
}

void tty_buffer_restart_work(tty_port *port) { queue_work(system_unbound_wq, &port->buf.work); }

bool tty_buffer_cancel_work(tty_port *port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(tty_port *port) { flush_work(&port->buf.work); }

}  // namespace varnu
