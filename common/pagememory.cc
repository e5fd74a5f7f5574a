#include "common/pagememory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define PAGE_MEMORY_LEAK_TAG 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PAGE_MEMORY_LEAK_TAG 1
#endif
#endif

namespace {

#ifdef PAGE_MEMORY_LEAK_TAG
// The leak checker knows nothing of mappings. Each mapping carries, on one
// page past its end, the only pointer to a heap byte allocated with it and
// freed with it; the checker does not scan mappings, so a mapping still
// held at exit shows as that byte's leak, with the stack that made it.
std::size_t tag_offset(std::size_t size) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

std::size_t mapped_size(std::size_t size) {
  return tag_offset(size) + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
#else
std::size_t mapped_size(std::size_t size) { return size; }
#endif

}  // namespace

void* page_memory_get(std::size_t size) {
  if (size == 0) size = 1;
  void* memory = mmap(nullptr, mapped_size(size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
#ifdef PAGE_MEMORY_LEAK_TAG
  *reinterpret_cast<void**>(static_cast<char*>(memory) + tag_offset(size)) = std::malloc(1);
#endif
  return memory;
}

void page_memory_put(void* memory, std::size_t size) {
  if (memory == nullptr) return;
  if (size == 0) size = 1;
#ifdef PAGE_MEMORY_LEAK_TAG
  std::free(*reinterpret_cast<void**>(static_cast<char*>(memory) + tag_offset(size)));
#endif
  munmap(memory, mapped_size(size));
}

void release_spare_heap() { malloc_trim(0); }
