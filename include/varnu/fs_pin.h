// Pins: kill-on-demand hooks hung on a mount and, optionally, on a group
// list (a superblock's pins or the list of detached mounts).  Whoever tears
// the mount or the group down kills every pin on it; a pin's kill operation
// runs exactly once, and later killers wait until it has removed the pin.
#pragma once

#include <varnu/list.h>
#include <varnu/wait.h>

namespace varnu {

struct vfsmount;
struct mount;

struct fs_pin {
  waitqueue_head wait;   // killers waiting for the removal; its lock guards `done`
  int done;              // 0 alive, -1 being killed, 1 removed
  hlist_link s_node;     // in a group list
  hlist_link m_node;     // in the mount's pins
  void (*kill)(fs_pin *p);  // must end with pin_remove
};

inline void init_fs_pin(fs_pin *p, void (*kill)(fs_pin *)) {
  init_waitqueue_head(&p->wait);
  p->done = 0;
  hlist_link_init(&p->s_node);
  hlist_link_init(&p->m_node);
  p->kill = kill;
}

void pin_remove(fs_pin *p);
void pin_insert_group(fs_pin *p, vfsmount *m, hlist_anchor *group);
void pin_insert(fs_pin *p, vfsmount *m);
void pin_kill(fs_pin *p);
void mnt_pin_kill(mount *m);
void group_pin_kill(hlist_anchor *group);

}  // namespace varnu
