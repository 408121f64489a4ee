/*
 * Hands unused heap pages back to the system, keeping no padding.
 */
#include "foundation/system/freed_memory.h"

#include <malloc.h>

namespace qxagent {

void ReturnFreedMemory() {
  ::malloc_trim(0);
}

}  // namespace qxagent
