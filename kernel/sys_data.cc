// What other code reads of the process-control calls' state: the identity
// strings of the host-name namespace and their lock, and the ids shown for
// an id that has no mapping in the reader's namespace.
#include <varnu/nsproxy.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/uidgid.h>
#include <varnu/utsname.h>

namespace varnu {

int overflowuid = 65534;
int overflowgid = 65534;

uts_namespace init_uts_ns = {
    .count = ATOMIC_INIT(2),
    .name =
        {
            .sysname = "Varnu",
            .nodename = "(none)",
            .release = "4.10.6",
            .version = "#1 SMP Fri Nov 15 06:46:28 UTC 2019",
            .machine = "mips",
            .domainname = "(none)",
        },
    .user_ns = &init_user_ns,
};

DECLARE_RWSEM(uts_sem);

new_utsname *utsname() { return &current->nsproxy->uts_ns->name; }

}  // namespace varnu
