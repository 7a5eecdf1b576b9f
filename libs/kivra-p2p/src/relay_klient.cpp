// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sodium.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeit.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_protokoll.hpp>

#include "http.hpp"

namespace kivra_p2p {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;
namespace log = kivra_laufzeit::protokoll;
namespace rp = relay_protokoll;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view klient_ziel = "kivra_p2p::relay";
constexpr auto klient_als_tupel = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto erste_pause = 250ms;
constexpr auto laengste_pause = 10'000ms;
constexpr auto verbinde_frist = 10'000ms;
constexpr auto keepalive_abstand = 15'000ms;
// The relay sends keep-alives every 20 s; silence for this long means the connection is dead.
constexpr uint64_t stille_grenze_us = 60'000'000;
constexpr size_t max_warteschlange_bytes = 1024 * 1024;
constexpr size_t max_warteschlange_rahmen = 1024;
constexpr size_t max_stapel_bytes = 64 * 1024;
}  // namespace

// State of one client, which can outlive its handle. One coroutine on `strang` connects, logs in,
// then runs reader and writer side by side, and starts over when they end. Other threads use the
// atomics, what `sperre` guards, and handlers posted to the strand; `url_text` is fixed before the
// loop starts.
struct RelayKlient::Zustand : std::enable_shared_from_this<Zustand> {
  asio::strand<asio::any_io_executor> strang;
  std::string url_text;
  std::optional<RelayUrl> url;
  Schluesselpaar schluessel;
  Empfang bei_empfang;
  std::atomic<bool> verbunden{false};
  std::atomic<bool> geschlossen{false};
  std::atomic<uint64_t> verworfen{0};
  std::atomic<uint32_t> fehlversuche{0};  // failed attempts since the last login

  std::mutex sperre;  // guards the send queue and `echo`; held for a push, a pop or a copy only
  std::optional<asio::ip::udp::endpoint> echo;
  std::deque<std::vector<uint8_t>> ausgang;
  size_t ausgang_bytes = 0;
  // Set in the same locked section that finds the queue empty, so no push can fall between the
  // look and the sleep.
  bool schreiber_wartet = false;

  // Touched on the strand only.
  std::function<void(bool)> bei_zustand;
  std::function<void(const KnotenId&)> bei_weg;
  std::shared_ptr<http::Strom> strom;
  asio::steady_timer wecker;
  asio::steady_timer pause;
  std::unique_ptr<asio::ssl::context> tls;
  uint64_t letzter_empfang_us = 0;

  explicit Zustand(asio::any_io_executor ex) : strang(asio::make_strand(ex)), wecker(strang), pause(strang) {}

  asio::awaitable<void> schleife();
  asio::awaitable<Ergebnis<bool>> sitzung();
  asio::awaitable<Ergebnis<void>> melde_an(http::Strom& s, rp::RahmenLeser& leser, uint16_t& echo_port);
  asio::awaitable<void> lies(std::shared_ptr<http::Strom> s, std::shared_ptr<rp::RahmenLeser> leser);
  asio::awaitable<void> schreibe(std::shared_ptr<http::Strom> s);
  void setze_verbunden(bool v);
  void stelle_ein(std::vector<uint8_t> rahmen, bool nur_verbunden);
  void leere();
};

void RelayKlient::Zustand::setze_verbunden(bool v) {
  if (v) fehlversuche = 0;
  if (verbunden.exchange(v) == v) return;
  log::info(klient_ziel, v ? "mit Relay verbunden" : "Relay-Verbindung getrennt", {{"relay", url_text}});
  if (bei_zustand && !geschlossen) bei_zustand(v);
}

// Callable from any thread. A full queue drops the new frame, not the oldest, and counts it.
// `nur_verbunden` is tested again under the lock because the connection can end after sende()
// looked.
void RelayKlient::Zustand::stelle_ein(std::vector<uint8_t> rahmen, bool nur_verbunden) {
  bool wecken = false;
  {
    std::lock_guard l(sperre);
    if ((nur_verbunden && !verbunden) || ausgang_bytes + rahmen.size() > max_warteschlange_bytes ||
        ausgang.size() >= max_warteschlange_rahmen) {
      ++verworfen;
      return;
    }
    ausgang_bytes += rahmen.size();
    ausgang.push_back(std::move(rahmen));
    // Taking the flag gives one wake per sleep: of ten pushes while the writer sleeps, the first
    // posts a cancel and the other nine only queue.
    wecken = std::exchange(schreiber_wartet, false);
  }
  // The cancel goes through the strand: the timer is not thread-safe, and a handler there runs
  // only once the writer has suspended in its wait, so the wake cannot come too early.
  if (wecken) asio::post(strang, [z = shared_from_this()] { z->wecker.cancel(); });
}

void RelayKlient::Zustand::leere() {
  std::lock_guard l(sperre);
  ausgang.clear();
  ausgang_bytes = 0;
}

asio::awaitable<void> RelayKlient::Zustand::schleife() {
  auto pause_dauer = std::chrono::milliseconds(erste_pause);
  while (!geschlossen) {
    auto r = co_await sitzung();
    // State first, then the queue: a sender that still saw the connection pushes before leere()
    // gets the lock and is cleared, later ones see it gone and drop. No packet carries over into
    // the next session.
    setze_verbunden(false);
    leere();
    if (geschlossen) break;
    const bool war_verbunden = r && *r;
    if (!r) {
      log::debug(klient_ziel, "Relay nicht erreichbar", {{"relay", url_text}, {"fehler", r.error().voll()}});
      ++fehlversuche;
      // Told like a change: whoever waits for the relay may give up on it.
      if (bei_zustand) bei_zustand(false);
    }
    if (war_verbunden) pause_dauer = erste_pause;
    // Jitter spreads the reconnects of many devices after a relay restart.
    const auto warte = pause_dauer / 2 + std::chrono::milliseconds(
                                             randombytes_uniform(static_cast<uint32_t>(pause_dauer.count() / 2 + 1)));
    // At 250 ms the wait is 125 plus 0 to 125 ms. Failed attempts double the base to 500, 1000 and
    // so on up to 10000 ms, where the wait is 5 to 10 s.
    pause.expires_after(warte);
    co_await pause.async_wait(klient_als_tupel);
    if (!war_verbunden) pause_dauer = std::min(pause_dauer * 2, std::chrono::milliseconds(laengste_pause));
  }
}

// Gives an error when connecting or login failed, false when the client was closed before the
// session began, true after a session that had logged in. Only true resets the back-off in
// schleife().
asio::awaitable<Ergebnis<bool>> RelayKlient::Zustand::sitzung() {
  const auto ende = std::chrono::steady_clock::now() + verbinde_frist;
  auto verbindung = co_await http::verbinde(strang, *url, tls.get(), ende);
  if (!verbindung) co_return fehler(std::move(verbindung.error()));
  std::shared_ptr<http::Strom> s = std::move(*verbindung);
  strom = s;
  if (geschlossen) co_return false;
  // Shared with lies(): the read that brought the Ok may already hold packets behind it, which
  // must not be lost with the login.
  auto leser = std::make_shared<rp::RahmenLeser>();
  {
    http::Frist frist(strang, *s, ende);
    uint16_t echo_port = url->port;
    auto a = co_await melde_an(*s, *leser, echo_port);
    if (!a) {
      s->schliesse();
      if (frist.abgelaufen()) co_return fehler(std::move(a.error()).mit_kontext("Zeit abgelaufen"));
      co_return fehler(std::move(a.error()));
    }
    // The echo lives on the host we actually reached (a name may resolve to several).
    std::error_code ec;
    const auto gegenueber = s->socket().remote_endpoint(ec);
    if (!ec) {
      std::lock_guard l(sperre);
      echo = asio::ip::udp::endpoint(gegenueber.address(), echo_port);
    }
  }
  if (geschlossen) co_return false;
  letzter_empfang_us = kivra_laufzeit::jetzt_us();
  leere();
  setze_verbunden(true);
  using namespace asio::experimental::awaitable_operators;
  try {
    // Whichever loop returns first cancels the other, so a loop ends the session just by
    // returning, and neither still uses the stream after this line.
    co_await (lies(s, leser) || schreibe(s));
  } catch (const std::system_error&) {
    // A loop cancelled by the other one ending; the connection is over either way.
  }
  s->schliesse();
  strom.reset();
  co_return true;
}

// Upgrades the HTTP connection and answers the challenge. Frames must come as Challenge, then Ok;
// anything else ends the attempt. `echo_port` is overwritten only by a valid header, otherwise the
// caller's default, the URL's port, stands.
asio::awaitable<Ergebnis<void>> RelayKlient::Zustand::melde_an(http::Strom& s, rp::RahmenLeser& leser,
                                                               uint16_t& echo_port) {
  const std::string anfrage =
      fmt::format("GET {}relay HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", url->pfad,
                  url->host_feld(), rp::upgrade_name);
  if (auto ec = co_await s.schreibe(asio::buffer(anfrage)))
    co_return fehler(Fehler::aus_system("Anfrage nicht gesendet", ec));
  std::vector<uint8_t> rest;
  auto kopf = co_await http::lies_kopf(s, rest);
  if (!kopf) co_return fehler(std::move(kopf.error()));
  auto antwort = http::lies_antwort(*kopf);
  if (!antwort) co_return fehler(std::move(antwort.error()));
  const std::string* upgrade = antwort->feld("Upgrade");
  if (antwort->status != 101 || !upgrade || !http::enthaelt_wort(*upgrade, rp::upgrade_name))
    co_return fehler(fmt::format("Relay antwortet {} statt 101", antwort->status));
  if (const std::string* p = antwort->feld(rp::echo_port_feld)) {
    unsigned n = 0;
    auto [ende, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
    // The whole field must be a number from 1 to 65535: "80x" stops before its end, "0" and
    // "70000" are out of range, and each leaves the default.
    if (ec == std::errc() && ende == p->data() + p->size() && n > 0 && n <= 65535) echo_port = static_cast<uint16_t>(n);
  }
  // The relay sends its challenge in the same write as the 101, so it may already sit in `rest`.
  // Without this feed the loop could wait for bytes that have arrived.
  leser.fuettere(rest);
  std::array<uint8_t, 4096> puffer;
  bool challenge_gesehen = false;
  for (;;) {
    auto r = leser.naechster();
    if (!r) co_return fehler(std::move(r.error()));
    if (*r) {
      if (!challenge_gesehen) {
        if ((*r)->typ != rp::Typ::Challenge || (*r)->nutzlast.size() != rp::challenge_bytes)
          co_return fehler("Relay schickt keine Challenge");
        challenge_gesehen = true;
        auto anmeldung = rp::kodiere_anmeldung((*r)->nutzlast, schluessel);
        if (auto ec = co_await s.schreibe(asio::buffer(anmeldung)))
          co_return fehler(Fehler::aus_system("Anmeldung nicht gesendet", ec));
        continue;
      }
      if ((*r)->typ == rp::Typ::Ok) co_return Ergebnis<void>{};
      co_return fehler("Relay bestätigt die Anmeldung nicht");
    }
    auto [ec, n] = co_await s.lies_etwas(asio::buffer(puffer));
    if (ec)
      co_return fehler(Fehler::aus_system(challenge_gesehen ? "Relay lehnt die Anmeldung ab" : "keine Challenge", ec));
    leser.fuettere(std::span<const uint8_t>(puffer.data(), n));
  }
}

asio::awaitable<void> RelayKlient::Zustand::lies(std::shared_ptr<http::Strom> s,
                                                 std::shared_ptr<rp::RahmenLeser> leser) {
  std::vector<uint8_t> puffer(16 * 1024);
  for (;;) {
    for (;;) {
      auto r = leser->naechster();
      if (!r) {
        log::warn(klient_ziel, "Relay schickt Unsinn", {{"fehler", r.error().text()}});
        s->schliesse();
        co_return;
      }
      if (!*r) break;
      rp::Rahmen& f = **r;
      switch (f.typ) {
        case rp::Typ::Empfangen:
          // The packet is a view into this frame and ends with this pass of the loop, so a
          // receiver that keeps it must copy. A payload shorter than an ID is skipped without
          // ending the session.
          if (auto m = rp::lies_mit_id(f.nutzlast); m && bei_empfang && !geschlossen) bei_empfang(m->id, m->paket);
          break;
        case rp::Typ::Weg:
          if (auto m = rp::lies_mit_id(f.nutzlast); m && bei_weg && !geschlossen) bei_weg(m->id);
          break;
        case rp::Typ::Ping:
          if (f.nutzlast.size() <= 64) stelle_ein(rp::kodiere(rp::Typ::Pong, f.nutzlast), false);
          break;
        default: break;
      }
    }
    auto [ec, n] = co_await s->lies_etwas(asio::buffer(puffer));
    if (ec || geschlossen) {
      s->schliesse();
      co_return;
    }
    letzter_empfang_us = kivra_laufzeit::jetzt_us();
    leser->fuettere(std::span<const uint8_t>(puffer.data(), n));
  }
}

asio::awaitable<void> RelayKlient::Zustand::schreibe(std::shared_ptr<http::Strom> s) {
  std::vector<uint8_t> stapel;
  while (!geschlossen) {
    stapel.clear();
    {
      std::lock_guard l(sperre);
      // The first frame is taken whatever its size, or one above 64 KiB would block the queue for
      // good. After that the sum counts: 40 KiB followed by 30 KiB become two writes.
      while (!ausgang.empty() && (stapel.empty() || stapel.size() + ausgang.front().size() <= max_stapel_bytes)) {
        auto& f = ausgang.front();
        stapel.insert(stapel.end(), f.begin(), f.end());
        ausgang_bytes -= f.size();
        ausgang.pop_front();
      }
      if (stapel.empty()) schreiber_wartet = true;
    }
    if (stapel.empty()) {
      wecker.expires_after(keepalive_abstand);
      auto [ec] = co_await wecker.async_wait(klient_als_tupel);
      if (geschlossen || !s->socket().is_open()) break;
      if (kivra_laufzeit::jetzt_us() - letzter_empfang_us > stille_grenze_us) {
        log::warn(klient_ziel, "Relay schweigt", {{"relay", url_text}});
        break;
      }
      // No error means 15 s passed with nothing to send, so a keep-alive goes out. A cancelled
      // wait leaves the batch empty and returns to the queue.
      if (!ec) {
        std::lock_guard l(sperre);
        schreiber_wartet = false;
        rp::kodiere(rp::Typ::KeepAlive, {}, stapel);
      }
      if (stapel.empty()) continue;
    }
    if (co_await s->schreibe(asio::buffer(stapel))) break;
  }
  s->schliesse();
}

// Returns a client even for an unusable URL. That one starts no loop and never connects, so its
// sende() only counts drops.
std::shared_ptr<RelayKlient> RelayKlient::starte(asio::any_io_executor ex, std::string url, Schluesselpaar schluessel,
                                                 Empfang bei_empfang) {
  auto z = std::make_shared<Zustand>(ex);
  z->schluessel = schluessel;
  z->bei_empfang = std::move(bei_empfang);
  auto u = zerlege_relay_url(url);
  z->url_text = u ? u->text() : url;
  std::shared_ptr<RelayKlient> k(new RelayKlient(z));
  if (!u) {
    log::warn(klient_ziel, "Relay-Adresse unbrauchbar", {{"fehler", u.error().voll()}});
    // Every attempt would fail: whoever waits for this relay need not wait.
    z->fehlversuche = std::numeric_limits<uint32_t>::max();
    return k;
  }
  z->url = *u;
  if (u->tls) z->tls = http::klient_tls();
  // The lambda's `z` keeps the state alive until schleife() returns. The loop therefore does not
  // stop by itself when the handle goes; the destructor has to call schliesse().
  asio::co_spawn(
      z->strang, [z]() -> asio::awaitable<void> { co_await z->schleife(); }, asio::detached);
  return k;
}

RelayKlient::~RelayKlient() { schliesse(); }

void RelayKlient::sende(const KnotenId& an, std::span<const uint8_t> paket) {
  // The size check also keeps kodiere_mit_id() from throwing. The unlocked look at `verbunden`
  // merely saves the encoding; the one under the lock decides.
  if (paket.size() > rp::max_paket_bytes || !z_->verbunden) {
    ++z_->verworfen;
    return;
  }
  z_->stelle_ein(rp::kodiere_mit_id(rp::Typ::Senden, an, paket), true);
}

// `verbunden` is cleared by a posted handler, so right after schliesse() it can still be true.
bool RelayKlient::verbunden() const { return z_->verbunden && !z_->geschlossen; }
uint32_t RelayKlient::fehlversuche() const { return z_->fehlversuche; }

// The callback runs on the strand and is told the present state on registration, so registering
// late misses nothing.
void RelayKlient::bei_zustand(std::function<void(bool)> f) {
  asio::post(z_->strang, [z = z_, f = std::move(f)] {
    z->bei_zustand = f;
    if (f && !z->geschlossen) f(z->verbunden);
  });
}

void RelayKlient::bei_weg(std::function<void(const KnotenId&)> f) {
  asio::post(z_->strang, [z = z_, f = std::move(f)] { z->bei_weg = f; });
}

std::string RelayKlient::url() const { return z_->url_text; }

// None until a first login; afterwards the last known address stays, also while disconnected.
std::optional<asio::ip::udp::endpoint> RelayKlient::echo_adresse() const {
  std::lock_guard l(z_->sperre);
  return z_->echo;
}
uint64_t RelayKlient::verworfene_pakete() const { return z_->verworfen; }

// Returns without waiting, and only the first call acts. The work is posted, so a call from within
// a callback does not destroy the function that is running. Cancelling both timers ends a sleeping
// writer or a reconnect pause.
void RelayKlient::schliesse() {
  if (z_->geschlossen.exchange(true)) return;
  asio::post(z_->strang, [z = z_] {
    if (z->strom) z->strom->schliesse();
    z->wecker.cancel();
    z->pause.cancel();
    z->bei_empfang = nullptr;
    z->bei_zustand = nullptr;
    z->bei_weg = nullptr;
    z->verbunden = false;
  });
}

}  // namespace kivra_p2p
