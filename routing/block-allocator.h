// The allocator behind a box's deque: element blocks that the deque gives
// back are kept for its next growth, so that a busy box neither allocates
// nor frees memory that another thread allocated. An implementation detail
// of the boxes in routing.h; nothing else uses it.
#ifndef DRAVON_ROUTING_BLOCK_ALLOCATOR_H
#define DRAVON_ROUTING_BLOCK_ALLOCATOR_H

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "routing/message-data.h"

namespace Dravon {
namespace Messages {

// Blocks that a box's deque gave back, kept for its next growth so that a
// busy box neither allocates nor frees memory another thread allocated. Used
// only under the box's exclusive access (its write lock, or one thread).
struct tBlockCache {
  static const size_t Capacity = 16;
  std::vector<void*> Blocks;
  size_t BlockBytes = 0;
  tBlockCache() { Blocks.reserve(Capacity); }
  ~tBlockCache() {
    for (void* Block : Blocks) ::operator delete(Block);
  }
  tBlockCache(const tBlockCache&) = delete;
  tBlockCache& operator=(const tBlockCache&) = delete;
};

// The deque's allocator: element blocks go through the box's cache, the
// deque's map of blocks straight to the heap.
template <typename T>
class cBlockAllocator {
 public:
  typedef T value_type;
  explicit cBlockAllocator(tBlockCache* aCache) : Cache(aCache) {}
  template <typename U>
  cBlockAllocator(const cBlockAllocator<U>& Other) : Cache(Other.Cache) {}

  T* allocate(size_t Count) {
    size_t Bytes = Count * sizeof(T);
    if (std::is_same<T, tMessageData>::value && Bytes == Cache->BlockBytes && !Cache->Blocks.empty()) {
      void* Block = Cache->Blocks.back();
      Cache->Blocks.pop_back();
      return static_cast<T*>(Block);
    }
    return static_cast<T*>(::operator new(Bytes));
  }
  void deallocate(T* Block, size_t Count) {
    size_t Bytes = Count * sizeof(T);
    if (std::is_same<T, tMessageData>::value && Cache->Blocks.size() < tBlockCache::Capacity &&
        (Cache->BlockBytes == 0 || Cache->BlockBytes == Bytes)) {
      Cache->BlockBytes = Bytes;
      Cache->Blocks.push_back(Block);
      return;
    }
    ::operator delete(Block);
  }
  template <typename U>
  bool operator==(const cBlockAllocator<U>& Other) const {
    return Cache == Other.Cache;
  }
  template <typename U>
  bool operator!=(const cBlockAllocator<U>& Other) const {
    return Cache != Other.Cache;
  }

  tBlockCache* Cache;
};

}  // namespace Messages
}  // namespace Dravon

#endif
