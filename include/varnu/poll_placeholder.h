// PLACEHOLDER for the poll/select core (file-system I/O issue): the poll
// table a file's poll operation registers its wait queues with.  Until
// poll and select exist, only this record and poll_wait are needed; the
// issue that builds them replaces this file with its own header.
#pragma once

#include <varnu/wait.h>

namespace varnu {

struct file;

struct poll_table_struct {
  void (*_qproc)(file *f, waitqueue_head *wq, poll_table_struct *p);
  unsigned long _key;
};
typedef poll_table_struct poll_table;

inline void poll_wait(file *f, waitqueue_head *wq, poll_table *p) {
  if (p && p->_qproc && wq) p->_qproc(f, wq, p);
}

}  // namespace varnu
