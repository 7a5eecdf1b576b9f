#pragma once
// What the endpoint's source files share beyond endpunkt_kern.hpp: endpunkt.cpp (the public
// methods), endpunkt_kern.cpp (work under m), endpunkt_io.cpp (the I/O thread),
// endpunkt_relays.cpp and endpunkt_adressen.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/relay.hpp>

#include "endpunkt_kern.hpp"

namespace kivra_p2p::endpunkt_intern {

namespace pk = kivra_laufzeit::protokoll;
using kivra_laufzeit::Fehler;
using kivra_laufzeit::fehler;

inline constexpr uint64_t haushalt_ns = 100'000'000ULL;
inline constexpr const char* ziel_log = "kivra_p2p";
// How many relays of other peers one connection tries.
inline constexpr size_t max_relays_pro_verbindung = 16;

// The normal form of a relay URL, or the text as given when it is none (a test transport's name).
std::string normale_url(const std::string& url);

inline uint64_t jetzt_us_aus(uint64_t ns) { return ns / 1000; }

class RelayKlientTransport final : public Relaytransport {
 public:
  explicit RelayKlientTransport(std::shared_ptr<RelayKlient> k) : k_(std::move(k)) {}
  ~RelayKlientTransport() override { k_->schliesse(); }
  void sende(const KnotenId& an, std::span<const uint8_t> paket) override { k_->sende(an, paket); }
  bool verbunden() const override { return k_->verbunden(); }
  std::string url() const override { return k_->url(); }
  void schliesse() override { k_->schliesse(); }
  std::optional<asio::ip::udp::endpoint> echo_adresse() const override { return k_->echo_adresse(); }
  uint32_t fehlversuche() const override { return k_->fehlversuche(); }

 private:
  std::shared_ptr<RelayKlient> k_;
};

}  // namespace kivra_p2p::endpunkt_intern
