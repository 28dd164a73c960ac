// Sequential text files: reading, seeking and releasing, the open helpers,
// the printing helpers and the list iterators.
#include <varnu/seq_file.h>

#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/hex.h>
#include <varnu/kernel.h>
#include <varnu/mount.h>
#include <varnu/percpu.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

// Initial buffer size, and the largest size served by plain kmalloc; bigger buffers come from
// doubling in seq_regrow or from single_open_size.
constexpr size_t SEQ_FIRST_SIZE = 4096;

// Overflow is signalled by count reaching size, which seq_has_overflowed tests; a buffer filled
// exactly to size therefore reads as overflowed too.
void seq_set_overflow(seq_file *m) { m->count = m->size; }

// Both kmalloc and vmalloc memory can come back from here, so every free of this buffer goes
// through kvfree.
char *seq_buf_alloc(size_t size) {
  if (size <= SEQ_FIRST_SIZE) return static_cast<char *>(__kmalloc(size, GFP_KERNEL));
  // Large buffers: no hard retrying and no warning; virtual memory instead.
  char *buf = static_cast<char *>(__kmalloc(size, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN));
  // Large buffers fall back to virtual memory when contiguous pages are not at hand.
  if (!buf) buf = static_cast<char *>(vmalloc(size));
  return buf;
}

// Regrows the buffer after an overflow: stop() has been called.
bool seq_regrow(seq_file *m) {
  // The old contents are discarded, not copied: callers restart the record from m->index
  // afterwards. Example: a size of 4096 becomes 8192. On allocation failure buf is left null and
  // false is returned, which callers turn into -ENOMEM.
  kvfree(m->buf);
  m->count = 0;
  m->size <<= 1;
  m->buf = seq_buf_alloc(m->size);
  m->version = 0;
  return m->buf != nullptr;
}

// Positions the state at `offset`: 0, -EAGAIN (regrown, try again) or an
// error.
int traverse(seq_file *m, loff_t offset) {
  // Replays records from the first one, summing their lengths in pos, until it finds the record
  // that holds offset; that record's unread tail stays buffered at from. Example with 100-byte
  // records and offset 250: records 0 and 1 end at 200, and record 2 gives pos + count = 300 >
  // 250, so from = 50, count = 50 and index = 2.
  loff_t pos = 0;
  int error = 0;
  void *p;
  m->version = 0;
  m->index = 0;
  m->count = m->from = 0;
  // Offset 0 needs no replay; the reset above already describes that position.
  if (!offset) return 0;
  if (!m->buf) {
    m->size = SEQ_FIRST_SIZE;
    m->buf = seq_buf_alloc(m->size);
    if (!m->buf) return -ENOMEM;
  }
  loff_t index = 0;
  p = m->op->start(m, &index);
  while (p) {
    error = PTR_ERR_OR_ZERO(p);
    if (error) break;
    error = m->op->show(m, p);
    if (error < 0) break;
    // A positive show result drops what that record printed, so it adds no bytes to pos.
    if (unlikely(error)) {
      error = 0;
      m->count = 0;
    }
    // The record did not fit. stop runs before the buffer is replaced, and -EAGAIN makes callers
    // loop, replaying from the first record with the doubled buffer.
    if (seq_has_overflowed(m)) {
      m->op->stop(m, p);
      return seq_regrow(m) ? -EAGAIN : -ENOMEM;
    }
    if (pos + static_cast<loff_t>(m->count) > offset) {
      m->from = offset - pos;
      m->count -= m->from;
      m->index = index;
      break;
    }
    pos += m->count;
    m->count = 0;
    // The offset falls exactly on a record boundary, so nothing of this record is pending and the
    // next read starts at the following index. With offset 200 above, pos reaches 200 after record
    // 1 and index becomes 2.
    if (pos == offset) {
      index++;
      m->index = index;
      break;
    }
    p = m->op->next(m, p, &index);
  }
  m->op->stop(m, p);
  // m->index takes the iterator's index whether the loop found the offset, ran out of records or
  // stopped on an error.
  m->index = index;
  return error;
}

}  // namespace

// Allocates a zeroed state, so buf starts null and count, index and read_pos start at zero. The
// buffer is allocated later, at the first read or at a seek past 0. Every other entry point reads
// the state back from f->private_data.
int seq_open(file *f, const seq_operations *op) {
  // Warns when the file already carries private data, which is then overwritten.
  WARN_ON(f->private_data);
  seq_file *p = static_cast<seq_file *>(__kmalloc(sizeof(seq_file), GFP_KERNEL | __GFP_ZERO));
  if (!p) return -ENOMEM;
  f->private_data = p;
  mutex_init(&p->lock);
  p->op = op;
  p->file = f;
  f->f_version = 0;
  // Positional writes make no sense here.
  f->f_mode &= ~FMODE_PWRITE;
  return 0;
}

// Serves a read of up to size bytes at *ppos, producing records on demand through op. Returns the
// number of bytes copied. When nothing was copied it returns the error, or 0 at the end of the
// records.
ssize_t seq_read(file *f, char __user *buf, size_t size, loff_t *ppos) {
  seq_file *m = static_cast<seq_file *>(f->private_data);
  size_t copied = 0;
  size_t n;
  void *p;
  int err = 0;
  loff_t index;

  mutex_lock(&m->lock);
  // version passes from the file into the state and back around each locked call, so show
  // callbacks see the file's value and may update it.
  m->version = f->f_version;
  // A read from the start always restarts at the first record.
  if (*ppos == 0) m->index = 0;

  // A seek or pread has moved to a place other than where the last read ended. The position is
  // rebuilt by replaying records with traverse, looping while traverse regrows the buffer.
  if (unlikely(*ppos != m->read_pos)) {
    while ((err = traverse(m, *ppos)) == -EAGAIN) {
    }
    if (err) {
      m->read_pos = 0;
      m->version = 0;
      m->index = 0;
      m->count = 0;
      goto done;
    }
    m->read_pos = *ppos;
  }

  if (!m->buf) {
    m->size = SEQ_FIRST_SIZE;
    m->buf = seq_buf_alloc(m->size);
    if (!m->buf) goto Enomem;
  }
  // Whatever is left of the last record first.
  if (m->count) {
    // Unread bytes of the previous record are copied from from onward before any new record is
    // produced.
    n = min(m->count, size);
    if (copy_to_user(buf, m->buf + m->from, n)) goto Efault;
    m->count -= n;
    m->from += n;
    size -= n;
    buf += n;
    copied += n;
    // The record is fully consumed, so the next read moves on to the following index.
    if (!m->count) {
      m->from = 0;
      m->index++;
    }
    if (!size) goto done;
  }
  // Get at least one whole record.
  m->from = 0;
  index = m->index;
  p = m->op->start(m, &index);
  // A record that prints nothing is skipped. A record that fills the buffer causes a doubling, and
  // the same record starts again from m->index. So one record always sits whole in the buffer
  // before anything is copied.
  for (;;) {
    err = PTR_ERR_OR_ZERO(p);
    if (!p || IS_ERR(p)) break;
    err = m->op->show(m, p);
    if (err < 0) break;
    // A positive show result discards that record's output.
    if (unlikely(err)) m->count = 0;
    if (unlikely(!m->count)) {
      p = m->op->next(m, p, &index);
      m->index = index;
      continue;
    }
    // Strictly less than size means no overflow, because an overflow sets count to size.
    if (m->count < m->size) goto Fill;
    m->op->stop(m, p);
    if (!seq_regrow(m)) goto Enomem;
    index = m->index;
    p = m->op->start(m, &index);
  }
  // Records ran out or the iterator failed before anything was buffered; err holds the failure, or
  // 0 at the end of the file.
  m->op->stop(m, p);
  m->count = 0;
  goto done;
Fill:
  // More records while they fit whole in what the reader asked for.
  while (m->count < size) {
    size_t offs = m->count;
    loff_t next = index;
    p = m->op->next(m, p, &next);
    if (!p || IS_ERR(p)) {
      err = PTR_ERR_OR_ZERO(p);
      break;
    }
    err = m->op->show(m, p);
    if (seq_has_overflowed(m) || err) {
      m->count = offs;
      if (likely(err <= 0)) break;
    }
    index = next;
  }
  m->op->stop(m, p);
  // At most what was asked is copied. In the example, 250 of 300 bytes go out; count 50 and from
  // 250 stay for the next read, and m->index keeps the partly read record. When everything was
  // copied, index moves past the last record.
  n = min(m->count, size);
  if (copy_to_user(buf, m->buf, n)) goto Efault;
  copied += n;
  m->count -= n;
  if (m->count)
    m->from = n;
  else
    index++;
  m->index = index;
done:
  // With nothing copied, the result is err: 0 at the end of records or a negative code. Otherwise
  // the file position and read_pos both advance, staying equal so the next sequential read skips
  // traverse.
  if (!copied) {
    copied = static_cast<size_t>(static_cast<ssize_t>(err));
  } else {
    *ppos += copied;
    m->read_pos += copied;
  }
  f->f_version = m->version;
  mutex_unlock(&m->lock);
  return static_cast<ssize_t>(copied);
Enomem:
  err = -ENOMEM;
  goto done;
Efault:
  err = -EFAULT;
  goto done;
}

// Accepts whence 0 (absolute) and 1 (relative to f_pos). Any other whence, or a negative resulting
// offset, returns -EINVAL without moving. Reaching a new offset goes through traverse, so a seek
// replays every record before it.
loff_t seq_lseek(file *f, loff_t offset, int whence) {
  seq_file *m = static_cast<seq_file *>(f->private_data);
  loff_t retval = -EINVAL;
  mutex_lock(&m->lock);
  m->version = f->f_version;
  switch (whence) {
    case 1:
      offset += f->f_pos;
      [[fallthrough]];
    case 0:
      if (offset < 0) break;
      retval = offset;
      if (offset != m->read_pos) {
        // retval becomes 0 on success or the traverse error, which is returned after the reset
        // below.
        while ((retval = traverse(m, offset)) == -EAGAIN) {
        }
        if (retval) {
          // Back to the start of the file.
          f->f_pos = 0;
          m->read_pos = 0;
          m->version = 0;
          m->index = 0;
          m->count = 0;
        } else {
          m->read_pos = offset;
          retval = f->f_pos = offset;
        }
      } else {
        // The state already sits at this offset, so only f_pos needs updating.
        f->f_pos = offset;
      }
  }
  f->f_version = m->version;
  mutex_unlock(&m->lock);
  return retval;
}

// Frees the buffer with kvfree, matching seq_buf_alloc, and then the state. The operations table
// and any private area are left to the releasing variants below.
int seq_release(inode *, file *f) {
  seq_file *m = static_cast<seq_file *>(f->private_data);
  kvfree(m->buf);
  kfree(m);
  return 0;
}

// ---- Single-record files and private areas ---------------------------------------

namespace {

// A one-record iterator: position 0 yields the start token as its record and every later position
// yields none, so show runs once per pass.
void *single_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
// Advancing the position is still needed here, so seq_read and traverse move index past the single
// record.
void *single_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return nullptr;
}
void single_stop(seq_file *, void *) {}

}  // namespace

// Allocates an operations table for each file because the table embeds the caller's show.
// single_release frees it, so files opened here must be released there. show reaches data through
// private_.
int single_open(file *f, int (*show)(seq_file *, void *), void *data) {
  seq_operations *op = static_cast<seq_operations *>(__kmalloc(sizeof(seq_operations), GFP_KERNEL));
  int res = -ENOMEM;
  if (op) {
    op->start = single_start;
    op->next = single_next;
    op->stop = single_stop;
    op->show = show;
    res = seq_open(f, op);
    if (!res)
      static_cast<seq_file *>(f->private_data)->private_ = data;
    else
      kfree(op);
  }
  return res;
}

// The buffer is allocated before opening, so a failure leaves nothing installed. A size large
// enough for the record lets seq_read skip regrowing from 4096.
int single_open_size(file *f, int (*show)(seq_file *, void *), void *data, size_t size) {
  char *buf = seq_buf_alloc(size);
  if (!buf) return -ENOMEM;
  int ret = single_open(f, show, data);
  if (ret) {
    kvfree(buf);
    return ret;
  }
  seq_file *m = static_cast<seq_file *>(f->private_data);
  m->buf = buf;
  m->size = size;
  return 0;
}

// op is saved first because seq_release frees the state it is read from.
int single_release(inode *ino, file *f) {
  const seq_operations *op = static_cast<seq_file *>(f->private_data)->op;
  int res = seq_release(ino, f);
  kfree(op);
  return res;
}

// Allocates psize zeroed bytes as the file's private area and returns them, or null on either
// failure, freeing the area if seq_open fails. Files opened this way are released with
// seq_release_private.
void *__seq_open_private(file *f, const seq_operations *ops, int psize) {
  void *priv = __kmalloc(psize, GFP_KERNEL | __GFP_ZERO);
  if (!priv) return nullptr;
  if (seq_open(f, ops)) {
    kfree(priv);
    return nullptr;
  }
  static_cast<seq_file *>(f->private_data)->private_ = priv;
  return priv;
}

int seq_open_private(file *f, const seq_operations *ops, int psize) {
  return __seq_open_private(f, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(inode *ino, file *f) {
  seq_file *m = static_cast<seq_file *>(f->private_data);
  kfree(m->private_);
  m->private_ = nullptr;
  return seq_release(ino, f);
}

// ---- Printing ------------------------------------------------------------------------

void seq_putc(seq_file *m, char c) {
  // A full buffer drops the character without marking overflow. Writing the last free byte makes
  // count equal size, which reads as overflow.
  if (m->count >= m->size) return;
  m->buf[m->count++] = c;
}

void seq_puts(seq_file *m, const char *s) {
  size_t len = strlen(s);
  // The string must leave count strictly below size. With size 8 and count 3, a 5-byte string
  // overflows.
  if (m->count + len >= m->size) {
    seq_set_overflow(m);
    return;
  }
  memcpy(m->buf + m->count, s, len);
  m->count += len;
}

// Returns 0 once written, or -1 after marking overflow, using the same strict room rule as
// seq_puts.
int seq_write(seq_file *m, const void *data, size_t len) {
  if (m->count + len < m->size) {
    memcpy(m->buf + m->count, data, len);
    m->count += len;
    return 0;
  }
  seq_set_overflow(m);
  return -1;
}

void seq_vprintf(seq_file *m, const char *fmt, va_list args) {
  if (m->count < m->size) {
    // vsnprintf returns the full formatted length even when it truncated, so comparing that length
    // with the room shows whether the text fit. Partial output past count is then ignored.
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    if (m->count + len < m->size) {
      m->count += len;
      return;
    }
  }
  seq_set_overflow(m);
}

void seq_printf(seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  seq_vprintf(m, fmt, args);
  va_end(args);
}

void seq_escape(seq_file *m, const char *s, const char *esc) {
  size_t size = m->size - m->count;
  char *buf = m->buf + m->count;
  // Characters listed in esc are written as octal escapes. ret is the length needed, so a result
  // equal to or larger than the free space marks overflow.
  int ret = string_escape_mem(s, strlen(s), buf, size, ESCAPE_OCTAL, esc);
  if (static_cast<size_t>(ret) < size)
    m->count += ret;
  else
    seq_set_overflow(m);
}

// Copies the string at p to s within the same buffer, with s at or before p. Each character found
// in esc becomes a backslash and three octal digits, so a space (32) becomes \040. Returns the end
// of the written text, or null when an escape would overwrite characters not yet read.
char *mangle_path(char *s, const char *p, const char *esc) {
  while (s <= p) {
    char c = *p++;
    if (!c) return s;
    if (!strchr(esc, c)) {
      *s++ = c;
    } else if (s + 4 > p) {
      break;
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      *s++ = '\\';
      *s++ = static_cast<char>('0' + ((u & 0300) >> 6));
      *s++ = static_cast<char>('0' + ((u & 070) >> 3));
      *s++ = static_cast<char>('0' + (u & 07));
    }
  }
  return nullptr;
}

namespace {

// Moves text rendered at the end of the free space to its front.
int seq_commit_rendered(seq_file *m, char *buf, size_t size, char *p, const char *esc) {
  // p is where d_path or dentry_path placed the rendered name, at the end of the free space, or an
  // error pointer. mangle_path moves the name to buf at the front, and count grows by the moved
  // length, which is returned. Errors, and names that no longer fit after escaping, mark overflow
  // and return -1.
  if (!IS_ERR(p)) {
    char *end = mangle_path(buf, p, esc);
    if (end) {
      size_t res = end - buf;
      m->count += res;
      (void)size;
      return static_cast<int>(res);
    }
  }
  seq_set_overflow(m);
  return -1;
}

}  // namespace

int seq_path(seq_file *m, const path *p, const char *esc) {
  // The free room is computed so that a count at or past size yields zero instead of wrapping.
  size_t size = m->size > m->count ? m->size - m->count : 0;
  if (!size) {
    seq_set_overflow(m);
    return -1;
  }
  char *buf = m->buf + m->count;
  char *r = d_path(p, buf, static_cast<int>(size));
  return seq_commit_rendered(m, buf, size, r, esc);
}

int seq_file_path(seq_file *m, file *f, const char *esc) { return seq_path(m, &f->f_path, esc); }

int seq_dentry(seq_file *m, dentry *d, const char *esc) {
  size_t size = m->size > m->count ? m->size - m->count : 0;
  if (!size) {
    seq_set_overflow(m);
    return -1;
  }
  char *buf = m->buf + m->count;
  char *r = dentry_path(d, buf, static_cast<int>(size));
  return seq_commit_rendered(m, buf, size, r, esc);
}

int seq_path_root(seq_file *m, const path *p, const path *root, const char *esc) {
  size_t size = m->size > m->count ? m->size - m->count : 0;
  int res = -ENAMETOOLONG;
  if (size) {
    char *buf = m->buf + m->count;
    char *r = __d_path(p, root, buf, static_cast<int>(size));
    if (!r) return 1;  // not reachable from root: skip the record
    res = PTR_ERR_OR_ZERO(r);
    if (!IS_ERR(r)) {
      char *end = mangle_path(buf, r, esc);
      if (end) {
        // count is set from the absolute end, not added to, since end points inside m->buf.
        m->count = end - m->buf;
        return 0;
      }
      res = -ENAMETOOLONG;
    }
  }
  seq_set_overflow(m);
  // Too long: the read retries with a larger buffer.
  return res == -ENAMETOOLONG ? 0 : res;
}

// Writes the optional delimiter and then the number in decimal. At least two free bytes are needed
// before starting. Single digits are written directly; larger numbers go through num_to_str, which
// returns 0 when they do not fit. Example: delimiter " " and 42 append " 42".
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num) {
  int len;
  if (m->count + 2 >= m->size) goto overflow;
  if (delimiter && delimiter[0]) {
    size_t dl = strlen(delimiter);
    if (m->count + dl >= m->size) goto overflow;
    memcpy(m->buf + m->count, delimiter, dl);
    m->count += dl;
  }
  if (m->count + 1 >= m->size) goto overflow;
  if (num < 10) {
    m->buf[m->count++] = static_cast<char>(num + '0');
    return;
  }
  len = num_to_str(m->buf + m->count, static_cast<int>(m->size - m->count), num);
  if (!len) goto overflow;
  m->count += len;
  return;
overflow:
  seq_set_overflow(m);
}

void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num) {
  int len;
  // One more byte is reserved than in the unsigned form, for a minus sign.
  if (m->count + 3 >= m->size) goto overflow;
  if (delimiter && delimiter[0]) {
    size_t dl = strlen(delimiter);
    if (m->count + dl >= m->size) goto overflow;
    memcpy(m->buf + m->count, delimiter, dl);
    m->count += dl;
  }
  if (m->count + 2 >= m->size) goto overflow;
  if (num < 0) {
    m->buf[m->count++] = '-';
    num = -num;
  }
  if (num < 10) {
    m->buf[m->count++] = static_cast<char>(num + '0');
    return;
  }
  len = num_to_str(m->buf + m->count, static_cast<int>(m->size - m->count), static_cast<unsigned long long>(num));
  if (!len) goto overflow;
  m->count += len;
  return;
overflow:
  seq_set_overflow(m);
}

// Prints len bytes as rows of rowsize bytes (16 or 32, anything else treated as 16), each row
// being a prefix, the hex text from hex_dump_to_buffer and a newline. prefix_type 1 prints the
// row's address, 2 its offset as eight hex digits, and any other value the prefix alone. Example:
// 40 bytes at rowsize 16 give rows of 16, 16 and 8. Rows stop once the buffer has overflowed.
void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii) {
  const u8 *ptr = static_cast<const u8 *>(buf);
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  for (size_t i = 0; i < len && !seq_has_overflowed(m); i += rowsize) {
    size_t linelen = min(len - i, static_cast<size_t>(rowsize));
    size_t remaining = len - i;
    (void)remaining;
    switch (prefix_type) {
      case 1:
        seq_printf(m, "%s%p: ", prefix_str, ptr + i);
        break;
      case 2:
        seq_printf(m, "%s%.8x: ", prefix_str, static_cast<unsigned>(i));
        break;
      default:
        seq_printf(m, "%s", prefix_str);
        break;
    }
    size_t size = m->size > m->count ? m->size - m->count : 0;
    int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, m->buf + m->count, size, ascii);
    if (ret >= 0 && static_cast<size_t>(ret) < size)
      m->count += ret;
    else
      seq_set_overflow(m);
    seq_putc(m, '\n');
  }
}

// Pads with spaces up to column pad_until, then appends c unless it is 0. Example: pad_until 20
// and count 14 add six spaces.
void seq_pad(seq_file *m, char c) {
  if (m->pad_until > m->count) {
    int size = static_cast<int>(m->pad_until - m->count);
    seq_printf(m, "%*s", size, "");
  }
  if (c) seq_putc(m, c);
}

// ---- Iterators ----------------------------------------------------------------------

list_link *seq_list_start(list_link *head, loff_t pos) {
  // Returns the entry at zero-based position pos, counting from the first entry after head, or
  // null past the end.
  for (list_link *l = head->next; l != head; l = l->next)
    if (pos-- == 0) return l;
  return nullptr;
}

list_link *seq_list_start_head(list_link *head, loff_t pos) {
  // Position 0 is the head itself, letting show print a header, and position n maps to entry n -
  // 1.
  if (!pos) return head;
  return seq_list_start(head, pos - 1);
}

list_link *seq_list_next(void *v, list_link *head, loff_t *ppos) {
  // Returns null when the walk wraps back to head; *ppos advances even then.
  list_link *lh = static_cast<list_link *>(v)->next;
  ++*ppos;
  return lh == head ? nullptr : lh;
}

hlist_link *seq_hlist_start(hlist_anchor *head, loff_t pos) {
  for (hlist_link *n = head->first; n; n = n->next)
    if (pos-- == 0) return n;
  return nullptr;
}

hlist_link *seq_hlist_start_head(hlist_anchor *head, loff_t pos) {
  // Position 0 is the start token, used as a header record, and position n maps to node n - 1.
  if (!pos) return static_cast<hlist_link *>(SEQ_START_TOKEN);
  return seq_hlist_start(head, pos - 1);
}

hlist_link *seq_hlist_next(void *v, hlist_anchor *head, loff_t *ppos) {
  hlist_link *node = static_cast<hlist_link *>(v);
  ++*ppos;
  // After the header token, the walk continues at the first node.
  if (v == SEQ_START_TOKEN) return head->first;
  return node->next;
}

hlist_link *seq_hlist_start_rcu(hlist_anchor *head, loff_t pos) {
  // Every link is read with rcu_dereference, so the caller must hold the RCU read lock for the
  // whole walk.
  for (hlist_link *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next))
    if (pos-- == 0) return n;
  return nullptr;
}

hlist_link *seq_hlist_start_head_rcu(hlist_anchor *head, loff_t pos) {
  if (!pos) return static_cast<hlist_link *>(SEQ_START_TOKEN);
  return seq_hlist_start_rcu(head, pos - 1);
}

hlist_link *seq_hlist_next_rcu(void *v, hlist_anchor *head, loff_t *ppos) {
  hlist_link *node = static_cast<hlist_link *>(v);
  ++*ppos;
  if (v == SEQ_START_TOKEN) return rcu_dereference(head->first);
  return rcu_dereference(node->next);
}

hlist_link *seq_hlist_start_percpu(hlist_anchor *head, int *cpu, loff_t pos) {
  // Counts pos across the buckets of all possible CPUs in CPU order. *cpu is left at the bucket of
  // the returned node so that next can continue from there.
  for (*cpu = static_cast<int>(cpumask_next(-1, cpu_possible_mask)); *cpu < static_cast<int>(nr_cpu_ids);
       *cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask))) {
    for (hlist_link *n = per_cpu_ptr(head, *cpu)->first; n; n = n->next)
      if (pos-- == 0) return n;
  }
  return nullptr;
}

hlist_link *seq_hlist_next_percpu(void *v, hlist_anchor *head, int *cpu, loff_t *pos) {
  hlist_link *node = static_cast<hlist_link *>(v);
  ++*pos;
  // The walk stays in the current bucket while it has nodes, then moves to the first non-empty
  // bucket of a later possible CPU, and returns null when none remains.
  if (node->next) return node->next;
  for (*cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask)); *cpu < static_cast<int>(nr_cpu_ids);
       *cpu = static_cast<int>(cpumask_next(*cpu, cpu_possible_mask))) {
    hlist_anchor *bucket = per_cpu_ptr(head, *cpu);
    if (!hlist_empty(bucket)) return bucket->first;
  }
  return nullptr;
}

}  // namespace varnu
