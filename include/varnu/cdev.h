// Character devices: device-number regions claimed by drivers, the cdev
// records that make a range live, and the open path of device inodes.
#pragma once

#include <varnu/fs.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct file_operations;
struct module;
struct seq_file;
struct kobj_map;

struct cdev {
  kobject kobj;
  module *owner;
  const file_operations *ops;
  list_link list;  // the inodes that cache it
  dev_t dev;
  unsigned int count;
};

// Slots of the registration lists (and of the character part of
// /proc/devices); dynamic majors come from 254 down to 234.
constexpr unsigned CHRDEV_MAJOR_HASH_SIZE = 255;
constexpr unsigned CHRDEV_MAJOR_DYN_END = 234;

extern struct kobj_map *cdev_map;
extern mutex chrdevs_lock;
extern const file_operations def_chr_fops;

int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

cdev *cdev_alloc();
void cdev_init(cdev *p, const file_operations *fops);
int cdev_add(cdev *p, dev_t dev, unsigned count);
void cdev_del(cdev *p);
kobject *cdev_get(cdev *p);
void cdev_put(cdev *p);
int chrdev_open(inode *ino, file *filp);
void cd_forget(inode *ino);
void chrdev_show(seq_file *f, long offset);

void chrdev_init();
// Tests: forgets every registration and the map.
void chrdev_reset_for_test();

}  // namespace varnu
