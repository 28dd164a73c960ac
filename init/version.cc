// The version banner, the first line of the kernel log.
#include <varnu/start_kernel.h>

#ifndef VARNU_COMPILE_BY
#define VARNU_COMPILE_BY "varnu"
#endif
#ifndef VARNU_COMPILE_HOST
#define VARNU_COMPILE_HOST "localhost"
#endif

namespace varnu {

const char varnu_banner[] = "Varnu version 4.10.6 (" VARNU_COMPILE_BY "@" VARNU_COMPILE_HOST ") (gcc version " __VERSION__
                            ") #1 SMP Fri Nov 15 06:46:28 UTC 2019\n";

}  // namespace varnu
