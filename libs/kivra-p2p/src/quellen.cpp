#include "quellen.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kivra_p2p {

Quelle Quelle::von(const asio::ip::address& quelle) {
  asio::ip::address a = quelle;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  Quelle q;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    q.adresse.assign(b.begin(), b.end());
    q.netz.assign(b.begin(), b.begin() + 3);
  } else {
    auto b = a.to_v6().to_bytes();
    // The family byte keeps a /48 apart from an IPv4 address with the same leading bytes.
    q.adresse = std::string(1, '\x06') + std::string(b.begin(), b.begin() + 8);
    q.netz = std::string(1, '\x06') + std::string(b.begin(), b.begin() + 6);
  }
  return q;
}

std::string Quelle::text() const {
  auto byte = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)); };
  if (netz.size() == 3) return fmt::format("{}.{}.{}.0/24", byte(netz[0]), byte(netz[1]), byte(netz[2]));
  if (netz.size() == 7)
    return fmt::format("{:x}:{:x}:{:x}::/48", byte(netz[1]) << 8 | byte(netz[2]), byte(netz[3]) << 8 | byte(netz[4]),
                       byte(netz[5]) << 8 | byte(netz[6]));
  return "?";
}

bool Markentabelle::darf(const std::string& schluessel, uint64_t jetzt_us) {
  auto it = eimer_.find(schluessel);
  if (it == eimer_.end()) {
    // A sweep walks the whole table: at most once a second, or a flood of new keys pays for it.
    if (eimer_.size() >= max_ && jetzt_us - std::min(jetzt_us, letzte_raeumung_us_) >= 1'000'000) raeume_auf(jetzt_us);
    if (eimer_.size() >= max_) return ueberlauf_.nimm(regel_, Mikros(jetzt_us));
    it = eimer_.emplace(schluessel, Eimer::voll(regel_, Mikros(jetzt_us))).first;
  }
  return it->second.nimm(regel_, Mikros(jetzt_us));
}

void Markentabelle::raeume_auf(uint64_t jetzt_us) {
  letzte_raeumung_us_ = jetzt_us;
  kivra_laufzeit::vergiss_volle(eimer_, regel_, Mikros(jetzt_us));
}

}  // namespace kivra_p2p
