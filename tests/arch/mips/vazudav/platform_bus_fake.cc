// A recording fake of the platform bus and the SPI core for the chip
// set-up's tests: a device added to the bus is recorded with its name, id,
// resources, platform data and DMA masks (tests/host/setup_standins.h); a
// test can make an addition fail.  Linked into board_test ahead of the
// kernel (board_test.cmake), so its definitions replace the real bus's in
// that program only.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/test.h"

#include "host/setup_standins.h"

#include <varnu/platform_device.h>

namespace varnu::host {

namespace {

struct live_device {
  platform_device pdev;
  std::vector<resource> resources;
  std::vector<u8> data;
};

struct records {
  std::vector<recorded_device> added;
  std::map<std::string, int> failures;
  std::map<platform_device *, std::unique_ptr<live_device>> live;  // allocated, not put
  unsigned pending = 0;
  bool spi_bus0 = false;
  spi_master master{};
  int master_refs = 0;
  std::vector<recorded_spi_device> spi;
};
records R;
char spi_device_marker;

}  // namespace

const std::vector<recorded_device> &platform_devices() { return R.added; }
void fail_platform_device(const std::string &name, int err) { R.failures[name] = err; }
unsigned platform_devices_pending() { return R.pending; }
void set_spi_bus0(bool present) { R.spi_bus0 = present; }
const std::vector<recorded_spi_device> &spi_devices() { return R.spi; }
int spi_master_refs() { return R.master_refs; }

void platform_bus_standin_reset() { R = records(); }

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

platform_device *platform_device_alloc(const char *name, int id) {
  auto d = std::make_unique<live_device>();
  d->pdev.name = name;
  d->pdev.id = id;
  platform_device *p = &d->pdev;
  host::R.live[p] = std::move(d);
  host::R.pending++;
  return p;
}

int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num) {
  live_device &d = *host::R.live.at(pdev);
  d.resources.assign(res, res + num);
  pdev->resource = d.resources.data();
  pdev->num_resources = num;
  return 0;
}

int platform_device_add_data(platform_device *pdev, const void *data, size_t size) {
  live_device &d = *host::R.live.at(pdev);
  const u8 *b = static_cast<const u8 *>(data);
  d.data.assign(b, b + size);
  pdev->dev.platform_data = d.data.data();
  return 0;
}

int platform_device_add(platform_device *pdev) {
  auto f = host::R.failures.find(pdev->name);
  if (f != host::R.failures.end()) {
    int err = f->second;
    host::R.failures.erase(f);
    return err;
  }
  live_device &d = *host::R.live.at(pdev);
  recorded_device r;
  r.name = pdev->name;
  r.id = pdev->id;
  r.resources = d.resources;
  r.data = d.data;
  r.has_dma_mask = pdev->dev.dma_mask != nullptr;
  r.dma_mask = pdev->dev.dma_mask ? *pdev->dev.dma_mask : 0;
  r.coherent_dma_mask = pdev->dev.coherent_dma_mask;
  host::R.added.push_back(r);
  host::R.pending--;  // the bus holds it now
  return 0;
}

void platform_device_put(platform_device *pdev) {
  if (!pdev) return;
  auto it = host::R.live.find(pdev);
  if (it == host::R.live.end()) return;
  host::R.live.erase(it);
  host::R.pending--;
}

spi_master *spi_busnum_to_master(u16 bus_num) {
  if (bus_num != 0 || !host::R.spi_bus0) return nullptr;
  host::R.master_refs++;
  return &host::R.master;
}

spi_device *spi_new_device(spi_master *, spi_board_info *chip) {
  host::R.spi.push_back({chip->modalias, chip->platform_data, chip->max_speed_hz, chip->bus_num, chip->chip_select,
                         chip->mode});
  return reinterpret_cast<spi_device *>(&spi_device_marker);
}

void put_device(device *dev) {
  if (dev == &host::R.master.dev) host::R.master_refs--;
}

}  // namespace varnu
