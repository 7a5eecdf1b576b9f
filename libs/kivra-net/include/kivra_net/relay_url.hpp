#pragma once
// Relay URLs in their normal text form, as the endpoint reads them (kivra_p2p::lies_relay_url:
// lower-case scheme and host, IDNA form of the host, no default port or dot segments, a path
// ending in "/").

#include <optional>
#include <string>
#include <string_view>

namespace kivra_net {

std::optional<std::string> normalisiere_relay_url(std::string_view text);

}  // namespace kivra_net
