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

#include "medien.hpp"
#include "ordnerspur.hpp"

namespace kivra {

// A guest that stops reading its control stream must not make the host queue messages for ever:
// at this many waiting messages it is disconnected.
inline constexpr size_t gast_schlange_grenze = 4096;

struct Gastzustand {
  std::string name;
  kivra_net::Verbindung verbindung;
  std::chrono::steady_clock::time_point letzter_bericht;
  kivra_laufzeit::BegrenztSender<kivra_core::Nachricht> an_gast;
  std::optional<kivra_core::Bericht> bericht;
};

struct Gastgeberzustand {
  std::string name;
  kivra_core::Bildformat bildformat;
  std::shared_ptr<Medien> medien;
  std::shared_ptr<kivra_win::Buehne> buehne;
  Ereignissenke ereignisse;
  // The screen encoder's running time (µs since its first picture), the host clock of Pong; none
  // until something was encoded.
  std::function<std::optional<uint64_t>()> laufzeit_us;

  std::mutex teilnehmer_sperre;
  kivra_core::Teilnehmerliste teilnehmer;
  std::mutex gaeste_sperre;
  std::map<uint16_t, Gastzustand> gaeste;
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

namespace teilen {
void schalte_geraete(Gastgeberzustand& z, std::optional<bool> kamera, std::optional<bool> mikro);
}

}  // namespace kivra
