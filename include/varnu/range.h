// Range lists: fixed-size arrays of 64-bit address ranges [start, end) that
// platform code uses to collect memory or I/O windows.  A range whose end
// is 0 is an empty slot.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct range {
  u64 start;  // inclusive
  u64 end;    // exclusive; 0 marks an empty slot
};
static_assert(sizeof(range) == 16, "a range is two 64-bit values");

// Appends [start, end) to the az slots of the list holding nr_range
// entries; an empty range or a full list changes nothing.  Returns the new
// count.
int add_range(range *ranges, int az, int nr_range, u64 start, u64 end);
// As add_range, after absorbing every entry that overlaps or touches the
// new range into it (those entries leave the list).
int add_range_with_merge(range *ranges, int az, int nr_range, u64 start, u64 end);
// Removes [start, end) from every entry among the az slots; an entry split
// in two puts its upper part into the first empty slot.
void subtract_range(range *ranges, int az, u64 start, u64 end);
// Packs the non-empty entries to the front, sorts them by start and
// returns their count.
int clean_sort_range(range *ranges, int az);
// Sorts the first nr_range entries by start.
void sort_range(range *ranges, int nr_range);

}  // namespace varnu
