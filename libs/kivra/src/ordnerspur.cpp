/*
 * Runs one coroutine per track that reacts to folder choices and builds the folder service lazily,
 * on the first non-empty one. Until then, members' offers are parked in `vorgemerkt`; the start
 * replays them into the service under `sperre`, and later ones go straight to it. The task and the
 * callbacks hold the track only weakly, so whoever keeps the returned pointer decides how long it
 * lives.
 */
#include "ordnerspur.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

#include <kivra_blobs/uebertragung.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/verbindung.hpp>
#include <kivra_ordner/runde.hpp>
#include <kivra_ordner/zugang.hpp>

namespace kivra {

namespace log = kivra_laufzeit::protokoll;
using kivra_laufzeit::Aufgabe;
using kivra_ordner::OrdnerDienst;
using kivra_ordner::Ordnerstand;
using kivra_ordner::Ordnerwahl;

namespace {

constexpr std::string_view ziel_log = "kivra::ordnerspur";

// The executor the track task passes in is already a strand, and a strand built on it would still
// run its work through that one. The runtime's own executor is therefore preferred, with `ex` as
// the fallback.
asio::any_io_executor neuer_strang(const asio::any_io_executor& ex) {
  asio::any_io_executor basis = ex;
  if (auto lz = kivra_laufzeit::Laufzeit::aktuelle()) basis = lz->executor();
  return asio::make_strand(basis);
}

kivra_laufzeit::Ergebnis<std::shared_ptr<OrdnerDienst>> starte_dienst(const std::shared_ptr<Ordnerspur>& spur,
                                                                      const asio::any_io_executor& ex) {
  const kivra_net::GeraeteId eigenes_geraet = spur->geraet.id();
  std::weak_ptr<Ordnerspur> fuer_stand = spur, fuer_angebot = spur;
  auto reiche_stand_weiter = [fuer_stand](const Ordnerstand& s) {
    auto t = fuer_stand.lock();
    if (!t) return;
    poste(t->ereignisse, ereignis::Ordner{s});
  };
  auto melde_angebot = [fuer_angebot, eigenes_geraet](const std::optional<kivra_ordner::Inhaltshash>& hash) {
    auto t = fuer_angebot.lock();
    if (!t || !t->sende) return;
    // Read anew for each offer, because the id is shared and atomic; 0 goes out when no id was
    // given.
    uint16_t id = t->eigene_id ? t->eigene_id->load() : 0;
    t->sende(kivra_core::Ordnerangebot{id, eigenes_geraet, hash});
  };
  auto d = kivra_ordner::baue_dienst(spur->geraet, kivra_ordner::datenordner_pfad(), std::move(reiche_stand_weiter),
                                     std::move(melde_angebot));
  if (!d) return d;

  asio::co_spawn(neuer_strang(ex), kivra_ordner::synchronisiere(*d), asio::detached);
  // The handler registered on the device must not keep the service alive; a connection that comes
  // after its end is closed at once.
  std::weak_ptr<OrdnerDienst> schwach = *d;
  auto blobbehandler = [schwach](kivra_net::Verbindung v) {
    auto s = schwach.lock();
    if (!s) {
      v->schliesse(0, "");
      return;
    }
    kivra_ordner::pruefe_zugang(std::move(s), std::move(v));
  };
  kivra_net::registriere_protokoll(spur->geraet, std::string(kivra_blobs::blob_alpn), std::move(blobbehandler));
  // a guest has no accept loop of its own: members' fetches would find nobody
  if (spur->rolle == Rolle::Gast) kivra_net::starte_annahme(ex, spur->geraet);
  return d;
}

Aufgabe<void> verfolge_ordnerwahl(std::weak_ptr<Ordnerspur> schwach, kivra_laufzeit::WacheEmpfaenger<Ordnerwahl> wahl) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Ordnerwahl w = wahl.nimm_aktuell();
    {
      // The strong reference ends with this block, before the wait below. Held across the wait, it
      // would keep the track alive for as long as no new choice came.
      auto spur = schwach.lock();
      if (!spur) co_return;
      auto dienst = spur->hole_dienst();
      // An empty choice starts nothing, but a running service does receive it. After a failed
      // start `dienst` stays null, so the next non-empty choice tries again.
      if (!dienst && w) {
        auto d = starte_dienst(spur, ex);
        if (!d) {
          log::warn(ziel_log, fmt::format("Ordner-Sync: {:#}", d.error()));
          poste(spur->ereignisse,
                ereignis::Ordner{Ordnerstand{std::nullopt, "Ordner-Sync startet nicht.", 0, 0, 0, 0}});
        } else {
          dienst = *d;
          // Held to the end of this branch: a concurrent offer is either parked before it and
          // replayed, or finds `dienst` set. `hole_dienst` takes the same non-recursive mutex and
          // must not be called in here.
          std::lock_guard l(spur->sperre);
          spur->dienst = dienst;
          // under the track's lock, so a newer offer of the same member cannot be overtaken
          for (auto& [id, v] : spur->vorgemerkt) dienst->merke_angebot(id, v.name, v.geraet, v.hash);
          spur->vorgemerkt.clear();
        }
      }
      if (dienst) dienst->setze_ordner(w);
    }
    if (!co_await wahl.geaendert()) co_return;
  }
}

}  // namespace

std::shared_ptr<Ordnerspur> starte_ordnerspur(kivra_net::Geraet geraet,
                                              std::shared_ptr<std::atomic<uint16_t>> eigene_id, Rolle rolle,
                                              std::function<void(kivra_core::Nachricht)> sende,
                                              Ereignissenke ereignisse,
                                              kivra_laufzeit::WacheEmpfaenger<kivra_ordner::Ordnerwahl> wahl) {
  auto s = std::make_shared<Ordnerspur>();
  s->geraet = std::move(geraet);
  s->eigene_id = std::move(eigene_id);
  s->rolle = rolle;
  s->sende = std::move(sende);
  s->ereignisse = std::move(ereignisse);
  auto lz = kivra_laufzeit::Laufzeit::aktuelle();
  // Without a task no service starts, so offers to this track are only parked.
  if (!lz) {
    log::warn(ziel_log, "Ordner-Sync: keine Laufzeit, die Ordnerwahl bleibt unbeachtet");
    return s;
  }
  asio::co_spawn(asio::make_strand(lz->executor()), verfolge_ordnerwahl(s, std::move(wahl)), asio::detached);
  return s;
}

void beende_ordnerspur(Ordnerspur& spur) {
  // Works on a copy, so `sperre` is free again while the service stops.
  auto d = spur.hole_dienst();
  if (!d) return;
  kivra_ordner::beende_dienst(*d);
}

void merke_angebot(Ordnerspur& spur, uint16_t id, const std::string& name, const std::array<uint8_t, 32>& geraet,
                   const std::optional<std::array<uint8_t, 32>>& hash) {
  std::lock_guard l(spur.sperre);
  if (spur.dienst) {
    spur.dienst->merke_angebot(id, name, geraet, hash);
    return;
  }
  // One entry per member, the newest: if id 7 offers A, then B, only B is replayed; a following
  // offer without a hash removes it.
  if (hash) spur.vorgemerkt.insert_or_assign(id, Vorgemerkt{name, geraet, *hash});
  else spur.vorgemerkt.erase(id);
}

void entferne_mitglied(Ordnerspur& spur, uint16_t id) {
  std::lock_guard l(spur.sperre);
  if (spur.dienst) spur.dienst->entferne_mitglied(id);
  else spur.vorgemerkt.erase(id);
}

}  // namespace kivra
