// Clocks of the chip's blocks, looked up by device and name, and their
// managed forms (released with the device's other managed resources).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct clk;
struct device;
struct fwnode;

// The clock named `id` for the device, or an error pointer.
clk *clk_get(device *dev, const char *id);
void clk_put(clk *c);

clk *devm_clk_get(device *dev, const char *id);
void devm_clk_put(device *dev, clk *c);
clk *devm_get_clk_from_child(device *dev, fwnode *np, const char *con_id);

}  // namespace varnu
