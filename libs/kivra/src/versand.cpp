#include "versand.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/strom.hpp>

#include "aufgaben.hpp"

namespace kivra {

namespace {

using kivra_core::Einheit;
using kivra_core::Spur;
using kivra_laufzeit::Aufgabe;
using Schreibschlange = kivra_laufzeit::BegrenztSender<Einheitszeiger>;
using Schreibempfang = kivra_laufzeit::SchlangeEmpfaenger<Einheitszeiger>;
using Verbindungsende = kivra_p2p::Verbindungsende;
namespace protokoll = kivra_laufzeit::protokoll;

constexpr std::string_view versand_ziel = "kivra::versand";
// Waiting longer only delays the pictures behind it; the loop asks for a keyframe instead.
constexpr std::chrono::milliseconds oeffnen_frist{1000};

}  // namespace

// The stream is shared with the send loop only so that the loop can lower its priority once a
// newer stream of the track has started.
Aufgabe<void> schreibe_medienstrom(std::shared_ptr<kivra_p2p::Sendestrom> strom, uint64_t folge, uint16_t quelle,
                                   Spur spur, Schreibempfang schlange) {
  const kivra_core::Medienrahmen kopf = kivra_core::Kopf{folge, quelle, spur};
  bool ok = static_cast<bool>(co_await kivra_net::schreibe_medienrahmen(*strom, kopf));
  while (ok) {
    auto einheit = co_await schlange.empfange();
    if (!einheit) {
      (void)strom->beende();
      co_return;
    }
    if (!*einheit) continue;
    // Encoded straight from the shared unit: its NAL units are copied once, into the frame.
    auto bytes = kivra_core::kodiere_einheit(**einheit);
    if (!bytes) break;
    auto geschrieben = co_await strom->schreibe_alles(*bytes);
    ok = static_cast<bool>(geschrieben);
  }
  schlange.schliesse();
  // Drop what is still queued.
  while (schlange.nimm().hat_wert()) {
  }
}

namespace {

using Versandwahl = std::variant<kivra_laufzeit::RundrufErgebnis<Einheitszeiger>, Verbindungsende>;

Aufgabe<Versandwahl> waehle_versand(kivra_laufzeit::RundrufEmpfaenger<Einheitszeiger>& abonnement,
                                    kivra_laufzeit::Vorhaben<Verbindungsende>& ende) {
  auto r = co_await kivra_laufzeit::waehle(abonnement, ende);
  if (r.index() == 0) co_return Versandwahl(std::in_place_index<0>, std::move(std::get<0>(r)));
  co_return Versandwahl(std::in_place_index<1>, std::move(std::get<1>(r)));
}

}  // namespace

int32_t stromprioritaet(Spur spur, bool neueste) {
  const int32_t stufe = spur == Spur::Bildschirm ? -1 : -3;
  return neueste ? stufe : stufe - 1;
}

Aufgabe<void> sende_medien(kivra_net::Verbindung verbindung,
                           kivra_laufzeit::RundrufEmpfaenger<Einheitszeiger> abonnement, uint16_t quelle, Spur spur,
                           Schluesselbildquelle schluesselbild) {
  auto ex = co_await asio::this_coro::executor;
  // A keyframe is wanted but its request was refused: it is asked for again at every unit, so the
  // loop waits out the limit, not the next keyframe anybody else asks for.
  bool offen = false;
  auto bitte = [&schluesselbild, &offen] { offen = schluesselbild && !schluesselbild(); };
  // So that the peer can start decoding soon.
  bitte();
  kivra_laufzeit::Vorhaben<Verbindungsende> ende(ex, verbindung->geschlossen());
  uint64_t folge = 0;
  bool gewarnt = false;
  std::optional<Schreibschlange> schlange;
  std::shared_ptr<kivra_p2p::Sendestrom> neuester;
  for (;;) {
    auto w = co_await waehle_versand(abonnement, ende);
    if (w.index() == 1) break;
    auto& r = std::get<0>(w);
    if (std::holds_alternative<kivra_laufzeit::Geschlossen>(r)) break;
    if (std::holds_alternative<kivra_laufzeit::Verpasst>(r)) {
      // Units are missing from the current stream: it cannot be decoded on, so finish it.
      schlange.reset();
      bitte();
      continue;
    }
    Einheitszeiger einheit = std::get<0>(std::move(r));
    if (!einheit) continue;
    if (einheit->keyframe) {
      offen = false;
      auto strom = co_await verbindung->oeffne_uni(oeffnen_frist);
      if (!strom) {
        if (verbindung->ende()) break;
        // No stream credit from the peer in time: given up like a full queue, the next keyframe tries again.
        if (!gewarnt) {
          protokoll::warn(versand_ziel, fmt::format("Medienstrom nicht geöffnet: {}", strom.error().voll()),
                          {{"quelle", quelle}, {"spur", spur}});
          gewarnt = true;
        }
        schlange.reset();
        bitte();
        continue;
      }
      if (neuester) neuester->setze_prioritaet(stromprioritaet(spur, false));
      neuester = std::make_shared<kivra_p2p::Sendestrom>(std::move(*strom));
      neuester->setze_prioritaet(stromprioritaet(spur, true));
      auto [tx, rx] = kivra_laufzeit::begrenzte_schlange<Einheitszeiger>(schreibschlange_groesse);
      starte_los(ex, schreibe_medienstrom(neuester, folge, quelle, spur, std::move(rx)));
      // The previous writer writes what it still holds and then finishes its stream.
      schlange = std::move(tx);
      ++folge;
    } else if (!schlange) {
      if (offen) bitte();
      continue;
    }
    // Never wait for the network: what does not fit is dropped and a keyframe starts over.
    if (schlange->versuche_sende(std::move(einheit)) != kivra_laufzeit::Senden::Ok) {
      schlange.reset();
      bitte();
    }
  }
  schlange.reset();
  // The wait borrows the connection: over before the handle goes.
  ende.abbrechen();
  co_await ende.ende();
}

}  // namespace kivra
