/*
 * Turns raw measurements of a meeting into delay figures, reports and status text. Pongs yield a
 * clock offset, which converts a host timestamp into a delay; a batch of such delays is condensed
 * into the report and a statistics line. On the host, the latest report and its age become a
 * guest's rating. The functions keep no state of their own and take no locks, so callers guard
 * what they pass in.
 */
#include <kivra/statistik.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kivra {

// Assumes the host stamped its clock halfway through the round trip. With echo 1000, now 5000 and
// zeit 903000, the round trip is 4000 and the offset 903000 - 3000 = 900000.
void nimm_pong(std::optional<Zeitabgleich>& abgleich, uint64_t jetzt_us, const kivra_core::Pong& pong) {
  // An echo ahead of now would wrap the unsigned subtraction below.
  if (jetzt_us < pong.echo) return;
  const uint64_t rundlauf = jetzt_us - pong.echo;
  // The shortest round trip wins, since it bounds the midpoint's error most tightly; a tie keeps
  // the earlier offset.
  if (abgleich && rundlauf >= abgleich->rundlauf) return;
  // echo + rundlauf / 2 never exceeds jetzt; zeit is anything the host sent.
  const __int128 versatz = static_cast<__int128>(pong.zeit) - static_cast<__int128>(pong.echo + rundlauf / 2);
  const __int128 unten = std::numeric_limits<int64_t>::min();
  const __int128 oben = std::numeric_limits<int64_t>::max();
  abgleich = Zeitabgleich{rundlauf, static_cast<int64_t>(std::clamp(versatz, unten, oben))};
}

// Now 10000, offset 900000 and zeit 850000 give 60000 us, so 60 ms. A timestamp ahead of the
// estimated host clock counts as 0.
uint32_t verzoegerung_ms(uint64_t jetzt_us, const Zeitabgleich& abgleich, uint64_t zeit_us) {
  const __int128 d = static_cast<__int128>(jetzt_us) + abgleich.versatz - static_cast<__int128>(zeit_us);
  if (d <= 0) return 0;
  const __int128 ms = d / 1000;
  return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(ms);
}

std::optional<std::pair<uint32_t, uint32_t>> verzoegerungswerte(std::vector<uint32_t>& werte) {
  std::vector<uint32_t> w;
  // Empties the caller's vector, so the next batch starts fresh.
  w.swap(werte);
  if (w.empty()) return std::nullopt;
  std::sort(w.begin(), w.end());
  // Upper median: of 10, 20, 30, 40 it picks 30.
  return std::pair{w[w.size() / 2], w.back()};
}

Berichtsergebnis bilde_bericht(Berichtsdaten d, std::string_view weg) {
  Berichtsergebnis e;
  auto werte = verzoegerungswerte(d.verzoegerungen);
  // The 1 ms floor keeps a zero duration from dividing by zero.
  const double sekunden = std::max(static_cast<double>(d.dauer.count()) / 1e9, 0.001);
  e.fps = d.bilder / sekunden;
  if (werte) {
    e.bericht.verzoegerung = werte->first;
    e.bericht.verzoegerung_max = werte->second;
  }
  // Clamped before the cast, because converting an out-of-range double is undefined; 29.97 fps is
  // sent as 300.
  e.bericht.bildrate_zehntel = static_cast<uint16_t>(std::clamp(std::round(e.fps * 10), 0.0, 65535.0));
  e.bericht.verworfen = static_cast<uint16_t>(std::min<uint32_t>(d.verworfen, 65535));
  auto& s = e.statistik;
  s.weg = std::string(weg);
  s.ms = e.bericht.verzoegerung;
  s.ms_max = e.bericht.verzoegerung_max;
  s.fps = e.fps;
  s.mbit = static_cast<double>(d.bytes) * 8 / sekunden / 1e6;
  s.verworfen = d.verworfen;
  if (d.abgleich) s.ping_ms = d.abgleich->rundlauf / 1000.0;
  e.zeile = statistik_zeile(s);
  return e;
}

std::string statistik_zeile(const ereignis::Statistik& s) {
  const std::string verz = s.ms && s.ms_max ? fmt::format("{:>4} ms (max {})", *s.ms, *s.ms_max) : "   – ms";
  const std::string ping = s.ping_ms ? fmt::format("{:.1f} ms", *s.ping_ms) : "–";
  return fmt::format("{} · {:>5.1f} fps · {:>5.2f} Mbit/s · {} verworfen · Ping {} · {}\n", verz, s.fps, s.mbit,
                     s.verworfen, ping, s.weg);
}

std::string_view bewertung(std::chrono::steady_clock::duration alter, const std::optional<kivra_core::Bericht>& b) {
  // Whole seconds, so 5.9 s is not yet silent; silence outranks a good last report.
  if (std::chrono::duration_cast<std::chrono::seconds>(alter).count() >= 6) return "still";
  if (b && b->verzoegerung && *b->verzoegerung <= 300) return "a jour";
  return "hinkt";
}

Gaststand gaststand(std::string_view name, const std::optional<kivra_core::Bericht>& bericht,
                    std::chrono::steady_clock::duration alter, bool kamera, bool mikro, std::string_view weg) {
  Gaststand g;
  g.name = std::string(name);
  if (bericht) {
    g.ms = bericht->verzoegerung;
    g.ms_max = bericht->verzoegerung_max;
    g.fps = bericht->bildrate_zehntel / 10.0;
  }
  g.status = std::string(bewertung(alter, bericht));
  g.kamera = kamera;
  g.mikro = mikro;
  g.weg = std::string(weg);
  return g;
}

std::string gast_zeile(const Gaststand& g) {
  const std::string verz = g.ms && g.ms_max ? fmt::format("{} ms (max {})", *g.ms, *g.ms_max) : "– ms";
  return fmt::format("  {} · {} · {:.1f} fps · {} · Kamera {} · Mikro {} · {}", g.name, verz, g.fps, g.status,
                     g.kamera ? "an" : "aus", g.mikro ? "an" : "aus", g.weg);
}

std::string gast_zeile(std::string_view name, const std::optional<kivra_core::Bericht>& bericht,
                       std::chrono::steady_clock::duration alter, bool kamera, bool mikro, std::string_view weg) {
  return gast_zeile(gaststand(name, bericht, alter, kamera, mikro, weg));
}

// Leaves path, delay and status unset; bewerte_gaeste fills them in under the guests' lock.
std::vector<Teilnehmerzeile> teilnehmerzeilen(const kivra_core::Teilnehmerliste& liste, uint16_t eigene_id) {
  std::vector<Teilnehmerzeile> zeilen;
  for (const auto& n : liste.durchlaufe_teilnehmer()) {
    const auto* t = std::get_if<kivra_core::Teilnehmer>(&n);
    if (!t || t->id == eigene_id) continue;
    Teilnehmerzeile z;
    z.name = t->name;
    z.id = t->id;
    z.kamera = t->kamera;
    z.mikro = t->mikro;
    zeilen.push_back(std::move(z));
  }
  return zeilen;
}

}  // namespace kivra
