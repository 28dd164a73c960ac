// PLACEHOLDER: the socket buffer of the network core, reduced to what the
// netlink attribute writers need: the linear data area with its tail and
// end, and the length of paged data (a buffer with paged data has no tail
// room).  The network-core issue replaces this header with the real
// `skbuff` and its `skb_put` / tail-room helpers.
#pragma once

#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct skbuff {
  unsigned char *head;  // start of the buffer
  unsigned char *data;  // start of the data
  unsigned char *tail;  // end of the data in the linear area
  unsigned char *end;   // end of the buffer
  u32 len;              // bytes of data, paged data included
  u32 data_len;         // bytes of paged data
};

__always_inline unsigned char *skb_tail_pointer(const skbuff *skb) { return skb->tail; }

// End minus tail for a linear buffer, 0 when the buffer has paged data.
__always_inline int skb_tailroom(const skbuff *skb) {
  return skb->data_len ? 0 : static_cast<int>(skb->end - skb->tail);
}

// Extends the data by len bytes at the tail; returns the first new byte.
// Running past the end of the buffer is a kernel bug.
__always_inline unsigned char *skb_put(skbuff *skb, unsigned int len) {
  unsigned char *tmp = skb->tail;
  BUG_ON(skb->data_len || len > static_cast<unsigned int>(skb->end - skb->tail));
  skb->tail += len;
  skb->len += len;
  return tmp;
}

}  // namespace varnu
