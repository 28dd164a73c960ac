// Managed clocks: a clock taken through devm_clk_get is put back with the
// device's other managed resources.
#include <varnu/bug.h>
#include <varnu/clk.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu {

namespace {

void devm_clk_release(device *, void *res) { clk_put(*static_cast<clk **>(res)); }

int devm_clk_match(device *, void *res, void *data) {
  auto **c = static_cast<clk **>(res);
  if (!c || !*c) {
    WARN_ON(!c || !*c);
    return 0;
  }
  return *c == data;
}

}  // namespace

clk *devm_clk_get(device *dev, const char *id) {
  clk **ptr = static_cast<clk **>(devres_alloc(devm_clk_release, sizeof(clk *), GFP_KERNEL));
  if (!ptr) return ERR_PTR<clk>(-ENOMEM);
  clk *c = clk_get(dev, id);
  if (!IS_ERR(c)) {
    *ptr = c;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return c;
}

void devm_clk_put(device *dev, clk *c) {
  int ret = devres_release(dev, devm_clk_release, devm_clk_match, c);
  WARN_ON(ret);
}

// There is no firmware-description lookup of clocks here: no child's clock
// is ever found.
clk *devm_get_clk_from_child(device *dev, fwnode *, const char *) {
  clk **ptr = static_cast<clk **>(devres_alloc(devm_clk_release, sizeof(clk *), GFP_KERNEL));
  if (!ptr) return ERR_PTR<clk>(-ENOMEM);
  devres_free(ptr);
  return ERR_PTR<clk>(-ENOENT);
}

// PLACEHOLDER for the chip power management's clock framework: until its
// clock table exists no clock is found, and putting one does nothing.
__weak clk *clk_get(device *, const char *) { return ERR_PTR<clk>(-ENOENT); }
__weak void clk_put(clk *) {}

}  // namespace varnu
