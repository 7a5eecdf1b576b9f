#pragma once
// The relay's store of directory records: checked on PUT, expired by their time, bounded in count.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <kivra_p2p/identitaet.hpp>

#include "relay_kern.hpp"

namespace kivra_p2p {

class VerzeichnisSpeicher {
 public:
  explicit VerzeichnisSpeicher(size_t max_eintraege) : max_(max_eintraege) {}

  struct Antwort {
    int status;  // HTTP status: 204 stored, 400 malformed/forged/stale, 409 older than stored, 413, 503 full
    std::string grund;
  };
  Antwort lege_ab(const KnotenId& id, std::span<const uint8_t> eintrag, uint64_t jetzt_ms);
  std::optional<std::vector<uint8_t>> hole(const KnotenId& id, uint64_t jetzt_ms);
  void raeume_auf(uint64_t jetzt_ms);
  size_t anzahl() const { return eintraege_.size(); }

 private:
  struct Gespeichert {
    uint64_t zeit_ms;
    std::vector<uint8_t> bytes;
  };
  size_t max_;
  std::unordered_map<KnotenId, Gespeichert, IdHash> eintraege_;
};

}  // namespace kivra_p2p
