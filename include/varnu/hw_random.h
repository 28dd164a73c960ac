// The hardware random-number core: generators registered by drivers, one
// current generator behind /dev/hwrng, and the "hwrng" thread that feeds
// its output into the entropy pool.
#pragma once

#include <varnu/completion.h>
#include <varnu/kref.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct device_attribute;

struct hwrng {
  const char *name;
  int (*init)(hwrng *rng);
  void (*cleanup)(hwrng *rng);
  int (*data_present)(hwrng *rng, int wait);
  int (*data_read)(hwrng *rng, u32 *data);
  int (*read)(hwrng *rng, void *data, size_t max, bool wait);
  unsigned long priv;
  u16 quality;
  list_link list;
  kref ref;
  completion cleanup_done;
};

int hwrng_register(hwrng *rng);
void hwrng_unregister(hwrng *rng);
int devm_hwrng_register(device *dev, hwrng *rng);
void devm_hwrng_unregister(device *dev, hwrng *rng);
int hwrng_modinit();
void hwrng_modexit();

extern u16 current_quality;
extern u16 default_quality;
extern const struct file_operations rng_chrdev_ops;

ssize_t hwrng_attr_current_show(device *dev, device_attribute *attr, char *buf);
ssize_t hwrng_attr_current_store(device *dev, device_attribute *attr, const char *buf, size_t len);
ssize_t hwrng_attr_available_show(device *dev, device_attribute *attr, char *buf);

}  // namespace varnu
