// PLACEHOLDER: the pipe-buffer operations tables of the file-system core,
// see include/varnu/pipe_placeholder.h (the file-system core replaces
// this file).
#include <varnu/page_placeholder.h>
#include <varnu/pipe_placeholder.h>

namespace varnu {

namespace {

void pipe_page_release(pipe_info *, pipe_buffer *buf) { put_page(buf->page); }

}  // namespace

const pipe_buf_operations default_pipe_buf_ops = {pipe_page_release};
const pipe_buf_operations page_cache_pipe_buf_ops = {pipe_page_release};

}  // namespace varnu
