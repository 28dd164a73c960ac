// PLACEHOLDER: a service of a neighbour not built yet that the read-write
// layer calls: the mandatory-lock check of file locks.  Weak definitions in fs/file_placeholders.cc; each goes when its
// owner lands.
#pragma once

#include <varnu/fdtable.h>
#include <varnu/fs.h>

namespace varnu {

// 0, or -EAGAIN when a mandatory lock of another owner covers the range
// (here: 0; no file has locks yet).
int locks_mandatory_area(inode *ino, file *filp, loff_t start, loff_t end, unsigned char type);

}  // namespace varnu
