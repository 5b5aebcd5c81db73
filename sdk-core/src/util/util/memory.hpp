#pragma once
// Memory the process has freed is not always given back by the allocator: a
// big reply's tree, freed piece by piece, would still count until the end.

namespace orvik::util {

// Hands freed memory back to the system where the allocator keeps it.
void return_freed_memory();

}  // namespace orvik::util
