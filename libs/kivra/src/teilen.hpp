#pragma once
// The host session's shared state and the per-guest handling.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <kivra/sitzung.hpp>
#include <kivra_core/nachricht.hpp>
#include <kivra_core/teilnehmer.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_net/geraet.hpp>

#include "bildschirm.hpp"
#include "empfang.hpp"
#include "medien.hpp"
#include "ordnerspur.hpp"

namespace kivra {

// A guest that stops reading its control stream must not make the host queue messages for ever:
// at this many waiting messages it is disconnected.
inline constexpr size_t gast_schlange_grenze = 4096;

// One media source: a participant's screen or camera; ordered by id, then screen before camera.
struct Medienquelle {
  uint16_t quelle = 0;
  kivra_core::Spur spur = kivra_core::Spur::Bildschirm;
  auto operator<=>(const Medienquelle&) const = default;
};

// A guest's keyframe requests: at most one per source and track in each second, as the
// receiving side limits its own, so a guest flooding them cannot make the encoders emit nothing
// but keyframes for everybody.
class Bittenbremse {
 public:
  static constexpr auto abstand = std::chrono::seconds(1);
  bool darf(const Medienquelle& q, std::chrono::steady_clock::time_point jetzt = std::chrono::steady_clock::now());
  // The source ended (camera off, participant gone): when it comes back, its first request is a
  // new one and must not wait out the last one's second.
  void vergiss(const Medienquelle& q) { letzte_.erase(q); }

 private:
  std::map<Medienquelle, std::chrono::steady_clock::time_point> letzte_;
};

struct Gastzustand {
  std::string name;
  kivra_net::Verbindung verbindung;
  std::chrono::steady_clock::time_point letzter_bericht;
  kivra_laufzeit::BegrenztSender<kivra_core::Nachricht> an_gast;
  std::optional<kivra_core::Bericht> bericht;
  Bittenbremse bitten;  // this guest's keyframe requests
};

// Units kept per guest camera for lagging send loops; announcements kept for lagging followers.
inline constexpr size_t kamera_rundruf_groesse = 64;
inline constexpr size_t quellen_ansage_groesse = 16;

// Shared by the host session's tasks on the meeting's runtime (per guest a handler, a control
// writer and a source follower; the guest check, the folder track) and by the thread that hands
// in a key command (the window's). Five locks, each guarding the fields below it up to the next
// one; the fields above them are set before the state is shared. Only one pair nests, always in
// this order: teilnehmer_sperre, then gaeste_sperre (bediene_gast's welcome and entry into
// `gaeste`, pruefe_gaeste). Every other lock is taken alone, and none is held across a co_await
// or while posting to `ereignisse`.
struct Gastgeberzustand {
  std::string name;
  kivra_core::Bildformat bildformat;
  // The screen path; its encoder serves keyframe requests for {0, Bildschirm} and is the host
  // clock of Pong. Released last, with the state, which joins its threads.
  std::unique_ptr<Bildschirmweg> bildschirm;
  std::shared_ptr<Medien> medien;
  std::shared_ptr<kivra_win::Buehne> buehne;
  Ereignissenke ereignisse;
  kivra_laufzeit::Rundruf<Medienquelle> quellen_ansage{quellen_ansage_groesse};

  std::mutex teilnehmer_sperre;
  kivra_core::Teilnehmerliste teilnehmer;
  std::mutex gaeste_sperre;
  std::map<uint16_t, Gastzustand> gaeste;
  std::mutex quellen_sperre;
  std::map<Medienquelle, kivra_laufzeit::Rundruf<Einheitszeiger>> quellen;
  std::mutex ordnerspur_sperre;
  std::shared_ptr<Ordnerspur> ordnerspur;
  std::mutex ordner_sperre;
  std::set<uint16_t> ordnergaeste;
  std::map<uint16_t, kivra_core::Nachricht> angebote;
};

// Puts a copy into the queue of every admitted guest except `ausser`, in id order.
void sende_an_alle(Gastgeberzustand& z, const kivra_core::Nachricht& n, std::optional<uint16_t> ausser);
// Builds and posts the host's participant rows.
void bewerte_gaeste(Gastgeberzustand& z);
kivra_laufzeit::Aufgabe<void> pruefe_gaeste(std::shared_ptr<Gastgeberzustand> z);
kivra_laufzeit::Aufgabe<kivra_laufzeit::Ergebnis<void>> bediene_gast(kivra_net::Verbindung v,
                                                                     std::shared_ptr<Gastgeberzustand> z);
void verteile_angebot(Gastgeberzustand& z, uint16_t sender, const kivra_core::Ordnerangebot& angebot);

// A sending side of the source's unit broadcast; a new source is entered and announced once.
kivra_laufzeit::Rundruf<Einheitszeiger> melde_quelle_an(Gastgeberzustand& z, Medienquelle q);
// Per guest: one send loop for every source but the guest's own, each started once.
kivra_laufzeit::Aufgabe<void> folge_quellen(std::shared_ptr<Gastgeberzustand> z, kivra_net::Verbindung v,
                                            uint16_t gast_id);
// A keyframe request for one source goes to the encoder that makes it, here or on its guest.
void erbitte_schluesselbild(Gastgeberzustand& z, Medienquelle q);
// A request for q on behalf of a guest (its message, or its send loop's own), within the guest's
// limit. False when refused: the limit allows none now or the guest is gone.
bool nimm_schluesselbildbitte(Gastgeberzustand& z, uint16_t gast_id, Medienquelle q);
// Source q ended: every guest's next request for it goes through at once.
void vergiss_bitten(Gastgeberzustand& z, Medienquelle q);

namespace teilen {
void schalte_geraete(Gastgeberzustand& z, std::optional<bool> kamera, std::optional<bool> mikro);
}

}  // namespace kivra
