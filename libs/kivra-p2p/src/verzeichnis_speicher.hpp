#pragma once
// The relay's store of directory records: checked on PUT, expired by their time, bounded in count.

#include <cstdint>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include <kivra_laufzeit/eimer.hpp>
#include <kivra_p2p/identitaet.hpp>

#include "quellen.hpp"
#include "relay_kern.hpp"

namespace kivra_p2p {

// Every record counts for the source that wrote it last. A source at its limit replaces its own
// oldest record; a full store makes room from the network that holds the most records, as long as
// that holds more than the writer's network.
class VerzeichnisSpeicher {
 public:
  explicit VerzeichnisSpeicher(size_t max_eintraege, size_t max_pro_adresse = SIZE_MAX, size_t max_pro_netz = SIZE_MAX)
      : max_(max_eintraege), max_pro_adresse_(max_pro_adresse), max_pro_netz_(max_pro_netz) {}

  struct Antwort {
    int status;  // HTTP status: 204 stored, 400 malformed/forged/stale, 409 older than stored, 413, 503 full
    std::string grund;
  };
  Antwort lege_ab(const KnotenId& id, std::span<const uint8_t> eintrag, uint64_t jetzt_ms, const Quelle& von = {});
  std::optional<std::vector<uint8_t>> hole(const KnotenId& id, uint64_t jetzt_ms);
  void raeume_auf(uint64_t jetzt_ms);
  size_t anzahl() const { return eintraege_.size(); }
  size_t verdraengt() const { return verdraengt_; }

 private:
  struct Gespeichert {
    uint64_t zeit_ms;
    std::vector<uint8_t> bytes;
    Quelle quelle;
  };
  using Buch = Quellbuch<KnotenId, IdHash>;
  bool mache_platz(const Quelle& von, uint64_t jetzt_ms);
  void verdraenge_aeltesten(const Buch::Menge& aus);
  void entferne(const KnotenId& id);
  size_t max_, max_pro_adresse_, max_pro_netz_;
  std::unordered_map<KnotenId, Gespeichert, IdHash> eintraege_;
  Buch buch_;
  uint64_t letzte_raeumung_ms_ = 0;
  size_t verdraengt_ = 0;
};

// A token bucket per source for directory writes, so one client cannot fill the directory: at
// `rate_pro_s` a source keeps at most about rate × record lifetime records alive. IPv6 sources
// count per /64, the block one subscriber usually gets. Bounded in the sources it tracks; when
// that many are busy at once, new sources wait until some are idle again.
class Schreibdrossel {
 public:
  Schreibdrossel(double rate_pro_s, double stoss, size_t max_quellen) : regel_{rate_pro_s, stoss}, max_(max_quellen) {}
  // Takes one token for `quelle`; false when it has none left.
  bool darf(const asio::ip::address& quelle, uint64_t jetzt_us);
  // Forgets sources whose bucket has filled up again (they would start full anyway).
  void raeume_auf(uint64_t jetzt_us);
  size_t anzahl_quellen() const { return eimer_.size(); }

 private:
  using Mikros = kivra_laufzeit::Mikros;
  using Eimer = kivra_laufzeit::Markeneimer<Mikros>;
  kivra_laufzeit::Markenregel regel_;
  size_t max_;
  std::unordered_map<std::string, Eimer> eimer_;
};

}  // namespace kivra_p2p
