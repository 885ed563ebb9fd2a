#pragma once

// Memory that goes back to the system when freed. glibc keeps what a thread
// frees in that thread's arena, so each worker that ran a big delete would
// keep its peak; the walk takes its big blocks straight from the system.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace app_lib::commands::file_operations::detail {

// Blocks from this size are the system's pages.
inline constexpr size_t kPagesFrom = 128 * 1024;

// An allocator whose big blocks are the system's pages.
template <class T>
struct SystemPages {
  using value_type = T;
  SystemPages() = default;
  template <class U>
  SystemPages(const SystemPages<U>&) {}  // rebinding, as allocators convert
  T* allocate(size_t count) {
    const size_t bytes = count * sizeof(T);
    if (bytes < kPagesFrom) return static_cast<T*>(::operator new(bytes));
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* block, size_t count) {
    const size_t bytes = count * sizeof(T);
    if (bytes < kPagesFrom)
      ::operator delete(block);
    else
      ::munmap(block, bytes);
  }
  template <class U>
  bool operator==(const SystemPages<U>&) const {
    return true;
  }
};

template <class T>
using PagedVector = std::vector<T, SystemPages<T>>;

// A buffer of the system's pages that grows in place where it can, so that it
// never holds two copies of what it holds.
class PagedBuffer {
 public:
  PagedBuffer() = default;
  ~PagedBuffer() {
    if (data_) ::munmap(data_, size_);
  }
  PagedBuffer(const PagedBuffer&) = delete;
  PagedBuffer& operator=(const PagedBuffer&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }
  // At least `size` bytes, keeping what it holds; false when the system has no more.
  bool grow(size_t size) {
    size = std::max(size, size_ * 2);
    void* pages = data_ ? ::mremap(data_, size_, size, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return false;
    data_ = static_cast<char*>(pages);
    size_ = size;
    return true;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace app_lib::commands::file_operations::detail
