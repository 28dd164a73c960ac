// PLACEHOLDER: the pipe-buffer operations tables of the splice code (page
// copies and page-cache pages spliced in by reference), which the I/O
// vector iterator puts into a pipe's slots, until splice is built (it
// replaces this header and lib/pipe_placeholder.cc).  Both drop the page
// on release.
#pragma once

#include <varnu/pipe_fs_i.h>

namespace varnu {

extern const pipe_buf_ops default_pipe_buf_ops;
extern const pipe_buf_ops page_cache_pipe_buf_ops;

}  // namespace varnu
