// Mount propagation through the mount system call: changes of type
// (shared, slave, private, unbindable), mounts and unmounts under shared
// mounts reaching their peers and slaves, in this namespace and in a
// copy of it, and the limit on mounts per namespace during propagation.
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/mount_tree_env.h"

namespace {

using namespace varnu;
using namespace varnu::test;

TEST(Propagation, ChangesOfType) {
  tree_env t;
  t.run([](tree_env &t) {
    for (const char *d : {"/s", "/t", "/p", "/q", "/r", "/u"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("s", "/s", "ramfs", 0), 0);
    ASSERT_EQ(t.mount(nullptr, "/s", nullptr, MS_SHARED), 0);
    ASSERT_EQ(t.mount("/s", "/t", nullptr, MS_BIND), 0);
    EXPECT_EQ(t.tree(), "/, /s shared:1, /t shared:1") << "a bind of a shared mount is its peer";
    ASSERT_EQ(t.mount(nullptr, "/t", nullptr, MS_SLAVE), 0);
    EXPECT_EQ(t.tree(), "/, /s shared:1, /t master:1");
    // A lone shared mount has nothing to be a slave of: it becomes
    // private and its slaves lose their master.
    ASSERT_EQ(t.mount(nullptr, "/s", nullptr, MS_SLAVE), 0);
    EXPECT_EQ(t.tree(), "/, /s, /t");

    // Of three peers, the one made a slave follows the peer showing the
    // same subtree, even when another peer comes first in the ring.
    ASSERT_EQ(t.mount("p", "/p", "ramfs", 0), 0);
    ASSERT_EQ(t.mkdir("/p/d"), 0);
    ASSERT_EQ(t.mount(nullptr, "/p", nullptr, MS_SHARED), 0);
    ASSERT_EQ(t.mount("/p/d", "/q", nullptr, MS_BIND), 0);
    ASSERT_EQ(t.mount("/p", "/r", nullptr, MS_BIND), 0);
    mount *p = t.mnt_at("/p");
    mount *r = t.mnt_at("/r");
    ASSERT_EQ(r->peer_node.next, &t.mnt_at("/q")->peer_node);
    ASSERT_EQ(t.mount(nullptr, "/r", nullptr, MS_SLAVE), 0);
    EXPECT_EQ(r->master, p);
    EXPECT_EQ(t.tree(), "/, /s, /t, /p shared:1, /q shared:1, /r master:1");

    // Private and unbindable end every link; shared again founds a group.
    ASSERT_EQ(t.mount(nullptr, "/r", nullptr, MS_UNBINDABLE), 0);
    EXPECT_EQ(t.tree(), "/, /s, /t, /p shared:1, /q shared:1, /r unbindable");
    EXPECT_EQ(t.mount("/r", "/u", nullptr, MS_BIND), -EINVAL);
    ASSERT_EQ(t.mount(nullptr, "/r", nullptr, MS_SHARED), 0);
    EXPECT_EQ(t.tree(), "/, /s, /t, /p shared:1, /q shared:1, /r shared:2");
    // Recursively: the whole subtree.
    ASSERT_EQ(t.mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC | MS_SILENT), 0);
    EXPECT_EQ(t.tree(), "/, /s, /t, /p, /q, /r");
    ASSERT_EQ(t.mount(nullptr, "/", nullptr, MS_SHARED | MS_REC), 0);
    EXPECT_EQ(t.tree(), "/ shared:1, /s shared:2, /t shared:3, /p shared:4, /q shared:5, /r shared:6");
  });
}

TEST(Propagation, MountsAndUnmountsReachPeersSlavesAndOtherNamespaces) {
  tree_env t;
  t.run([](tree_env &t) {
    for (const char *d : {"/A", "/B", "/C", "/D"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("A", "/A", "ramfs", 0), 0);
    for (const char *d : {"/A/x", "/A/d", "/A/e", "/A/z"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount(nullptr, "/A", nullptr, MS_SHARED), 0);
    ASSERT_EQ(t.mount("/A", "/B", nullptr, MS_BIND), 0);
    ASSERT_EQ(t.mount("/A", "/C", nullptr, MS_BIND), 0);
    ASSERT_EQ(t.mount(nullptr, "/C", nullptr, MS_SLAVE), 0);
    ASSERT_EQ(t.mount("/A/d", "/D", nullptr, MS_BIND), 0);
    mnt_namespace *other = copy_mnt_ns(0x20000, t.ns, &init_user_ns, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(tree_env::tree(other), "/, /A shared:1, /B shared:1, /C master:1, /D shared:1");

    // A mount under a peer appears under every peer, in both namespaces,
    // and under the slave as a slave of it; the peer whose root does not
    // contain the place gets nothing.
    ASSERT_EQ(t.mount("x", "/A/x", "ramfs", 0), 0);
    EXPECT_EQ(t.tree(), "/, /A shared:1, /B shared:1, /C master:1, /D shared:1, /A/x shared:2, /C/x master:2, /B/x shared:2");
    EXPECT_EQ(tree_env::tree(other),
              "/, /A shared:1, /B shared:1, /C master:1, /D shared:1, /C/x master:2, /B/x shared:2, /A/x shared:2");
    EXPECT_EQ(t.mnt_at("/B/x")->vfs.sb, t.mnt_at("/A/x")->vfs.sb);
    EXPECT_EQ(t.mnt_at("/C/x")->master->vfs.sb, t.mnt_at("/A/x")->vfs.sb);

    // Mounting on the slave stays there.
    ASSERT_EQ(t.mkdir("/C/e2"), 0);
    ASSERT_EQ(t.mount("e2", "/C/e2", "ramfs", 0), 0);
    EXPECT_EQ(t.mnt_at("/A/e2"), t.mnt_at("/A"));

    // An unmount goes everywhere too.
    ASSERT_EQ(t.umount("/C/e2"), 0);
    ASSERT_EQ(t.umount("/B/x"), 0);
    EXPECT_EQ(t.tree(), "/, /A shared:1, /B shared:1, /C master:1, /D shared:1");
    EXPECT_EQ(tree_env::tree(other), "/, /A shared:1, /B shared:1, /C master:1, /D shared:1");

    // A counterpart covered exactly at its root goes, and the cover takes
    // its place.
    ASSERT_EQ(t.mount("z", "/A/z", "ramfs", 0), 0);
    ASSERT_EQ(t.mount(nullptr, "/B/z", nullptr, MS_PRIVATE), 0);
    ASSERT_EQ(t.mount("cover", "/B/z", "ramfs", 0), 0);
    mount *cover = t.mnt_at("/B/z");
    EXPECT_EQ(t.umount("/A/z"), 0);
    EXPECT_EQ(t.mnt_at("/B/z"), cover);
    EXPECT_EQ(cover->parent, t.mnt_at("/B"));
    EXPECT_EQ(t.tree(), "/, /A shared:1, /B shared:1, /C master:1, /D shared:1, /B/z");
    EXPECT_EQ(tree_env::tree(other), "/, /A shared:1, /B shared:1, /C master:1, /D shared:1");
    put_mnt_ns(other);

    // A propagated copy that would pass the limit fails the whole mount.
    std::string before = t.tree();
    sysctl_mount_max = t.ns->mounts + 1;
    EXPECT_EQ(t.mount("y", "/A/e", "ramfs", 0), -ENOSPC);
    EXPECT_EQ(t.tree(), before);
    EXPECT_EQ(t.ns->pending_mounts, 0u);
    sysctl_mount_max = 100000;
    ASSERT_EQ(t.mount("y", "/A/e", "ramfs", 0), 0);
    EXPECT_EQ(t.mnt_at("/A/e")->group_id, 2) << "the ids of the failed attempt were given back";
  });
}

TEST(Propagation, DominatingIdOfASlave) {
  tree_env t;
  t.run([](tree_env &t) {
    for (const char *d : {"/m", "/s", "/h"}) ASSERT_EQ(t.mkdir(d), 0);
    ASSERT_EQ(t.mount("m", "/m", "ramfs", 0), 0);
    ASSERT_EQ(t.mount(nullptr, "/m", nullptr, MS_SHARED), 0);
    ASSERT_EQ(t.mount("/m", "/s", nullptr, MS_BIND), 0);
    ASSERT_EQ(t.mount(nullptr, "/s", nullptr, MS_SLAVE), 0);
    mount *s = t.mnt_at("/s");
    path root = t.at("/");
    EXPECT_EQ(get_dominating_id(s, &root), 1);
    path_put(&root);
    // From a root that cannot reach the master group: none.
    path hidden = t.at("/s");
    EXPECT_EQ(get_dominating_id(s, &hidden), 0);
    path_put(&hidden);
  });
}

}  // namespace
