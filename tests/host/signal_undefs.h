// The host C library's signal-number macros would shadow the kernel's
// constants, which have this processor's values: a host test that pulls
// in the C library's signal header includes this after it.  (No include
// guard on purpose: include it again after a later C library header.)
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGBUS
#undef SIGSEGV
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGUSR1
#undef SIGUSR2
#undef SIGCHLD
#undef SIGPWR
#undef SIGWINCH
#undef SIGURG
#undef SIGIO
#undef SIGSTOP
#undef SIGTSTP
#undef SIGCONT
#undef SIGTTIN
#undef SIGTTOU
#undef SIGVTALRM
#undef SIGPROF
#undef SIGXCPU
#undef SIGXFSZ
