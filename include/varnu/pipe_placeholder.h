// PLACEHOLDER: the parts of a pipe that the I/O vector iterator fills,
// until the file-system core builds pipes (it replaces this header and
// lib/pipe_placeholder.cc).  A pipe is a ring of `buffers` slots (a power
// of two); `curbuf` is the first occupied one and `nrbufs` how many are;
// the slot after i is (i + 1) & (buffers - 1).  The caller holds the
// pipe's lock.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct page;
struct pipe_info;
struct pipe_buffer;

struct pipe_buf_operations {
  // Drops the slot's page; called with the slot's table pointer cleared.
  void (*release)(pipe_info *pipe, pipe_buffer *buf);
};

struct pipe_buffer {
  struct page *page;
  unsigned int offset;
  unsigned int len;
  const pipe_buf_operations *ops;
};

struct pipe_info {
  unsigned int nrbufs;
  unsigned int curbuf;
  unsigned int buffers;
  pipe_buffer *bufs;
};

// Anonymous pipe pages (allocated by whoever filled the slot) and
// page-cache pages spliced in by reference; both drop the page on release.
extern const pipe_buf_operations default_pipe_buf_ops;
extern const pipe_buf_operations page_cache_pipe_buf_ops;

inline void pipe_buf_release(pipe_info *pipe, pipe_buffer *buf) {
  const pipe_buf_operations *ops = buf->ops;
  buf->ops = nullptr;
  ops->release(pipe, buf);
}

}  // namespace varnu
