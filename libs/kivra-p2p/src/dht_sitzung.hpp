#pragma once
// The libtorrent session behind Dht, in std types only: libtorrent brings Boost.Asio, which cannot
// share a translation unit with standalone Asio. Not thread-safe: one thread makes every call.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>

namespace kivra_p2p::dht_intern {

using Schluessel = std::array<uint8_t, 32>;
// Signs the BEP 44 text with the item's key; called on libtorrent's network thread.
using Unterzeichner = std::function<std::array<uint8_t, 64>(std::string_view text)>;

struct Sitzungseinstellung {
  std::string schnittstelle;  // "127.0.0.1:0" or "[::1]:0"
  std::string router;         // comma list of host:port, may be empty
  bool eigener_schwarm = false;
};

struct PutMeldung {
  Schluessel schluessel{};
  std::string salt;
  int64_t seq = 0;
  int erfolge = 0;  // nodes that stored it
};

struct ItemMeldung {
  Schluessel schluessel{};
  std::string salt;
  int64_t seq = 0;
  std::optional<std::string> wert;  // bencoded; signature already checked by libtorrent
  bool endgueltig = false;          // every node of the lookup has answered or timed out
};

using Meldung = std::variant<PutMeldung, ItemMeldung>;

// "4:salt" + salt + "3:seqi<seq>e1:v" + value: the text BEP 44 signs (the salt part only with a salt).
std::string signaturtext(std::string_view salt, int64_t seq, std::string_view wert);

class Sitzung {
 public:
  // Returns once the UDP socket listens and the DHT runs.
  static kivra_laufzeit::Ergebnis<std::unique_ptr<Sitzung>> starte(const Sitzungseinstellung& e);
  ~Sitzung();

  uint16_t port() const { return port_; }
  // Called on libtorrent's thread when messages wait; must only wake the owner.
  void bei_meldung(std::function<void()> f);
  void fuege_knoten_hinzu(const std::string& ip, uint16_t port);
  // A mutable put: the value bencoded, seq at least `seq` and above what the DHT holds.
  void put(const Schluessel& k, std::string_view salt, std::string wert, int64_t seq, Unterzeichner unterzeichner);
  void get(const Schluessel& k, std::string_view salt);
  std::vector<Meldung> hole_meldungen();

  struct Lt;

 private:
  explicit Sitzung(std::unique_ptr<Lt> lt, uint16_t port);
  std::unique_ptr<Lt> lt_;
  uint16_t port_;
};

}  // namespace kivra_p2p::dht_intern
