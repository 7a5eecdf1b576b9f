#pragma once
// Relay URLs: the one parser that the invitation reader, KIVRA_RELAY and the endpoint share.
//
// A relay URL is an absolute http:// or https:// URL (RFC 3986, through uriparser) without user
// info, query or fragment, with a port from 1 to 65535. Its normal form has the scheme and host in
// lower case, an internationalised host name in its ASCII form (IDNA 2008 with UTS #46, through
// libidn2), an IPv6 literal in its standard short form, no default port, no dot segments, and a
// path that ends in "/". Written without <expected>, so the clang-built fuzz target can use it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kivra_p2p {

struct RelayUrl {
  bool tls = false;
  std::string host;  // name (ASCII form) or IP literal, without brackets
  uint16_t port = 0;
  std::string pfad = "/";
  std::string text() const;       // normal form, e.g. "http://127.0.0.1:3340/"
  std::string host_feld() const;  // for the Host header: host[:port], IPv6 in brackets
  bool operator==(const RelayUrl&) const = default;
};

// The URL in its parts, or why it is none (a German text).
std::variant<RelayUrl, std::string> lies_relay_url(std::string_view text);

}  // namespace kivra_p2p
