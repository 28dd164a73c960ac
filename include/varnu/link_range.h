// Range-based iteration over the members of an embedded container.
//
// Every container of the library links its members through a link object
// embedded in the member (a `list_link`, an `hlist_link`, an `rbtree_node`
// ...).  A walk visits links; the member is recovered from the link with
// container_of.  `link_range` does that once, typed, so that a walk reads
//
//   for (task *t : list_entries(&rq->tasks, task, run_link)) ...
//
// and compiles to the same loop a hand-written walk would.  The member's
// type is checked against the container's link type at build time.
#pragma once

#include <varnu/kernel.h>

namespace varnu {

// The place of a link inside its member, checked to be of the right type.
template <typename Link, typename M>
constexpr size_t __link_offset(size_t off) {
  static_assert(is_same_v<remove_cv_t<M>, Link>, "this member is not a link of this container");
  return off;
}
#define __LINK_OFFSET(link_type, type, member) \
  (::varnu::__link_offset<link_type, decltype(((type *)nullptr)->member)>(offsetof(type, member)))

// The members from link `first` up to (not including) link `end`, following
// `Next`.  The iterator never turns `end` into a member pointer, so `end`
// may be a list head or NULL.  With `Safe` the following link is read
// before the member is visited, so the visitor may unlink and free it.
template <typename T, size_t Off, typename Link, auto Next, bool Safe = false>
class link_range {
 public:
  class iterator {
   public:
    iterator(Link *cur, Link *end) : cur_(cur), end_(end) {
      if constexpr (Safe) next_ = cur != end ? Next(cur) : end;
    }
    T *operator*() const { return __container_of<T, Link>(cur_, Off); }
    iterator &operator++() {
      if constexpr (Safe) {
        cur_ = next_;
        if (cur_ != end_) next_ = Next(cur_);
      } else {
        cur_ = Next(cur_);
      }
      return *this;
    }
    bool operator!=(const iterator &o) const { return cur_ != o.cur_; }
    bool operator==(const iterator &o) const { return cur_ == o.cur_; }

   private:
    Link *cur_;
    Link *end_;
    Link *next_ = nullptr;
  };

  link_range(Link *first, Link *end) : first_(first), end_(end) {}
  iterator begin() const { return iterator(first_, end_); }
  iterator end() const { return iterator(end_, end_); }

 private:
  Link *first_;
  Link *end_;
};

}  // namespace varnu
