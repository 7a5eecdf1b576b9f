#pragma once
// One connection's real paths beneath its stable virtual address: direct UDP candidates and the
// relay. Pure: fed events and time, it says where the next packet goes and which probes are due.
//
// Where packets go: the confirmed direct path with the best round trip; else the relay (once the
// peer's id is known); else every unconfirmed candidate that could be the peer (during a handshake
// without relay, e.g. the address an Initial came from), at most a few.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include <kivra_p2p/endpunkt.hpp>

namespace kivra_p2p {

struct Pfadziel {
  bool relay = false;
  std::vector<asio::ip::udp::endpoint> direkt;  // empty with relay == false: nowhere to send
};

struct Faelliger_ping {
  asio::ip::udp::endpoint an;
  std::array<uint8_t, 8> transaktion;
};

class Pfadliste {
 public:
  static constexpr size_t max_kandidaten = 8;
  static constexpr uint64_t ping_abstand_us = 1'000'000;  // unconfirmed candidates
  static constexpr unsigned max_pings_unbestaetigt = 6;
  // A confirmed path is re-checked this often; without a pong for bestaetigung_gilt_us (about
  // three lost checks) the connection falls back to the relay, well before QUIC gives up on it.
  static constexpr uint64_t halte_abstand_us = 2'000'000;
  static constexpr uint64_t bestaetigung_gilt_us = 6'500'000;
  // A path that worked once and then fell silent is tried again this often (a network that
  // came back, a NAT that forgot its mapping), a few pings each time.
  static constexpr uint64_t wiederversuch_us = 30'000'000;

  // A candidate from a hint, a call-me-maybe or a ping; unknown ones are added (bounded).
  void kandidat(const asio::ip::udp::endpoint& a);
  // An authenticated QUIC packet came from there.
  void gehoert(const asio::ip::udp::endpoint& a, uint64_t jetzt_us);
  void setze_relay(std::optional<std::string> url) { relay_url_ = std::move(url); }
  void relay_nutzbar(bool ja) { relay_nutzbar_ = ja; }
  // A pong: true when it answered a ping of ours to exactly that address.
  bool pong(const asio::ip::udp::endpoint& von, const std::array<uint8_t, 8>& tx, uint64_t jetzt_us);
  // Pings to send now (each gets a fresh transaction id from `zufall`).
  std::vector<Faelliger_ping> faellige_pings(uint64_t jetzt_us, std::array<uint8_t, 8> (*zufall)());

  Pfadziel ziel(uint64_t jetzt_us) const;
  void ziel(uint64_t jetzt_us, Pfadziel& aus) const;  // into `aus`, reusing its storage
  bool direkt_bestaetigt(uint64_t jetzt_us) const { return bester(jetzt_us) != nullptr; }
  Pfadstand stand(uint64_t jetzt_us) const;
  std::vector<asio::ip::udp::endpoint> kandidaten() const;

 private:
  struct Eintrag {
    uint64_t id = 0;
    asio::ip::udp::endpoint adresse;
    bool gehoert = false;
    uint64_t bestaetigt_us = 0;  // time of the last pong, 0 = never
    uint64_t rtt_us = 0;
    uint64_t letzter_ping_us = 0;
    unsigned pings = 0;
    std::optional<std::array<uint8_t, 8>> offen;
  };
  bool bestaetigt(const Eintrag& e, uint64_t jetzt_us) const {
    return e.bestaetigt_us != 0 && jetzt_us - e.bestaetigt_us < bestaetigung_gilt_us;
  }
  Eintrag* finde(const asio::ip::udp::endpoint& a);
  const Eintrag* bester(uint64_t jetzt_us) const;

  std::vector<Eintrag> e_;
  uint64_t naechste_id_ = 1;
  std::optional<std::string> relay_url_;
  bool relay_nutzbar_ = false;
  static constexpr uint64_t relay_id = 0;
};

// Unifies v4-mapped IPv6 addresses with IPv4, so one peer address has one form.
asio::ip::udp::endpoint normiert(const asio::ip::udp::endpoint& e);

}  // namespace kivra_p2p
