#pragma once
// Console lines of the sessions: one write per line, flushed, so lines of concurrent tasks never
// interleave and a redirected standard output sees each line at once.

#include <string_view>

namespace kivra {

void drucke(std::string_view zeile);

}  // namespace kivra
