#pragma once
// What a guest measures of the host's pictures and reports, the rating the host derives from it,
// and the rows and console lines both sides build from their participant tables.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kivra/sitzung.hpp>
#include <kivra_core/nachricht.hpp>
#include <kivra_core/teilnehmer.hpp>

namespace kivra {

// The guest's best alignment with the host's clock: the smallest Ping round trip so far and the
// host-minus-guest offset measured with it.
struct Zeitabgleich {
  uint64_t rundlauf = 0;  // µs
  int64_t versatz = 0;    // µs
  bool operator==(const Zeitabgleich&) const = default;
};

// One Pong at guest time jetzt_us: kept when it is the first usable one or its round trip is
// strictly smaller. A Pong from the future (jetzt < echo) changes nothing. The host's values come
// from the wire, so the offset is computed wide and clamped instead of overflowing.
void nimm_pong(std::optional<Zeitabgleich>& abgleich, uint64_t jetzt_us, const kivra_core::Pong& pong);

// A screen picture's display delay in ms: max(0, jetzt + versatz − zeit) / 1000, at most u32.
uint32_t verzoegerung_ms(uint64_t jetzt_us, const Zeitabgleich& abgleich, uint64_t zeit_us);

// Takes the samples out (the list stays empty); none for no samples, else (upper median, maximum).
std::optional<std::pair<uint32_t, uint32_t>> verzoegerungswerte(std::vector<uint32_t>& werte);

// The counters of one report period, taken out of the shared records.
struct Berichtsdaten {
  uint32_t bilder = 0;
  std::vector<uint32_t> verzoegerungen;
  uint64_t bytes = 0;
  uint32_t verworfen = 0;
  std::optional<Zeitabgleich> abgleich;
  std::chrono::nanoseconds dauer{0};
};
struct Berichtsergebnis {
  std::string zeile;  // the console line, with "\n"
  double fps = 0;
  kivra_core::Bericht bericht;
  ereignis::Statistik statistik;  // what the line says
};
// The console line (weg: the path text) and the values of the Bericht message.
Berichtsergebnis bilde_bericht(Berichtsdaten daten, std::string_view weg);

// The guest's console line for one report period, with "\n".
std::string statistik_zeile(const ereignis::Statistik& s);

// "still" (6 s or more since the last report), "a jour" (reported delay ≤ 300 ms), else "hinkt".
std::string_view bewertung(std::chrono::steady_clock::duration alter, const std::optional<kivra_core::Bericht>& b);

// How the host sees one guest, and its console line (without "\n").
Gaststand gaststand(std::string_view name, const std::optional<kivra_core::Bericht>& bericht,
                    std::chrono::steady_clock::duration alter, bool kamera, bool mikro, std::string_view weg);
std::string gast_zeile(const Gaststand& g);
std::string gast_zeile(std::string_view name, const std::optional<kivra_core::Bericht>& bericht,
                       std::chrono::steady_clock::duration alter, bool kamera, bool mikro, std::string_view weg);

// One row per entry except eigene_id, ascending id, without the host-only fields.
std::vector<Teilnehmerzeile> teilnehmerzeilen(const kivra_core::Teilnehmerliste& liste, uint16_t eigene_id);

}  // namespace kivra
