/*
 * Formats an errno value as the system's text plus its number.
 */
#include <kivra_laufzeit/systemfehler.hpp>

#include <cstring>

#include <fmt/format.h>

namespace kivra_laufzeit {

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace kivra_laufzeit
