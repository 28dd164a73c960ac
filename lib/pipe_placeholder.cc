// PLACEHOLDER: the splice code's pipe-buffer operations tables, see
// include/varnu/pipe_placeholder.h (the splice code replaces this file).
#include <varnu/pipe_placeholder.h>

namespace varnu {

const pipe_buf_ops default_pipe_buf_ops = {0, generic_pipe_buf_confirm, generic_pipe_buf_release,
                                           generic_pipe_buf_steal, generic_pipe_buf_get};
const pipe_buf_ops page_cache_pipe_buf_ops = {0, generic_pipe_buf_confirm, generic_pipe_buf_release,
                                              generic_pipe_buf_steal, generic_pipe_buf_get};

}  // namespace varnu
