// Module requests: "/sbin/modprobe" (the current modprobe_path) is asked to
// load the module a formatted alias names.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

constexpr int KMOD_PATH_LEN = 256;
extern char modprobe_path[KMOD_PATH_LEN];

__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
#define request_module(mod...) ::varnu::__request_module(true, mod)
#define request_module_nowait(mod...) ::varnu::__request_module(false, mod)

}  // namespace varnu
