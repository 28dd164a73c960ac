// Group-list sort and search on the target.
#include "kernel/groups_cases.h"
