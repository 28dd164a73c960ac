// Range lists.
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/range.h>
#include <varnu/sort.h>
#include <varnu/string.h>

namespace varnu {

int add_range(range *ranges, int az, int nr_range, u64 start, u64 end) {
  if (start >= end) return nr_range;
  // Out of slots: the range is dropped.
  if (nr_range >= az) return nr_range;

  ranges[nr_range].start = start;
  ranges[nr_range].end = end;
  return nr_range + 1;
}

int add_range_with_merge(range *ranges, int az, int nr_range, u64 start, u64 end) {
  if (start >= end) return nr_range;

  // Absorb every entry that overlaps or touches the new range.
  for (int i = 0; i < nr_range; i++) {
    if (ranges[i].end == 0) continue;

    u64 common_start = max(ranges[i].start, start);
    u64 common_end = min(ranges[i].end, end);
    if (common_start > common_end) continue;

    start = min(ranges[i].start, start);
    end = max(ranges[i].end, end);

    memmove(&ranges[i], &ranges[i + 1], (nr_range - (i + 1)) * sizeof(ranges[i]));
    ranges[nr_range - 1].start = 0;
    ranges[nr_range - 1].end = 0;
    nr_range--;
    i--;  // look at the entry that moved into this place
  }

  // The merged range goes at the end (or is lost if the list is full).
  return add_range(ranges, az, nr_range, start, end);
}

void subtract_range(range *ranges, int az, u64 start, u64 end) {
  if (start >= end) return;

  for (int j = 0; j < az; j++) {
    if (ranges[j].end == 0) continue;

    // Wholly inside: cleared.
    if (start <= ranges[j].start && end >= ranges[j].end) {
      ranges[j].start = 0;
      ranges[j].end = 0;
      continue;
    }
    // Begins inside: keeps its part from end on.
    if (start <= ranges[j].start && end < ranges[j].end && ranges[j].start < end) {
      ranges[j].start = end;
      continue;
    }
    // Ends inside: keeps its part before start.
    if (start > ranges[j].start && end >= ranges[j].end && ranges[j].end > start) {
      ranges[j].end = start;
      continue;
    }
    // Contains it on both sides: split, the upper part into a free slot.
    if (start > ranges[j].start && end < ranges[j].end) {
      int i;
      for (i = 0; i < az; i++) {
        if (ranges[i].end == 0) break;
      }
      if (i < az) {
        ranges[i].end = ranges[j].end;
        ranges[i].start = end;
      } else {
        pr_err("%s: run out of slot in ranges\n", "subtract_range");
      }
      ranges[j].end = start;
      continue;
    }
  }
}

namespace {

int cmp_range(const void *x1, const void *x2) {
  const range *r1 = static_cast<const range *>(x1);
  const range *r2 = static_cast<const range *>(x2);
  if (r1->start < r2->start) return -1;
  if (r1->start > r2->start) return 1;
  return 0;
}

}  // namespace

int clean_sort_range(range *ranges, int az) {
  int i, j, k = az - 1, nr_range = az;

  // Fill the empty slots at the front from the back.
  for (i = 0; i < k; i++) {
    if (ranges[i].end != 0) continue;
    for (j = k; j > i; j--) {
      if (ranges[j].end != 0) {
        k = j;
        break;
      }
    }
    if (j == i) break;
    ranges[i].start = ranges[k].start;
    ranges[i].end = ranges[k].end;
    ranges[k].start = 0;
    ranges[k].end = 0;
    k--;
  }
  // Count the entries up to the first empty one.
  for (i = 0; i < az; i++) {
    if (ranges[i].end == 0) {
      nr_range = i;
      break;
    }
  }

  sort(ranges, nr_range, sizeof(range), cmp_range, nullptr);
  return nr_range;
}

void sort_range(range *ranges, int nr_range) { sort(ranges, nr_range, sizeof(range), cmp_range, nullptr); }

}  // namespace varnu
