// PLACEHOLDERs for the driver model's neighbours that are not built yet
// (each weak, so the issue that builds the real one simply defines it):
// managed device resources (nothing is ever recorded: the port's devres
// stand-ins keep no records), devtmpfs (no thread runs, so there is no node
// to make), and the container bus.
#include "base.h"

namespace varnu {

__weak int devres_release_all(device *) { return 0; }
__weak int devtmpfs_create_node(device *) { return 0; }
__weak int devtmpfs_delete_node(device *) { return 0; }
__weak int devtmpfs_init() { return 0; }
__weak void container_dev_init() {}

}  // namespace varnu
