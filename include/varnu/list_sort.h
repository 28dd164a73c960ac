// Stable merge sort of a list, without allocation.
#pragma once

#include <varnu/list.h>

namespace varnu {

// Sorts the list at `head` in ascending order of compare(priv, a, b)
// (negative, 0 or positive); equal members keep their order.  During very
// long sorts, compare is also called now and then with a == b and its
// result ignored, so that it may yield the processor.
void list_sort(void *priv, list_link *head, int (*cmp)(void *priv, list_link *a, list_link *b));

}  // namespace varnu
