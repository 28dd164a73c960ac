// Ordering tables for priority-sorted lists: a sequence of operations on
// members 0, 1, 2 ... (numbered in the order they are added) and the
// resulting order list and run ring, both by member number.  Plain
// constexpr data, shared by the host test and the in-image runner.
#pragma once

namespace plist_cases {

enum op_kind : char { ADD = 'a', DEL = 'd', REQUEUE = 'r' };

struct step {
  op_kind op;
  int arg;  // ADD: the priority; DEL and REQUEUE: the member
};

struct ordering_case {
  const char *name;
  int nsteps;
  step steps[8];
  int norder;
  int order[8];  // members along the order list
  int nring;
  int ring[8];  // run heads along the ring, from the first member
};

constexpr ordering_case ordering[] = {
    {"equal priorities stay in insertion order", 3, {{ADD, 5}, {ADD, 3}, {ADD, 5}},
     3, {1, 0, 2}, 2, {1, 0}},
    {"deleting a run head hands the ring on", 4, {{ADD, 5}, {ADD, 3}, {ADD, 5}, {DEL, 0}},
     2, {1, 2}, 2, {1, 2}},
    {"deleting a member that is not a run head", 4, {{ADD, 5}, {ADD, 5}, {ADD, 5}, {DEL, 1}},
     2, {0, 2}, 1, {0}},
    {"deleting the only member", 2, {{ADD, 1}, {DEL, 0}}, 0, {}, 0, {}},
    {"requeue the first of two equals", 4, {{ADD, 5}, {ADD, 5}, {ADD, 7}, {REQUEUE, 0}},
     3, {1, 0, 2}, 2, {1, 2}},
    {"requeue with a follower of another priority", 3, {{ADD, 3}, {ADD, 5}, {REQUEUE, 0}},
     2, {0, 1}, 2, {0, 1}},
    {"requeue the last member", 3, {{ADD, 3}, {ADD, 5}, {REQUEUE, 1}}, 2, {0, 1}, 2, {0, 1}},
    {"requeue goes behind the whole run", 5,
     {{ADD, 4}, {ADD, 4}, {ADD, 4}, {ADD, 9}, {REQUEUE, 0}}, 4, {1, 2, 0, 3}, 2, {1, 3}},
    {"requeue at the end of the list", 3, {{ADD, 4}, {ADD, 4}, {REQUEUE, 0}}, 2, {1, 0}, 1, {1}},
    {"signed priorities", 5, {{ADD, 0}, {ADD, -5}, {ADD, 10}, {ADD, -5}, {ADD, 0}},
     5, {1, 3, 0, 4, 2}, 3, {1, 0, 2}},
    {"extreme priorities", 4,
     {{ADD, 0x7fffffff}, {ADD, -0x7fffffff - 1}, {ADD, 0}, {ADD, 0x7fffffff}},
     4, {1, 2, 0, 3}, 3, {1, 2, 0}},
    {"new lowest run in front of the ring", 4, {{ADD, 8}, {ADD, 6}, {ADD, 4}, {ADD, 6}},
     4, {2, 1, 3, 0}, 3, {2, 1, 0}},
};

}  // namespace plist_cases
