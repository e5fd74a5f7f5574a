// Large buffers that go back to the system when freed.
//
// Memory freed to the C heap stays with the process while anything still in
// use lies above it, and glibc's allocator, once it has seen a mapped chunk
// of some size freed, serves later chunks of that size from the heap too: an
// agent that cycles through block buffers while small objects come and go
// between them ends up holding tens of megabytes it no longer uses. Memory
// from here is a mapping of its own, so putting it back always returns it.
// Each call is a system call and fresh pages fault in on first touch: keep
// a pool in front of it where buffers turn over quickly.
//
// Page aligned. Any thread. In sanitizer builds the leak checker still sees
// memory that was never put back.
#pragma once

#include <cstddef>

// Page-aligned memory of at least size bytes, or nullptr when the system
// has none.
void* page_memory_get(std::size_t size);

// Returns memory from page_memory_get; size as given there. nullptr is
// ignored.
void page_memory_put(void* memory, std::size_t size);

// Gives the free memory of the C heap back to the system: the pages of
// freed chunks, wherever they lie, and the unused top of every arena. A
// burst of connections or log lines leaves the heap grown and holey; its
// owner calls this once the burst is over (it walks the heap, so not per
// request).
void release_spare_heap();
