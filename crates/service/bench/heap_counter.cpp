/*
 * Replaces the program's global operator new and delete with versions built on malloc and free
 * that can keep a running byte total. Each form of new ends in one of two allocating helpers, and
 * each form of delete in one shared release. These helpers report blocks to the counters, which
 * ignore them unless a HeapWindow is open. Opening a window zeroes the totals and closing it stops
 * the counting, so the figures must be read while it is open, and a second window opened inside it
 * would reset them.
 */
#include "heap_counter.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace service::sync::github_ingest::bench {
namespace {

// Plain globals: the window is for one thread, and atomics would tax every
// allocation of the timed loops.
bool counting = false;
// Net bytes since the window opened. It goes below zero when blocks from before the window are
// freed inside it.
std::ptrdiff_t live = 0;
std::ptrdiff_t peak = 0;

void note_allocation(void* block) noexcept {
  if (!counting || block == nullptr) return;
  live += static_cast<std::ptrdiff_t>(malloc_usable_size(block));
  // Blocks of 100 and 50 usable bytes, then the release of the first, take live through 100, 150
  // and 50, while peak stays at 150.
  if (live > peak) peak = live;
}

void note_release(void* block) noexcept {
  if (!counting || block == nullptr) return;
  live -= static_cast<std::ptrdiff_t>(malloc_usable_size(block));
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would be taken for exhaustion here, so an empty request asks
  // for one byte.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  note_allocation(block);
  return block;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  // With alignment 64, a size of 100 is rounded to 128, and a size of 0 stays 0 and takes 64
  // instead.
  void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (block == nullptr) throw std::bad_alloc();
  note_allocation(block);
  return block;
}

void release(void* block) noexcept {
  // The usable size can only be asked of a live block, so the count comes before the free.
  note_release(block);
  std::free(block);
}

}  // namespace

HeapWindow::HeapWindow() noexcept {
  live = 0;
  peak = 0;
  counting = true;
}

HeapWindow::~HeapWindow() { counting = false; }

std::ptrdiff_t HeapWindow::peak_growth() const noexcept { return peak; }
std::ptrdiff_t HeapWindow::growth() const noexcept { return live; }

}  // namespace service::sync::github_ingest::bench

namespace bench = service::sync::github_ingest::bench;

// The replaceable global allocation functions, all routed through the
// counter. Every form is replaced so that new and delete always pair up.
void* operator new(std::size_t size) { return bench::allocate(size); }
void* operator new[](std::size_t size) { return bench::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The nothrow forms report failure as null, so the helper's exception must not leave this
  // noexcept function.
  try {
    return bench::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return bench::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return bench::allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  try {
    return bench::allocate_aligned(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return operator new(size, alignment, std::nothrow);
}

void operator delete(void* block) noexcept { bench::release(block); }
void operator delete[](void* block) noexcept { bench::release(block); }
// The size passed in is not needed, as the release asks the allocator, just as the allocation did,
// so both sides cancel out.
void operator delete(void* block, std::size_t) noexcept {
  bench::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  bench::release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  bench::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  bench::release(block);
}
// Memory from aligned_alloc is returned with plain free, so aligned blocks need no release of
// their own.
void operator delete(void* block, std::align_val_t) noexcept {
  bench::release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  bench::release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  bench::release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  bench::release(block);
}
void operator delete(void* block, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  bench::release(block);
}
void operator delete[](void* block, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  bench::release(block);
}
