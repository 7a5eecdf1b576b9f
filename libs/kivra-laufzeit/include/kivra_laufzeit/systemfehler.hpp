#pragma once
// An errno value as one text with its number, where no context text goes above it.

#include <string>

namespace kivra_laufzeit {

// "No such file or directory (os error 2)"
std::string errno_text(int fehlernummer);

}  // namespace kivra_laufzeit
