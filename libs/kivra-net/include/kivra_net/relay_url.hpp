#pragma once
// Relay URLs: absolute http(s) URLs in normalised text form (lower-case scheme and host,
// default port left out, a path that does not end in "/" gets one).

#include <optional>
#include <string>
#include <string_view>

namespace kivra_net {

std::optional<std::string> normalisiere_relay_url(std::string_view text);

}  // namespace kivra_net
