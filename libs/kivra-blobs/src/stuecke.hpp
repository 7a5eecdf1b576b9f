#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

namespace kivra_blobs {

// After a vectored read or write moved `n` bytes from piece `i` on: skips the pieces it finished
// and shortens the one it cut, so the next call goes on behind the last byte moved.
inline void rueck_vor(std::vector<iovec>& teile, size_t& i, size_t n) {
  for (; i < teile.size() && n >= teile[i].iov_len; ++i) n -= teile[i].iov_len;
  if (n > 0) {
    teile[i].iov_base = static_cast<uint8_t*>(teile[i].iov_base) + n;
    teile[i].iov_len -= n;
  }
}

}  // namespace kivra_blobs
