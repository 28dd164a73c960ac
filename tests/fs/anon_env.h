// The environment of the anonymous-inode file tests (eventfd, signal and
// timer descriptors): the pipe tests' machine, user threads of one process
// and user memory, plus the internal anonymous-inode mount.  Helpers read
// a file's fdinfo text and hook a recording wait entry through a file's
// poll operation.  Header-only test code.
#pragma once

#include <string>
#include <vector>

#include "fs/pipe_env.h"

#include <varnu/anon_inodes.h>
#include <varnu/seq_file.h>

namespace varnu::test {

class anon_env : public pipe_env {
 public:
  explicit anon_env(u32 seed = 1, bool two_cpus = true) : pipe_env(seed, two_cpus) {
    EXPECT_TRUE(w.in_task([] { ASSERT_EQ(anon_inode_init(), 0); }));
  }
  ~anon_env() {
    // Close what the test left open, then take the mount down before the
    // pipe environment checks that no superblock is left.
    call([this] {
      for (unsigned fd = 0; fd < 64; fd++)
        if (file_of(static_cast<int>(fd))) close(static_cast<int>(fd));
    });
    EXPECT_TRUE(w.in_task([] {
      flush_delayed_fput();
      anon_inode_reset_for_test();
    }));
  }

  // The text a file's fdinfo operation prints.
  static std::string fdinfo(file *f) {
    char buf[512];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    f->f_op->show_fdinfo(&m, f);
    return std::string(buf, m.count);
  }

  // The link text of a descriptor's dentry ("anon_inode:[eventfd]").
  static std::string dname(file *f) {
    char buf[64];
    dentry *d = f->f_path.dentry;
    return d->d_op->d_dname(d, buf, sizeof(buf));
  }
};

// A wait entry hooked through a file's poll operation; it records the
// keys it is woken with and can unhook itself as epoll's would.
struct key_recorder {
  wait_entry wait{};
  waitqueue_head *head = nullptr;
  std::vector<unsigned long> keys;

  static int wake(wait_entry *we, unsigned, int, void *key) {
    key_recorder *r = container_of(we, key_recorder, wait);
    r->keys.push_back(reinterpret_cast<unsigned long>(key));
    return 0;
  }
  // Polls f, hooking this entry on the queue it registers; the mask.
  unsigned hook(file *f) {
    struct table {
      poll_table pt;
      key_recorder *self;
    } t{{[](file *, waitqueue_head *wq, poll_table *p) {
           key_recorder *r = reinterpret_cast<table *>(p)->self;
           r->head = wq;
           r->wait.flags = 0;
           r->wait.private_ = nullptr;
           r->wait.func = wake;
           list_init(&r->wait.task_list);
           add_wait_queue(wq, &r->wait);
         },
         ~0ul},
        this};
    return f->f_op->poll(f, &t.pt);
  }
  void unhook() {
    if (head) remove_wait_queue(head, &wait);
    head = nullptr;
  }
};

}  // namespace varnu::test
