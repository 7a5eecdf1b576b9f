#pragma once
#include <atomic>

namespace kivra_win::detail {

// Test seam: while set, setting up a decoder fails as if libavcodec lacked H.264.
extern std::atomic<bool> dekoder_fehlt_probeweise;

}  // namespace kivra_win::detail
