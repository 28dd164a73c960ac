// Boot-only code and data.  Functions marked __init and data marked
// __initdata or __initconst live between __init_begin and __init_end and
// are released once the first program has started; nothing may use them
// after that.  The host build keeps them as ordinary code and data.
#pragma once

#include <varnu/compiler.h>

#ifdef VARNU_HOST
#define __init
#define __initdata
#define __initconst
#else
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.data")
#endif
