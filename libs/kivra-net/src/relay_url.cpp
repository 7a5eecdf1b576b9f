#include <kivra_net/relay_url.hpp>

#include <cctype>
#include <charconv>

namespace kivra_net {

namespace {
bool ist_steuer_oder_leer(unsigned char c) { return c <= 0x20 || c == 0x7f; }
}  // namespace

std::optional<std::string> normalisiere_relay_url(std::string_view text) {
  auto doppelpunkt = text.find(':');
  if (doppelpunkt == std::string_view::npos || doppelpunkt == 0) return std::nullopt;
  std::string schema;
  for (size_t i = 0; i < doppelpunkt; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool erlaubt = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!erlaubt) return std::nullopt;
    schema.push_back(static_cast<char>(std::tolower(c)));
  }
  // Our relay client speaks HTTP/1.1 and TLS only.
  uint16_t standardport;
  if (schema == "http") standardport = 80;
  else if (schema == "https") standardport = 443;
  else return std::nullopt;

  std::string_view rest = text.substr(doppelpunkt + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  for (unsigned char c : rest)
    if (ist_steuer_oder_leer(c) || c == '\\') return std::nullopt;

  size_t ende_autoritaet = rest.find_first_of("/?#");
  std::string_view autoritaet = rest.substr(0, ende_autoritaet);
  std::string_view hinten = ende_autoritaet == std::string_view::npos ? std::string_view{} : rest.substr(ende_autoritaet);
  // Credentials in a relay URL would end up in logs and invitations.
  if (autoritaet.find('@') != std::string_view::npos) return std::nullopt;

  std::string wirt;
  std::string_view portteil;
  if (!autoritaet.empty() && autoritaet.front() == '[') {
    auto zu = autoritaet.find(']');
    if (zu == std::string_view::npos) return std::nullopt;
    for (char c : autoritaet.substr(1, zu - 1)) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!(std::isxdigit(u) || c == ':' || c == '.')) return std::nullopt;
      wirt.push_back(static_cast<char>(std::tolower(u)));
    }
    if (wirt.empty()) return std::nullopt;
    wirt = "[" + wirt + "]";
    std::string_view danach = autoritaet.substr(zu + 1);
    if (!danach.empty()) {
      if (danach.front() != ':') return std::nullopt;
      portteil = danach.substr(1);
    }
  } else {
    auto dp = autoritaet.find(':');
    std::string_view name = autoritaet.substr(0, dp);
    if (dp != std::string_view::npos) portteil = autoritaet.substr(dp + 1);
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || c == '-' || c == '.' || c == '_')) return std::nullopt;
      wirt.push_back(static_cast<char>(std::tolower(u)));
    }
    if (wirt.empty()) return std::nullopt;
  }
  std::string port;
  if (!portteil.empty()) {
    unsigned wert = 0;
    auto [p, ec] = std::from_chars(portteil.data(), portteil.data() + portteil.size(), wert);
    if (ec != std::errc{} || p != portteil.data() + portteil.size() || wert > 65535) return std::nullopt;
    if (wert != standardport) port = ":" + std::to_string(wert);
  }

  size_t ende_pfad = hinten.find_first_of("?#");
  std::string pfad(hinten.substr(0, ende_pfad));
  std::string_view anhang = ende_pfad == std::string_view::npos ? std::string_view{} : hinten.substr(ende_pfad);
  if (pfad.empty() || pfad.back() != '/') pfad.push_back('/');
  return schema + "://" + wirt + port + pfad + std::string(anhang);
}

}  // namespace kivra_net
