/*
 * Lends connections to other devices for fetching blobs, builds the folder service and decides who
 * is served on an incoming connection. A fetch goes from the service's fetcher through a callback
 * into the connection box, which dials or reuses a connection and hands out a wrapper that counts
 * as a loan. Incoming connections pass the membership check first, then the blob server asks the
 * service about each hash. The box's lock guards its map and each place has a lock of its own for
 * the loan count; where both are held, the box's lock is taken first.
 */
#include "kivra_ordner/zugang.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

#include <kivra_blobs/quic.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>

namespace kivra_ordner {

namespace fs = std::filesystem;
namespace log = kivra_laufzeit::protokoll;

// One connection shared by several loans. `v` is set before the first loan and not replaced
// afterwards, so it is read without the lock; the counter and both flags need it.
struct Verbindungskasten::Platz {
  std::shared_ptr<kivra_p2p::Verbindung> v;
  std::mutex sperre;
  unsigned leihen = 0;
  bool verworfen = false;  // no longer in the box: closed when the last loan ends
  bool zu = false;

  void leihe() {
    std::lock_guard l(sperre);
    ++leihen;
  }
  void gib_zurueck() {
    std::unique_lock l(sperre);
    --leihen;
    schliesse_wenn(l, verworfen && leihen == 0);
  }
  // With two loans out, `verwirf(false)` only marks the place, and the second `gib_zurueck` brings
  // the count to 0 and closes. `verwirf(true)` closes at once; later returns then find `zu` set
  // and do nothing more.
  void verwirf(bool auch_benutzt) {
    std::unique_lock l(sperre);
    verworfen = true;
    schliesse_wenn(l, auch_benutzt || leihen == 0);
  }

 private:
  // Sets `zu` under the lock, so the connection is closed once, and unlocks before the close so
  // that call does not run under the lock. The caller must not touch guarded fields afterwards.
  void schliesse_wenn(std::unique_lock<std::mutex>& l, bool jetzt) {
    if (!jetzt || zu) return;
    zu = true;
    l.unlock();
    v->schliesse(0, "");
  }
};

namespace {

// The downloader closes a connection when it is done with a device; the box keeps it instead.
// The loan is taken by the caller under the box's lock, so the box cannot give the connection
// up between finding it and lending it.
class Geliehen final : public kivra_blobs::Verbindung {
 public:
  // Does not count the loan itself: `leihe()` must have run once before, because the destructor
  // gives one back.
  explicit Geliehen(std::shared_ptr<Verbindungskasten::Platz> p)
      : p_(std::move(p)), innen_(kivra_blobs::ueber_quic(p_->v)) {}
  ~Geliehen() override { p_->gib_zurueck(); }
  kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Strom>>> oeffne_strom() override {
    return innen_->oeffne_strom();
  }
  kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Strom>>> nimm_strom() override {
    return innen_->nimm_strom();
  }
  void schliesse(uint64_t, std::string) override {}

 private:
  std::shared_ptr<Verbindungskasten::Platz> p_;
  std::shared_ptr<kivra_blobs::Verbindung> innen_;
};

std::shared_ptr<kivra_blobs::Verbindung> leihe_aus(const std::shared_ptr<Verbindungskasten::Platz>& p) {
  p->leihe();
  return std::make_shared<Geliehen>(p);
}

}  // namespace

// The lock is held in two separate blocks because a mutex must not stay locked across `co_await`,
// where the coroutine may resume on another thread. Two fetches can therefore both find no entry
// and both dial; the later one finds the live place, lends that and closes its own connection.
kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Verbindung>>> Verbindungskasten::verbinde(GeraeteId id) {
  {
    std::lock_guard l(sperre);
    if (auto it = offen.find(id); it != offen.end()) {
      if (!it->second->v->ende()) co_return leihe_aus(it->second);
      // Drops only the box's reference to an ended connection; loans still out keep their place
      // alive.
      offen.erase(it);
    }
  }
  auto ep = endpunkt.lock();
  if (!ep) co_return kivra_laufzeit::fehler("Gerät ist geschlossen");
  kivra_p2p::Knotenadresse ziel;
  ziel.id = id;
  auto v = co_await ep->verbinde(std::move(ziel), std::string(kivra_blobs::blob_alpn));
  if (!v) co_return std::unexpected(std::move(v.error()));
  std::shared_ptr<kivra_p2p::Verbindung> doppelt;
  std::shared_ptr<kivra_blobs::Verbindung> geliehen;
  {
    std::lock_guard l(sperre);
    // Creates an empty entry when there is none, hence the null check next.
    auto& platz = offen[id];
    // another fetch connected meanwhile: one connection per device is enough
    if (platz && !platz->v->ende()) {
      doppelt = std::move(*v);
    } else {
      // A new place instead of a new `v` in the old one: loans of the ended connection still count
      // on the old place.
      platz = std::make_shared<Platz>();
      platz->v = std::move(*v);
    }
    geliehen = leihe_aus(platz);
  }
  if (doppelt) doppelt->schliesse(0, "");
  co_return geliehen;
}

// A device not listed leaves the box at once, but its connection stays open while it is lent. The
// places are collected first and given up after the box's lock is released.
void Verbindungskasten::behalte_nur(const std::vector<GeraeteId>& geraete) {
  std::vector<std::shared_ptr<Platz>> weg;
  {
    std::lock_guard l(sperre);
    for (auto it = offen.begin(); it != offen.end();) {
      if (std::find(geraete.begin(), geraete.end(), it->first) == geraete.end()) {
        weg.push_back(std::move(it->second));
        it = offen.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : weg) p->verwirf(false);
}

void Verbindungskasten::schliesse_alle() {
  std::map<GeraeteId, std::shared_ptr<Platz>> alle;
  {
    std::lock_guard l(sperre);
    alle.swap(offen);
  }
  for (auto& [id, p] : alle) p->verwirf(true);
}

// Returns an error when the data folder or the store cannot be opened. The callbacks hold weak
// pointers: the service owns `ausgabe`, so a strong pointer back would keep it alive forever. Once
// the service is gone, fetches fail and no hash is released.
Ergebnis<std::shared_ptr<OrdnerDienst>> baue_dienst(
    const kivra_net::Geraet& geraet, const fs::path& datenordner, std::function<void(const Ordnerstand&)> bei_stand,
    std::function<void(const std::optional<Inhaltshash>&)> bei_angebot) {
  std::error_code ec;
  fs::create_directories(datenordner, ec);
  if (ec || !fs::is_directory(datenordner))
    return kivra_laufzeit::fehler(Fehler(fmt::format("{} (os error {})", ec ? ec.message() : "kein Ordner", ec.value()))
                                      .mit_kontext("Datenordner fehlt"));
  auto wurzel = datenordner / "speicher";
  auto ablage = kivra_blobs::Ablage::oeffne(wurzel, wurzel / "blobs.db");
  if (!ablage)
    return kivra_laufzeit::fehler(std::move(ablage.error()).mit_kontext("Ordner-Speicher lässt sich nicht öffnen"));
  // the round makes what it stored durable once at its end, not each blob on its own
  (*ablage)->sammle_sicherungen(true);

  auto d = std::make_shared<OrdnerDienst>();
  d->ablage = *ablage;
  d->datenordner = datenordner;
  d->bei_stand = std::move(bei_stand);
  d->bei_angebot = std::move(bei_angebot);
  d->verbindungen = std::make_shared<Verbindungskasten>();
  d->verbindungen->endpunkt = geraet.endpunkt;
  std::weak_ptr<Verbindungskasten> kasten = d->verbindungen;
  d->holer = std::make_shared<kivra_blobs::Holer>(
      d->ablage,
      [kasten](const GeraeteId& id) -> kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Verbindung>>> {
        auto k = kasten.lock();
        if (!k) co_return kivra_laufzeit::fehler("Ordner-Sync ist beendet");
        co_return co_await k->verbinde(id);
      });
  std::weak_ptr<OrdnerDienst> schwach = d;
  d->ausgabe = std::make_shared<kivra_blobs::Ausgabe>(d->ablage, [schwach](const kivra_blobs::Hash& h) {
    auto s = schwach.lock();
    return s && s->darf_liefern(h);
  });
  return d;
}

// Compares the peer's device id with the members while holding the service's lock, and releases it
// before closing or serving. Without a chosen folder nobody is admitted, members included.
void pruefe_zugang(std::shared_ptr<OrdnerDienst> d, kivra_net::Verbindung v) {
  bool zugelassen = false;
  {
    auto g = d->sperre();
    if (d->lage.gewaehlt) {
      for (auto& [id, m] : d->lage.mitglieder) {
        if (m.geraet == v->gegenseite()) {
          zugelassen = true;
          break;
        }
      }
    }
  }
  auto lz = kivra_laufzeit::Laufzeit::aktuelle();
  if (zugelassen && !lz) {
    // no runtime to serve on (the meeting is ending)
    v->schliesse(0, "");
    return;
  }
  if (!zugelassen) {
    log::info("kivra_ordner", "Ordner: Verbindung eines fremden Geräts abgewiesen");
    v->schliesse(code_nicht_im_gespraech, grund_nicht_im_gespraech);
    return;
  }
  // Each connection gets its own strand, so its handlers do not run at the same time. Nobody waits
  // for the result.
  asio::co_spawn(asio::make_strand(lz->executor()), liefere_blobs(std::move(v), d->ausgabe), asio::detached);
}

// Both parameters are taken by value, so the coroutine keeps the connection and the blob server
// alive until serving ends.
kivra_laufzeit::Aufgabe<void> liefere_blobs(kivra_net::Verbindung v, std::shared_ptr<kivra_blobs::Ausgabe> ausgabe) {
  co_await ausgabe->bediene(kivra_blobs::ueber_quic(v));
}

// The flag is set before the wake-up so that a woken worker finds it. Connections are closed even
// while lent, and the store ends last.
void beende_dienst(OrdnerDienst& d) {
  d.beendet = true;
  d.weck();
  if (d.verbindungen) d.verbindungen->schliesse_alle();
  if (d.ablage) d.ablage->beende();
}

}  // namespace kivra_ordner
