#pragma once
// The host session's shared state and the per-guest handling.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>

#include <kivra/sitzung.hpp>
#include <kivra_core/nachricht.hpp>
#include <kivra_core/teilnehmer.hpp>
#include <kivra_laufzeit/eimer.hpp>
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

// The keyframes that all guests' requests cause for one source together: at most one per
// `abstand`, beside the encoder's periodic ones. A request within it is put off to the moment the
// next one is allowed, so whoever asked still gets a keyframe within `abstand`, and every
// request until then is served by that same keyframe.
class Schluesselbildtakt {
 public:
  using Zeit = std::chrono::steady_clock::time_point;
  static constexpr auto abstand = std::chrono::seconds(1);
  // When the keyframe for q is to be asked for: `jetzt`, or a later time at which the caller asks;
  // none when one is already planned for a later time, which serves this request too.
  std::optional<Zeit> plane(const Medienquelle& q, Zeit jetzt);
  // The source ended: when it comes back, its first keyframe goes at once.
  void vergiss(const Medienquelle& q) { letzte_.erase(q); }

 private:
  std::map<Medienquelle, Zeit> letzte_;  // the last asked or planned keyframe's time
};

// A guest's sound datagrams passed on to the others: a microphone sends one per 20 ms; twice that
// with a store of one second lets a guest catch up after a stall, and beyond it the host drops them
// (and plays them neither), so no guest spends the host's uplink N − 1 times over.
inline constexpr kivra_laufzeit::Markenregel ton_regel{100.0, 50.0};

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
  asio::any_io_executor ex;  // the meeting's runtime; keyframes put off are asked for there
  // A connection must introduce itself within this time, its control stream included.
  std::chrono::milliseconds vorstellungsfrist{std::chrono::seconds(30)};
  kivra_core::Bildformat bildformat;
  // The screen path; its encoder serves keyframe requests for {0, Bildschirm} and is the host
  // clock of Pong. Released last, with the state, which joins its threads.
  std::unique_ptr<Bildschirmweg> bildschirm;
  std::shared_ptr<Medien> medien;
  // What the guests' cameras are asked for (Kamerarate); the screen's rate rule sets it.
  std::atomic<uint32_t> kamerarate{kamera_bitrate};
  std::shared_ptr<kivra_win::Buehne> buehne;
  Ereignissenke ereignisse;
  kivra_laufzeit::Rundruf<Medienquelle> quellen_ansage{quellen_ansage_groesse};

  std::mutex teilnehmer_sperre;
  kivra_core::Teilnehmerliste teilnehmer;
  std::mutex gaeste_sperre;
  std::map<uint16_t, Gastzustand> gaeste;
  Schluesselbildtakt schluesselbilder;  // all guests' requests together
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
// limit and all guests' together (Schluesselbildtakt): asked for now or put off within that
// bound. False when refused: the guest's limit allows none now or the guest is gone.
bool nimm_schluesselbildbitte(const std::shared_ptr<Gastgeberzustand>& z, uint16_t gast_id, Medienquelle q);
// Source q ended: every guest's next request for it goes through at once.
void vergiss_bitten(Gastgeberzustand& z, Medienquelle q);

namespace teilen {
void schalte_geraete(Gastgeberzustand& z, std::optional<bool> kamera, std::optional<bool> mikro);
}

}  // namespace kivra
