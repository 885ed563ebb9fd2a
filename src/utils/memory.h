#pragma once

// Large buffers that are filled once and soon freed (a document read whole,
// its JSON answer). Each is a fresh mapping of its own, and on these machines
// faulting in a fresh 10 MB buffer a page at a time costs more than reading
// the file; asked for huge pages, the kernel fills it in a few faults.

#include <cstddef>
#include <string>

namespace app_lib::memory {

// Reserves room for `size` bytes in `buffer` and, where that makes a new
// buffer large enough to be its own mapping, asks for huge pages on its
// untouched part.
void reserve_large(std::string& buffer, size_t size);

}  // namespace app_lib::memory
