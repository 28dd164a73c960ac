// PLACEHOLDER for the directory-reading context (the files branch's
// readdir work replaces this header): the actor a filesystem's iterate
// slot feeds and the position it keeps, with the emit helpers.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct dir_context;
// Returns 0 to ask for more entries, non-zero to stop.
typedef int (*filldir_t)(dir_context *ctx, const char *name, int namlen, loff_t pos, u64 ino, unsigned type);

struct dir_context {
  filldir_t actor;
  loff_t pos;
};

// Directory entry type codes.
constexpr unsigned DT_UNKNOWN = 0;
constexpr unsigned DT_DIR = 4;

inline bool dir_emit(dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

}  // namespace varnu
