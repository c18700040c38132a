#pragma once

// xxHash compiled in from its header (XXH_INLINE_ALL), so that no library is needed at run time,
// on Windows either.
#define XXH_INLINE_ALL
#include <xxhash.h>
