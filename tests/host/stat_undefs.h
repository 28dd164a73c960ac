// The C library defines the file-mode bits and tests as macros, the kernel
// as constants and functions of namespace varnu (include/varnu/fs.h).
// host/test.h includes this, after the C library and before kernel headers.
#pragma once

// Nothing is included here: a C library header pulled in now would bring
// its record names (iovec, timespec ...) into every test.

#undef S_IFMT
#undef S_IFIFO
#undef S_IFCHR
#undef S_IFDIR
#undef S_IFBLK
#undef S_IFREG
#undef S_IFLNK
#undef S_IFSOCK
#undef S_ISUID
#undef S_ISGID
#undef S_ISVTX
#undef S_IXGRP
#undef S_ISREG
#undef S_ISDIR
#undef S_ISCHR
#undef S_ISBLK
#undef S_ISFIFO
#undef S_ISLNK
#undef S_ISSOCK
