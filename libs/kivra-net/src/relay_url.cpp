/*
 * Reduces the p2p library's relay URL parser to a plain result: the normal form or nothing.
 */
#include <kivra_net/relay_url.hpp>

#include <kivra_p2p/relay_url.hpp>

namespace kivra_net {

std::optional<std::string> normalisiere_relay_url(std::string_view text) {
  auto r = kivra_p2p::lies_relay_url(text);
  if (auto* u = std::get_if<kivra_p2p::RelayUrl>(&r)) return u->text();
  return std::nullopt;
}

}  // namespace kivra_net
