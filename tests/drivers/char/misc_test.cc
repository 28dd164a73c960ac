// Misc devices and the hardware RNG core: dynamic minors from 63 down and
// their exhaustion, fixed-minor clashes, /proc/misc's order and format, the
// open path's module request, and /dev/hwrng reads consuming each
// generator buffer from its end, with the rng_current and rng_available
// texts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/request_module_fake.h"

#include "fs/fs_fixture.h"
#include "host/user_memory.h"

#include <varnu/device.h>
#include <varnu/fcntl.h>
#include <varnu/fs_placeholders.h>
#include <varnu/hw_random.h>
#include <varnu/miscdevice.h>
#include <varnu/seq_file.h>

namespace {
// Every dev_t the class-device creator was asked for and has not yet destroyed, in call order;
// tests compare it to see which class devices exist.
std::vector<varnu::dev_t> created;
// When nonzero, the creator returns this errno as an error pointer and records nothing, so a test
// can make misc_register fail at device creation.
int create_result;
}  // namespace

// Recording stand-ins for the class devices: they come first in this
// program's link and win over the driver model's (misc_test.cmake).
namespace varnu {
device *device_create_with_groups(class_ *, device *, dev_t devt, void *, const attribute_group **,
                                         const char *, ...) {
  // A set failure returns before anything is recorded, so a failed creation never appears in
  // created.
  if (create_result) return ERR_PTR<device>(create_result);
  created.push_back(devt);
  // One static byte gives every successful call the same non-null, non-error pointer.
  static char dummy;
  return reinterpret_cast<device *>(&dummy);
}
// std::erase drops every entry equal to devt, so destroying a dev_t that was never recorded leaves
// the list unchanged.
void device_destroy(class_ *, dev_t devt) { std::erase(created, devt); }
}  // namespace varnu

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

// Names passed to request_module_fake, in call order.
std::vector<std::string> module_requests;
// Counts driver_open calls; a nonzero count shows that misc open passed control to the driver's
// own table.
int driver_opens;
int driver_open(inode *, file *) {
  driver_opens++;
  return 0;
}
// Only open is set; make gives this table to every device, so after a successful misc open f_op
// points here.
const file_operations driver_fops = {.open = driver_open};

struct Misc : ::testing::Test {
  fs_env env;
  files_env fe{env, S_IFCHR | 0600};
  // Owns every miscdevice that make creates; the heap objects keep their addresses while the
  // vector grows, which matters because registration links them into the misc list.
  std::vector<std::unique_ptr<miscdevice>> devs;
  Misc() {
    misc_reset_for_test();
    created.clear();
    create_result = 0;
    module_requests.clear();
    driver_opens = 0;
    // Records each name and fails with -ENOENT, so no module ever loads and an unknown minor stays
    // unknown.
    request_module_fake = [](const char *name) {
      module_requests.push_back(name);
      return -ENOENT;
    };
  }
  ~Misc() override {
    // Only devices whose list entry is not empty are deregistered; the reset after the loop clears
    // whatever misc state remains.
    for (auto &d : devs)
      if (!list_empty(&d->list)) misc_deregister(d.get());
    misc_reset_for_test();
  }
  // The miscdevice is value-initialised; minor may be MISC_DYNAMIC_MINOR to ask for allocation,
  // and name may be null.
  miscdevice *make(int minor, const char *name) {
    devs.push_back(std::make_unique<miscdevice>());
    miscdevice *m = devs.back().get();
    m->minor = minor;
    m->name = name;
    m->fops = &driver_fops;
    return m;
  }
  std::string proc_misc() {
    char buf[4096] = {};
    // Records are written into this local seq_file and its 4096-byte buffer; the seq_file set up
    // by open is used only for its op table.
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    loff_t pos = 0;
    const seq_operations *ops = nullptr;
    (void)ops;
    // Walk the records as /proc/misc's iterator does.
    file f{};
    EXPECT_EQ(misc_proc_fops.open(nullptr, &f), 0);
    seq_file *sf = static_cast<seq_file *>(f.private_data);
    // start reads pos; next advances pos and returns null after the last record, which ends the
    // walk.
    void *v = sf->op->start(&m, &pos);
    while (v) {
      sf->op->show(&m, v);
      v = sf->op->next(&m, v, &pos);
    }
    sf->op->stop(&m, nullptr);
    // release pairs with the open above.
    misc_proc_fops.release(nullptr, &f);
    // m.count is the number of bytes that show wrote.
    return std::string(buf, m.count);
  }
};

TEST_F(Misc, DynamicMinorsRunDownFrom63) {
  for (int i = 0; i < 64; i++) {
    miscdevice *m = make(MISC_DYNAMIC_MINOR, "dyn");
    // The i-th registration gets 63 - i, so 64 registrations use minors 63 down to 0 and the 65th
    // finds none left.
    ASSERT_EQ(misc_register(m), 0) << i;
    ASSERT_EQ(m->minor, 63 - i);
  }
  miscdevice *extra = make(MISC_DYNAMIC_MINOR, "extra");
  EXPECT_EQ(misc_register(extra), -EBUSY);
  // A freed minor is handed out again.
  misc_deregister(devs[5].get());
  EXPECT_EQ(misc_register(extra), 0);
  EXPECT_EQ(extra->minor, 58);
  // A failed device creation gives the minor back.
  create_result = -ENOMEM;
  // Deregistering extra frees 58 again while device creation is set to fail.
  misc_deregister(extra);
  miscdevice *failing = make(MISC_DYNAMIC_MINOR, "failing");
  EXPECT_EQ(misc_register(failing), -ENOMEM);
  // The failed registration releases 58 and puts the minor back to MISC_DYNAMIC_MINOR, so the
  // retry allocates afresh and again gets 58.
  EXPECT_EQ(failing->minor, MISC_DYNAMIC_MINOR);
  create_result = 0;
  EXPECT_EQ(misc_register(failing), 0);
  EXPECT_EQ(failing->minor, 58);
}

TEST_F(Misc, FixedMinorsAndTheListing) {
  EXPECT_EQ(misc_register(make(231, "snapshot")), 0);
  // A second device on a taken fixed minor is refused and creates no class device.
  EXPECT_EQ(misc_register(make(231, "again")), -EBUSY);
  // No dynamic minor is in use yet, so this one gets 63.
  EXPECT_EQ(misc_register(make(MISC_DYNAMIC_MINOR, "qos")), 0);
  EXPECT_EQ(misc_register(make(7, nullptr)), 0);
  // Each line is the minor right-aligned in three columns, a space, the name and a newline; the
  // null name prints as nothing.
  EXPECT_EQ(proc_misc(), "  7 \n 63 qos\n231 snapshot\n") << "newest first, minors in three columns";
  // Class devices are created in registration order, and the refused duplicate adds none.
  EXPECT_EQ(created, (std::vector<varnu::dev_t>{MKDEV(10, 231), MKDEV(10, 63), MKDEV(10, 7)}));
  // Deregistering what was never registered only warns.
  miscdevice *never = make(9, "never");
  // An initialised, empty list marks the device as unregistered, and the fixture destructor then
  // skips it.
  list_init(&never->list);
  // Draining first leaves only the warning from this deregister to be counted.
  host::take_warnings();
  misc_deregister(never);
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

TEST_F(Misc, OpenFindsTheRecordOrAsksForAModule) {
  miscdevice *m = make(MISC_DYNAMIC_MINOR, "drv");
  ASSERT_EQ(misc_register(m), 0);
  // The only dynamic device gets minor 63, so this dev_t selects m.
  fe.ino->i_rdev = MKDEV(10, 63);
  file *f = fe.open(&misc_fops, FMODE_READ);
  EXPECT_EQ(f->f_op->open(fe.ino, f), 0);
  EXPECT_EQ(f->f_op, &driver_fops);
  EXPECT_EQ(f->private_data, m);
  EXPECT_EQ(driver_opens, 1);
  fput(f);
  // Minor 200 is not registered: open asks for the module named from major and minor, the request
  // fails, and open returns -ENODEV.
  fe.ino->i_rdev = MKDEV(10, 200);
  file *g = fe.open(&misc_fops, FMODE_READ);
  EXPECT_EQ(g->f_op->open(fe.ino, g), -ENODEV);
  EXPECT_EQ(module_requests, (std::vector<std::string>{"char-major-10-200"}));
  fput(g);
  task_work_run();
}

// A generator handing out `per_call` bytes counting up from `next`.
struct counting_rng {
  // rng must stay the first member: read turns the hwrng pointer back into a counting_rng with
  // reinterpret_cast, which relies on rng sitting at offset zero.
  hwrng rng{};
  // Bytes produced per call, cut to max when max is smaller.
  int per_call = 64;
  // Counts every call, including those that produce nothing.
  int calls = 0;
  // The next value to write; as a u8 it wraps from 255 to 0.
  u8 next = 0;
  bool empty = false;
  static int read(hwrng *r, void *data, size_t max, bool) {
    counting_rng *c = reinterpret_cast<counting_rng *>(r);
    c->calls++;
    // An empty generator still counts the call but returns zero bytes.
    if (c->empty) return 0;
    int n = std::min<int>(c->per_call, static_cast<int>(max));
    // Values continue across calls: with per_call 64 the first call writes 0..63 and the second
    // 64..127.
    for (int i = 0; i < n; i++) static_cast<u8 *>(data)[i] = c->next++;
    return n;
  }
};

struct HwRng : Misc {
  host::user_space us;
  std::unique_ptr<host::user_thread_scope> scope;
  HwRng() {
    // One user page at 0x10000 receives the reads.
    us.map(0x10000, 0x1000);
    scope = std::make_unique<host::user_thread_scope>(us);
    default_quality = 0;
    // default_quality is set before modinit; modinit registers the /dev/hwrng misc device, the
    // MKDEV(10, 183) the test finds in created.
    EXPECT_EQ(hwrng_modinit(), 0);
  }
  ~HwRng() override {
    scope.reset();
    hwrng_modexit();
  }
  file *open_hwrng(fmode_t mode, unsigned flags = 0) {
    fe.ino->i_rdev = MKDEV(10, HWRNG_MINOR);
    file *f = fe.open(&rng_chrdev_ops, mode);
    // Flags are set after open, so O_NONBLOCK takes effect on the reads.
    f->f_flags = flags;
    return f;
  }
  std::string show_current() {
    char buf[4096];
    ssize_t n = hwrng_attr_current_show(nullptr, nullptr, buf);
    // An error return is shown as an empty string.
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
};

TEST_F(HwRng, ReadsConsumeEachBufferFromItsEnd) {
  EXPECT_EQ(created, (std::vector<varnu::dev_t>{MKDEV(10, 183)}));
  file *f = open_hwrng(FMODE_READ);
  char __user *ubuf = reinterpret_cast<char __user *>(0x10000);
  // Before any generator is registered a read fails with -ENODEV.
  EXPECT_EQ(rng_chrdev_ops.read(f, ubuf, 10, nullptr), -ENODEV) << "no generator";
  file *w = open_hwrng(FMODE_READ | FMODE_WRITE);
  // Opening for writing is refused with -EINVAL; the read-only open succeeds.
  EXPECT_EQ(rng_chrdev_ops.open(fe.ino, w), -EINVAL);
  EXPECT_EQ(rng_chrdev_ops.open(fe.ino, f), 0);

  counting_rng c;
  c.rng.name = "counter";
  c.rng.read = counting_rng::read;
  EXPECT_EQ(hwrng_register(&c.rng), 0);
  EXPECT_EQ(c.calls, 1) << "16 bytes of early randomness";
  EXPECT_EQ(show_current(), "counter\n");
  // Resetting next and calls makes the reads below start at value 0 and count calls from zero.
  c.next = 0;
  c.calls = 0;
  EXPECT_EQ(rng_chrdev_ops.read(f, ubuf, 100, nullptr), 100);
  // Two generator calls of 64 bytes each: the first buffer gives all 64 bytes, values 0..63; the
  // second gives its last 36, offsets 28..63, values 92..127.
  EXPECT_EQ(c.calls, 2);
  u8 got[100];
  us.peek(0x10000, got, 100);
  // The first 64 come from the end of the first buffer backwards in chunks:
  // one chunk of 64 (offset 0..63), then 36 from offset 28 of the second.
  for (int i = 0; i < 64; i++) EXPECT_EQ(got[i], i) << i;
  for (int i = 0; i < 36; i++) EXPECT_EQ(got[64 + i], 64 + 28 + i) << i;
  // The second buffer's first 28 bytes, values 64..91, are still buffered, so this read makes no
  // generator call.
  EXPECT_EQ(rng_chrdev_ops.read(f, ubuf, 28, nullptr), 28) << "the 28 left over";
  EXPECT_EQ(c.calls, 2);

  c.empty = true;
  file *nb = open_hwrng(FMODE_READ, O_NONBLOCK);
  // The buffer is used up and the generator returns nothing, so a non-blocking read gets -EAGAIN.
  EXPECT_EQ(rng_chrdev_ops.read(nb, ubuf, 8, nullptr), -EAGAIN);

  // Registration rules and the attribute texts.
  counting_rng d;
  d.rng.name = "counter";
  d.rng.read = counting_rng::read;
  // Names must be unique: the same name is refused with -EEXIST, a new one is accepted.
  EXPECT_EQ(hwrng_register(&d.rng), -EEXIST);
  d.rng.name = "second";
  EXPECT_EQ(hwrng_register(&d.rng), 0);
  hwrng none{};
  none.name = "none";
  // A value-initialised hwrng has no read callback and is refused with -EINVAL.
  EXPECT_EQ(hwrng_register(&none), -EINVAL);
  char text[4096];
  ssize_t n = hwrng_attr_available_show(nullptr, nullptr, text);
  // Each name is followed by a space, in registration order, then one newline ends the text.
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "counter second \n");
  EXPECT_EQ(hwrng_attr_current_store(nullptr, nullptr, "missing\n", 8), -ENODEV);
  // The stored text may end in a newline; a known name returns the full length, 7, and becomes
  // current.
  EXPECT_EQ(hwrng_attr_current_store(nullptr, nullptr, "second\n", 7), 7);
  EXPECT_EQ(show_current(), "second\n");
  EXPECT_EQ(current_quality, 0) << "no quality: no fill thread";
  hwrng_unregister(&d.rng);
  // Unregistering the current generator falls back to the one left; removing that too leaves
  // "none".
  EXPECT_EQ(show_current(), "counter\n");
  hwrng_unregister(&c.rng);
  EXPECT_EQ(show_current(), "none\n");
  // The write-mode file whose open failed is released as well.
  for (file *x : {f, w, nb}) fput(x);
  task_work_run();
}

}  // namespace
