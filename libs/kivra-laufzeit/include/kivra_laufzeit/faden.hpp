#pragma once
// Names the calling thread, so top -H and gdb show which one works. Every long-lived thread
// calls it first; Linux keeps at most 15 bytes of the name (/proc/self/task/*/comm).

#include <string_view>

namespace kivra_laufzeit {

void benenne_faden(std::string_view name);

}  // namespace kivra_laufzeit
