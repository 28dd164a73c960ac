// The host C library's wait-option macros (its <stdlib.h> defines them
// too) would shadow the kernel's constants: a host test that pulls in the
// C library includes this before the kernel's exit header.  (No include
// guard on purpose: include it again after a later C library header.)
#undef WNOHANG
#undef WUNTRACED
#undef WSTOPPED
#undef WEXITED
#undef WCONTINUED
#undef WNOWAIT
#undef __WNOTHREAD
#undef __WALL
#undef __WCLONE
