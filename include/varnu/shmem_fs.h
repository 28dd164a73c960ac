// tmpfs: the superblock filler, also used by devtmpfs for its instance.
#pragma once

#include <varnu/fs.h>

namespace varnu {

int shmem_fill_super(super_block *sb, void *data, int silent);

}  // namespace varnu
