#pragma once
// Large pictures kept for reuse once no one holds them any more: a fresh buffer per picture cost a
// fill of every byte and the kernel's page faults for it, 30 times a second per stream.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

namespace kivra_core {

template <class T, size_t N = 3>
class Vorrat {
 public:
  // One the caller alone holds and may write: a kept one no one else holds any more, else a new
  // one, which is kept while there is room. A reused one still holds its last content.
  std::shared_ptr<T> nimm() {
    for (auto& p : plaetze_)
      if (p && p.use_count() == 1) {
        // The last other holder let go with a release; this orders its reads before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        return p;
      }
    for (auto& p : plaetze_)
      if (!p) return p = std::make_shared<T>();
    return std::make_shared<T>();
  }

 private:
  std::array<std::shared_ptr<T>, N> plaetze_;
};

}  // namespace kivra_core
