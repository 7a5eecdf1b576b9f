#pragma once
// The relay server's core without I/O: fed bytes and time, it queues output per client and asks
// the I/O side to wake writers or to close connections. Used from one thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <kivra_p2p/identitaet.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_protokoll.hpp>

namespace kivra_p2p {

struct IdHash {
  size_t operator()(const KnotenId& id) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  }
};

class RelayKern {
 public:
  using Nummer = uint64_t;
  // wecke: output became available for a client; trenne: the core dropped that client, close it.
  RelayKern(RelayGrenzen grenzen, std::function<void(Nummer)> wecke,
            std::function<void(Nummer, std::string_view grund)> trenne);

  // A newly admitted connection (before its upgrade answer); queues its challenge. None when the
  // relay is full.
  std::optional<Nummer> verbinde(uint64_t jetzt_us);
  void empfange(Nummer n, std::span<const uint8_t> bytes, uint64_t jetzt_us);
  // Takes the queued output (up to about max_bytes, always at least one whole frame).
  std::vector<uint8_t> hole_ausgabe(Nummer n, uint64_t jetzt_us, size_t max_bytes = 256 * 1024);
  // The I/O side lost the connection. Unknown numbers are ignored.
  void getrennt(Nummer n);
  // What the client's socket still holds: bytes the kernel has not handed over yet and how many
  // the peer has acknowledged in all. Bytes that wait there without moving count for the stall
  // rule like bytes in the relay's own queue.
  void socket_stand(Nummer n, size_t im_kernel_bytes, uint64_t bestaetigt_bytes, uint64_t jetzt_us);
  // Login, idle and stall deadlines; the relay's keep-alives.
  void pruefe_zeiten(uint64_t jetzt_us);

  size_t anzahl_klienten() const { return klienten_.size(); }
  size_t anzahl_angemeldet() const { return nach_id_.size(); }
  size_t gepufferte_bytes() const;
  uint64_t verworfene_pakete() const { return verworfen_; }
  // Since the start: failed logins, and clients cut for their own faults (a bad frame, too slow
  // a login, not reading, silence). Counted, not logged one by one: strangers must not fill the log.
  struct Zaehler {
    uint64_t abgelehnt = 0, getrennt = 0;
  };
  const Zaehler& zaehler() const { return zaehler_; }
  bool ist_angemeldet(Nummer n) const;
  // When the client last sent or was sent a packet (its login counts as one); none for unknown
  // numbers and 0 before the login. Keep-alives do not count: this tells idle clients apart.
  std::optional<uint64_t> letzte_daten_us(Nummer n) const;
  // Drops a client to make room for another; trenne is called as for any other drop.
  void verdraenge(Nummer n) { wirf_raus(n, "verdrängt"); }

 private:
  struct Klient {
    Nummer nummer = 0;
    bool angemeldet = false;
    KnotenId id{};
    std::array<uint8_t, relay_protokoll::challenge_bytes> challenge{};
    relay_protokoll::RahmenLeser leser{relay_protokoll::anmeldung_bytes};
    std::deque<std::vector<uint8_t>> ausgang;
    size_t ausgang_bytes = 0;
    uint64_t seit_us = 0, letzter_empfang_us = 0, letzter_versand_us = 0, wartet_seit_us = 0, letzte_daten_us = 0;
    double marken = 0;  // token bucket, bytes
    uint64_t marken_zeit_us = 0;
    size_t im_kernel_bytes = 0;  // sent to the socket, not yet acknowledged by the peer
    uint64_t bestaetigt_bytes = 0, kernel_bewegt_us = 0;
    std::unordered_set<KnotenId, IdHash> absender;  // who sent to it: told when it leaves
  };

  void bearbeite(Klient& k, relay_protokoll::Rahmen&& r, uint64_t jetzt_us);
  void melde_an(Klient& k, std::span<const uint8_t> nutzlast, uint64_t jetzt_us);
  void leite_weiter(Klient& k, std::span<const uint8_t> nutzlast, uint64_t jetzt_us);
  bool stelle_ein(Klient& k, std::vector<uint8_t> rahmen, uint64_t jetzt_us);
  void wirf_raus(Nummer n, std::string_view grund);
  void entferne(Nummer n, bool weg_melden);

  RelayGrenzen g_;
  std::function<void(Nummer)> wecke_;
  std::function<void(Nummer, std::string_view)> trenne_;
  std::unordered_map<Nummer, std::unique_ptr<Klient>> klienten_;
  std::unordered_map<KnotenId, Nummer, IdHash> nach_id_;
  Nummer naechste_ = 1;
  uint64_t verworfen_ = 0;
  Zaehler zaehler_;
  uint64_t jetzt_us_ = 0;
};

}  // namespace kivra_p2p
