// PLACEHOLDER for the driver model's neighbour that is not built yet (weak,
// so the issue that builds the real one simply defines it): the container
// bus.
#include "base.h"

namespace varnu {

__weak void container_dev_init() {}

}  // namespace varnu
