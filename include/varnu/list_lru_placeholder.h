// The shrinker-list type and the shrinker registration, for the users that
// include this name: the real headers.
#pragma once

#include <varnu/list_lru.h>
#include <varnu/shrinker.h>
