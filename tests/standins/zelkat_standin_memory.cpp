// The stand-in's blocks are plain heap blocks, never chained: taking one out
// of a chain has nothing to do.
#include "zelkat_api.h"

extern "C" {

int zelkAtUnlinkMemory(void*) { return 0; }

}  // extern "C"
