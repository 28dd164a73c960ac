// The sleeping locks in one include: mutexes and reader-writer semaphores.
#pragma once

#include <varnu/mutex.h>
#include <varnu/rwsem.h>
