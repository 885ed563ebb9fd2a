#include "utils/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace app_lib::memory {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void reserve_large(std::string& buffer, size_t size) {
  const size_t before = buffer.capacity();
  buffer.reserve(size);
  // Only a buffer made just now is untouched; one that kept its room was
  // advised when it was made, and appending to it must stay cheap.
  if (buffer.capacity() == before || buffer.capacity() < 2 * kHugePage) return;
  // Only whole huge pages inside the buffer, past what it already holds.
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data() + buffer.size());
  const auto end = reinterpret_cast<uintptr_t>(buffer.data() + buffer.capacity());
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = end & ~(kHugePage - 1);
  // Advice only: where the kernel has no huge pages the buffer works as before.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace app_lib::memory
