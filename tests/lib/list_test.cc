// Embedded lists and hash chains, plain and RCU forms, checked step by step
// against std::list models, including the values left in removed links.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/list.h>
#include <varnu/rculist.h>

namespace {

using namespace varnu;

// These are the values that the deletes are expected to leave in a removed link's pointers; the
// tests compare against them to tell a removed link from one still in a list.
const auto POISON_NEXT = reinterpret_cast<void *>(0x100);
const auto POISON_PREV = reinterpret_cast<void *>(0x200);

// ---------------------------------------------------------------------------
// list_link

struct item {
  int id;
  u64 pad;  // a member that is not the first, with stricter alignment
  // With the link at a nonzero offset, every entry walk must subtract that offset to reach the
  // item.
  list_link link;
};

// Two lists of up to N items, with models; `where[i]` is the list item i is
// on (-1: none).
class ListModel : public ::testing::Test {
 protected:
  static constexpr int N = 48;
  list_link heads[2];
  std::list<int> model[2];
  item items[N];
  // Invariant kept by every operation: where[i] == l exactly when model[l] contains i.
  int where[N];
  // A fixed seed makes the operation sequence, and so a failing step, repeat on every run.
  std::mt19937 rng{12345};

  // Only ids are set; an item's link is first written by whichever add or replace puts it on a
  // list, since pick(false) is the only source of new members.
  void SetUp() override {
    for (auto &h : heads) list_init(&h);
    for (int i = 0; i < N; i++) {
      items[i].id = i;
      where[i] = -1;
    }
  }

  // Chooses at random among the items that are linked, or not linked, as asked; -1 when there are
  // none, and callers then skip the step.
  int pick(bool linked) {
    std::vector<int> c;
    for (int i = 0; i < N; i++)
      if ((where[i] >= 0) == linked) c.push_back(i);
    if (c.empty()) return -1;
    return c[rng() % c.size()];
  }
  std::list<int>::iterator find(int l, int id) {
    return std::find(model[l].begin(), model[l].end(), id);
  }

  // Forward and backward walks equal the model; every link's neighbours
  // point back at it.
  void check(int l) {
    std::vector<int> fwd, back;
    for (item *it : list_entries(&heads[l], item, link)) fwd.push_back(it->id);
    for (item *it : list_entries_reverse(&heads[l], item, link)) back.push_back(it->id);
    std::vector<int> want(model[l].begin(), model[l].end());
    ASSERT_EQ(fwd, want);
    std::reverse(want.begin(), want.end());
    ASSERT_EQ(back, want);
    // Checking both neighbours of each link catches a pointer that was updated on one side only.
    for (list_link *p = heads[l].next; p != &heads[l]; p = p->next) {
      ASSERT_EQ(p->next->prev, p);
      ASSERT_EQ(p->prev->next, p);
    }
    ASSERT_EQ(list_empty(&heads[l]), model[l].empty());
    // The first and last entry accessors are checked only on a non-empty list; on an empty one,
    // the _or_null form must give null instead.
    if (!model[l].empty()) {
      ASSERT_EQ(list_first_entry(&heads[l], item, link)->id, model[l].front());
      ASSERT_EQ(list_last_entry(&heads[l], item, link)->id, model[l].back());
      ASSERT_TRUE(list_is_last(&items[model[l].back()].link, &heads[l]));
      ASSERT_EQ(list_first_entry_or_null(&heads[l], item, link)->id, model[l].front());
    } else {
      ASSERT_EQ(list_first_entry_or_null(&heads[l], item, link), nullptr);
    }
  }
  void check_all() {
    check(0);
    check(1);
  }
};

// Each step picks a list, an operation and the RCU or plain form; op values 13 to 15 fall to the
// odd-id sweep. Both lists are checked after every step, so a fault shows up at the step that
// caused it.
TEST_F(ListModel, RandomOperationsMatchModel) {
  for (int step = 0; step < 20000; step++) {
    int l = rng() % 2;
    int op = rng() % 16;
    bool rcu = rng() % 2;
    switch (op) {
      case 0:
      case 1: {  // insert at front / tail
        int i = pick(false);
        if (i < 0) break;
        if (op == 0) {
          // Adding after the head is pushing to the front of the model; adding before the head, at
          // the tail, is pushing to the back.
          rcu ? list_add_rcu(&items[i].link, &heads[l]) : list_add(&items[i].link, &heads[l]);
          model[l].push_front(i);
        } else {
          rcu ? list_add_tail_rcu(&items[i].link, &heads[l])
              : list_add_tail(&items[i].link, &heads[l]);
          model[l].push_back(i);
        }
        where[i] = l;
        break;
      }
      case 2:
      case 3: {  // insert after / before a member
        int x = pick(true), i = pick(false);
        if (x < 0 || i < 0) break;
        int xl = where[x];
        auto pos = find(xl, x);
        if (op == 2) {
          // A member's link serves as the position: list_add puts i right after x and
          // list_add_tail puts it right before x, in whichever list x is on.
          rcu ? list_add_rcu(&items[i].link, &items[x].link)
              : list_add(&items[i].link, &items[x].link);
          model[xl].insert(std::next(pos), i);
        } else {
          rcu ? list_add_tail_rcu(&items[i].link, &items[x].link)
              : list_add_tail(&items[i].link, &items[x].link);
          model[xl].insert(pos, i);
        }
        where[i] = xl;
        break;
      }
      case 4:
      case 5: {  // delete: poisoned, or the RCU form keeping `next`
        int x = pick(true);
        if (x < 0) break;
        // next is saved before the delete, because the RCU form must leave it unchanged for a
        // reader standing on the link.
        list_link *old_next = items[x].link.next;
        model[where[x]].erase(find(where[x], x));
        if (rcu) {
          list_del_rcu(&items[x].link);
          ASSERT_EQ(items[x].link.next, old_next);
        } else {
          list_del(&items[x].link);
          ASSERT_EQ(items[x].link.next, POISON_NEXT);
        }
        ASSERT_EQ(items[x].link.prev, POISON_PREV);
        where[x] = -1;
        break;
      }
      // After list_del_init the link points to itself, so list_empty holds and a second
      // list_del_init on it changes nothing.
      case 6: {  // delete and re-initialise: may be deleted again
        int x = pick(true);
        if (x < 0) break;
        model[where[x]].erase(find(where[x], x));
        list_del_init(&items[x].link);
        ASSERT_TRUE(list_empty(&items[x].link));
        list_del_init(&items[x].link);
        ASSERT_TRUE(list_empty(&items[x].link));
        where[x] = -1;
        break;
      }
      case 7:
      case 8: {  // replace
        int x = pick(true), i = pick(false);
        if (x < 0 || i < 0) break;
        int xl = where[x];
        *find(xl, x) = i;
        // The link is copied before the replace so that each form's leftovers can be checked: the
        // plain form keeps both old pointers, the RCU form keeps next and poisons prev, and the
        // _init form leaves an empty self-linked link.
        list_link before = items[x].link;
        if (rcu) {
          list_replace_rcu(&items[x].link, &items[i].link);
          ASSERT_EQ(items[x].link.next, before.next);
          ASSERT_EQ(items[x].link.prev, POISON_PREV);
        } else if (op == 7) {
          list_replace(&items[x].link, &items[i].link);
          ASSERT_EQ(items[x].link.next, before.next);
          ASSERT_EQ(items[x].link.prev, before.prev);
        } else {
          list_replace_init(&items[x].link, &items[i].link);
          ASSERT_TRUE(list_empty(&items[x].link));
        }
        where[i] = xl;
        where[x] = -1;
        break;
      }
      case 9:
      // The member leaves whichever list holds it and may land on the same list; the model does
      // the same erase and push.
      case 10: {  // move to the front / tail of a list
        int x = pick(true);
        if (x < 0) break;
        model[where[x]].erase(find(where[x], x));
        if (op == 9) {
          list_move(&items[x].link, &heads[l]);
          model[l].push_front(x);
        } else {
          list_move_tail(&items[x].link, &heads[l]);
          model[l].push_back(x);
        }
        where[x] = l;
        break;
      }
      case 11: {  // splice one list into the other, front or tail
        int from = l, to = 1 - l;
        bool tail = rng() % 2, init = rng() % 2;
        auto &src = model[from];
        auto &dst = model[to];
        // where is updated before the splice, because std::list::splice empties src afterward.
        for (int id : src) where[id] = to;
        if (tail) {
          init ? list_splice_tail_init(&heads[from], &heads[to])
               : list_splice_tail(&heads[from], &heads[to]);
          dst.splice(dst.end(), src);
        } else {
          init ? list_splice_init(&heads[from], &heads[to])
               : list_splice(&heads[from], &heads[to]);
          dst.splice(dst.begin(), src);
        }
        // The plain splice leaves the source head pointing at links now owned by the destination,
        // so it is re-initialised before check walks it.
        if (init)
          ASSERT_TRUE(list_empty(&heads[from]));
        else
          list_init(&heads[from]);  // the source head is stale
        break;
      }
      case 12: {  // splice behind a member of the other list
        int x = -1;
        // The loop keeps the last member of the other list; splicing behind it equals appending at
        // that list's tail. It is skipped when either list is empty.
        for (int id : model[1 - l]) x = id;  // the last member
        if (x < 0 || model[l].empty()) break;
        std::vector<int> moved(model[l].begin(), model[l].end());
        list_splice_init(&heads[l], &items[x].link);
        for (int id : moved) where[id] = 1 - l;
        model[1 - l].splice(model[1 - l].end(), model[l]);
        break;
      }
      // The sweep runs on about a quarter of the steps that reach here; the safe walk must allow
      // the current member to be deleted and its pointers poisoned.
      default: {  // delete every member with an odd id while walking
        if (rng() % 4) break;
        for (item *it : list_entries_safe(&heads[l], item, link)) {
          if (it->id % 2) {
            list_del(&it->link);
            where[it->id] = -1;
          }
        }
        model[l].remove_if([](int id) { return id % 2; });
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_all()) << "step " << step << " op " << op;
  }
}

// A static head initialised with LIST_LINK_INIT points to itself; walks over it visit nothing, and
// splicing an empty list into it leaves it empty.
TEST(List, EmptyAndStaticHead) {
  static list_link head = LIST_LINK_INIT(head);
  EXPECT_TRUE(list_empty(&head));
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  int visits = 0;
  for (item *it : list_entries(&head, item, link)) visits += it->id;
  for (item *it : list_entries_reverse_safe(&head, item, link)) visits += it->id;
  EXPECT_EQ(visits, 0);
  // Splicing an empty list changes nothing.
  list_link other;
  list_init(&other);
  list_splice(&other, &head);
  list_splice_tail_init(&other, &head);
  EXPECT_TRUE(list_empty(&head));
}

TEST(List, SafeReverseWalkFreesEveryMember) {
  list_link head;
  list_init(&head);
  std::vector<int> seen;
  for (int i = 0; i < 5; i++) {
    auto *it = new item{i, 0, {}};
    list_add_tail(&it->link, &head);
  }
  // Each member is unlinked and freed inside the walk, so the walk must already hold the next
  // member before the body runs.
  for (item *it : list_entries_reverse_safe(&head, item, link)) {
    seen.push_back(it->id);
    list_del(&it->link);
    delete it;  // ASan catches a walk that touches it again
  }
  EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_TRUE(list_empty(&head));
}

// A reader standing on a member that is deleted (RCU form) still reaches
// the rest of the list through the intact `next`; one that started before
// an insert sees a fully formed link or the old one.
TEST(RcuList, ReaderOnDeletedMemberMovesOn) {
  list_link head;
  list_init(&head);
  item its[5];
  for (int i = 0; i < 5; i++) {
    its[i].id = i;
    list_add_tail_rcu(&its[i].link, &head);
  }
  list_link *reader = &its[2].link;  // the reader stands here
  // The deletes run in this order: 2's kept next leads to 3, and 3, deleted next, keeps its next
  // at 4, so a walk from 2 goes 3, 4, then the head.
  list_del_rcu(&its[2].link);
  list_del_rcu(&its[3].link);
  std::vector<int> rest;
  for (list_link *p = READ_ONCE(reader->next); p != &head; p = READ_ONCE(p->next))
    rest.push_back(container_of(p, item, link)->id);
  // 3 is gone from the list but not yet freed; its intact next leads to 4.
  EXPECT_EQ(rest, (std::vector<int>{3, 4}));
  std::vector<int> all;
  // A fresh RCU walk from the head no longer sees 2 or 3.
  for (item *it : list_entries_rcu(&head, item, link)) all.push_back(it->id);
  EXPECT_EQ(all, (std::vector<int>{0, 1, 4}));
}

// ---------------------------------------------------------------------------
// hlist

struct hitem {
  // The char before the int puts the link at a nonzero offset from the start of hitem.
  char tag;  // the link is not the first member
  int id;
  hlist_link link;
};

class HlistModel : public ::testing::Test {
 protected:
  static constexpr int N = 40;
  // B chains, each with its own std::list model, and where[i] names the chain of item i or -1.
  static constexpr int B = 3;
  hlist_anchor anchors[B];
  std::list<int> model[B];
  hitem items[N];
  int where[N];
  std::mt19937 rng{777};

  void SetUp() override {
    for (auto &a : anchors) hlist_anchor_init(&a);
    for (int i = 0; i < N; i++) {
      items[i].id = i;
      // Items start unhashed, so hlist_unhashed and the del_init forms see a defined state.
      hlist_link_init(&items[i].link);
      where[i] = -1;
    }
  }
  int pick(bool linked) {
    std::vector<int> c;
    for (int i = 0; i < N; i++)
      if ((where[i] >= 0) == linked) c.push_back(i);
    return c.empty() ? -1 : c[rng() % c.size()];
  }
  std::list<int>::iterator find(int b, int id) {
    return std::find(model[b].begin(), model[b].end(), id);
  }
  // back must point at the pointer that points to this link: the anchor's first for the head
  // member, the previous member's next for every other. Plain and RCU walks must both match the
  // model.
  void check(int b) {
    std::vector<int> got;
    hlist_link **back = &anchors[b].first;
    for (hitem *it : hlist_entries(&anchors[b], hitem, link)) {
      got.push_back(it->id);
      ASSERT_EQ(it->link.back, back) << "back-pointer of " << it->id;
      ASSERT_EQ(*it->link.back, &it->link);
      ASSERT_FALSE(hlist_unhashed(&it->link));
      back = &it->link.next;
    }
    std::vector<int> rcu;
    for (hitem *it : hlist_entries_rcu(&anchors[b], hitem, link)) rcu.push_back(it->id);
    std::vector<int> want(model[b].begin(), model[b].end());
    ASSERT_EQ(got, want);
    ASSERT_EQ(rcu, want);
    ASSERT_EQ(hlist_empty(&anchors[b]), want.empty());
  }
};

TEST_F(HlistModel, RandomOperationsMatchModel) {
  for (int step = 0; step < 20000; step++) {
    int b = rng() % B;
    // op values 8 and 9 reach the even-id sweep, which then runs only one time in three.
    int op = rng() % 10;
    bool rcu = rng() % 2;
    switch (op) {
      case 0:
      case 1: {  // add at the head
        int i = pick(false);
        if (i < 0) break;
        rcu ? hlist_add_head_rcu(&items[i].link, &anchors[b])
            : hlist_add_head(&items[i].link, &anchors[b]);
        model[b].push_front(i);
        where[i] = b;
        break;
      }
      case 2: {  // add before a member
        int x = pick(true), i = pick(false);
        if (x < 0 || i < 0) break;
        // Adding before x puts i ahead of x in x's chain, even when x is the head member and the
        // anchor must change.
        rcu ? hlist_add_before_rcu(&items[i].link, &items[x].link)
            : hlist_add_before(&items[i].link, &items[x].link);
        model[where[x]].insert(find(where[x], x), i);
        where[i] = where[x];
        break;
      }
      case 3: {  // add behind a member
        int x = pick(true), i = pick(false);
        if (x < 0 || i < 0) break;
        rcu ? hlist_add_behind_rcu(&items[i].link, &items[x].link)
            : hlist_add_behind(&items[i].link, &items[x].link);
        model[where[x]].insert(std::next(find(where[x], x)), i);
        where[i] = where[x];
        break;
      }
      case 4:
      case 5: {  // delete: poisoned, or the RCU form keeping `next`
        int x = pick(true);
        if (x < 0) break;
        hlist_link *old_next = items[x].link.next;
        model[where[x]].erase(find(where[x], x));
        if (rcu) {
          hlist_del_rcu(&items[x].link);
          ASSERT_EQ(items[x].link.next, old_next);
        } else {
          hlist_del(&items[x].link);
          ASSERT_EQ(items[x].link.next, POISON_NEXT);
        }
        // Both delete forms poison back; it is compared as void * because back is a pointer to a
        // link pointer.
        ASSERT_EQ(reinterpret_cast<void *>(items[x].link.back), POISON_PREV);
        where[x] = -1;
        break;
      }
      case 6: {  // delete and re-initialise
        int x = pick(true);
        if (x < 0) break;
        hlist_link *old_next = items[x].link.next;
        model[where[x]].erase(find(where[x], x));
        // The RCU form keeps next for readers but nulls back, and a second call on the
        // now-unhashed link leaves next alone. The plain form nulls both, and a repeat call is
        // allowed.
        if (rcu) {
          hlist_del_init_rcu(&items[x].link);
          ASSERT_EQ(items[x].link.next, old_next);
          ASSERT_EQ(items[x].link.back, nullptr);
          hlist_del_init_rcu(&items[x].link);  // unhashed: nothing happens
          ASSERT_EQ(items[x].link.next, old_next);
        } else {
          hlist_del_init(&items[x].link);
          ASSERT_EQ(items[x].link.next, nullptr);
          ASSERT_EQ(items[x].link.back, nullptr);
          hlist_del_init(&items[x].link);
        }
        ASSERT_TRUE(hlist_unhashed(&items[x].link));
        where[x] = -1;
        break;
      }
      // i takes x's place in the model and in the chain; x keeps next and gets a poisoned back.
      case 7: {  // replace (RCU form)
        int x = pick(true), i = pick(false);
        if (x < 0 || i < 0) break;
        hlist_link *old_next = items[x].link.next;
        *find(where[x], x) = i;
        hlist_replace_rcu(&items[x].link, &items[i].link);
        ASSERT_EQ(items[x].link.next, old_next);
        ASSERT_EQ(reinterpret_cast<void *>(items[x].link.back), POISON_PREV);
        where[i] = where[x];
        where[x] = -1;
        break;
      }
      default: {  // drop every member with an even id while walking
        if (rng() % 3) break;
        // The safe walk must allow hlist_del_init on the current member.
        for (hitem *it : hlist_entries_safe(&anchors[b], hitem, link)) {
          if (it->id % 2 == 0) {
            hlist_del_init(&it->link);
            where[it->id] = -1;
          }
        }
        model[b].remove_if([](int id) { return id % 2 == 0; });
        break;
      }
    }
    // All chains are checked after each step, because an operation on a member may touch a chain
    // other than b.
    for (int k = 0; k < B; k++)
      ASSERT_NO_FATAL_FAILURE(check(k)) << "step " << step << " op " << op;
  }
}

// ---------------------------------------------------------------------------
// Nulls-terminated chains

struct nitem {
  int id;
  hlist_nulls_link link;
};

TEST(HlistNulls, MarkersEndEachChain) {
  hlist_nulls_anchor table[4];
  for (int i = 0; i < 4; i++) {
    // A chain's end is a marker, not a null: the value shifted left once with the low bit set, so
    // 101 becomes 203, which is how is_a_nulls tells it from a link.
    hlist_nulls_anchor_init(&table[i], 100 + i);
    EXPECT_TRUE(hlist_nulls_empty(&table[i]));
    EXPECT_TRUE(is_a_nulls(table[i].first));
    EXPECT_EQ(get_nulls_value(table[i].first), 100u + i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(table[i].first), ((100u + i) << 1) | 1);
  }
  nitem items[6];
  // Item i goes to the head of chain i % 4, alternating plain and RCU adds, so each chain lists
  // its ids in descending order.
  for (int i = 0; i < 6; i++) {
    items[i].id = i;
    hlist_nulls_link_init(&items[i].link);
    EXPECT_TRUE(hlist_nulls_unhashed(&items[i].link));
    if (i % 2)
      hlist_nulls_add_head_rcu(&items[i].link, &table[i % 4]);
    else
      hlist_nulls_add_head(&items[i].link, &table[i % 4]);
  }
  // Chain 0 holds 4 then 0; chain 1 holds 5 then 1.
  for (int b = 0; b < 4; b++) {
    std::vector<int> ids;
    hlist_nulls_link *end = nullptr;
    // The walk reports the marker it ended on through end, which carries that chain's value.
    for (nitem *it : hlist_nulls_entries(&table[b], nitem, link, &end)) ids.push_back(it->id);
    ASSERT_TRUE(is_a_nulls(end));
    EXPECT_EQ(get_nulls_value(end), 100u + b);
    std::vector<int> want;
    for (int i = 5; i >= 0; i--)
      if (i % 4 == b) want.push_back(i);
    EXPECT_EQ(ids, want) << "chain " << b;
    // Back-pointers.
    hlist_nulls_link **back = &table[b].first;
    for (hlist_nulls_link *p = table[b].first; !is_a_nulls(p); p = p->next) {
      EXPECT_EQ(p->back, back);
      back = &p->next;
    }
  }

  // Plain delete poisons; the RCU delete keeps `next` (here: the marker).
  hlist_nulls_link *next0 = items[0].link.next;
  // Item 0 was last in chain 0, so the next kept by the RCU delete is chain 0's marker.
  hlist_nulls_del_rcu(&items[0].link);
  EXPECT_EQ(items[0].link.next, next0);
  EXPECT_EQ(reinterpret_cast<void *>(items[0].link.back), POISON_PREV);
  // Removing 4 empties chain 0, and the anchor holds the marker 100 again.
  hlist_nulls_del(&items[4].link);
  EXPECT_EQ(items[4].link.next, POISON_NEXT);
  EXPECT_TRUE(hlist_nulls_empty(&table[0]));
  EXPECT_EQ(get_nulls_value(table[0].first), 100u);
  hlist_nulls_del_init(&items[5].link);
  EXPECT_TRUE(hlist_nulls_unhashed(&items[5].link));
  // Both del_init forms leave the link unhashed; with 5 and 1 gone, chain 1 is empty.
  hlist_nulls_del_init_rcu(&items[1].link);
  EXPECT_TRUE(hlist_nulls_unhashed(&items[1].link));
  EXPECT_TRUE(hlist_nulls_empty(&table[1]));
}

// The reason for markers: a lock-free reader whose member moved to another
// chain meanwhile ends on the other chain's marker and knows to restart.
TEST(HlistNulls, ReaderNoticesAMoveToAnotherChain) {
  hlist_nulls_anchor table[2];
  hlist_nulls_anchor_init(&table[0], 0);
  hlist_nulls_anchor_init(&table[1], 1);
  nitem a{1, {}}, b{2, {}}, c{3, {}};
  // Chain 0 holds b then a before its marker 0; chain 1 holds c before marker 1.
  hlist_nulls_add_head_rcu(&a.link, &table[0]);
  hlist_nulls_add_head_rcu(&b.link, &table[0]);
  hlist_nulls_add_head_rcu(&c.link, &table[1]);

  // The reader stands on b; a writer moves b to chain 1 (behind c's place
  // at the head), without waiting for the reader.
  hlist_nulls_link *pos = &b.link;
  hlist_nulls_del_rcu(&b.link);
  // After the move, chain 1 holds b then c, so the reader's path from b goes through c to marker
  // 1.
  hlist_nulls_add_head_rcu(&b.link, &table[1]);
  while (!is_a_nulls(pos)) pos = READ_ONCE(pos->next);
  // Ending on marker 1 instead of the marker of the chain it began in is how a reader learns it
  // was carried away.
  EXPECT_EQ(get_nulls_value(pos), 1u);  // not the chain it started in

  hlist_nulls_link *end;
  int n = 0;
  // A fresh walk of chain 0 finds only a, whose id is 1, and ends on marker 0.
  for (nitem *it : hlist_nulls_entries_rcu(&table[0], nitem, link, &end)) n += it->id;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(get_nulls_value(end), 0u);
}

}  // namespace
