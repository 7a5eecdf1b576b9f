// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <future>
#include <mutex>
#include <utility>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeit.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/stun.hpp>
#include <kivra_p2p/verzeichnis.hpp>

#include "http.hpp"
#include "quellen.hpp"
#include "relay_kern.hpp"
#include "relay_socket.hpp"
#include "verzeichnis_speicher.hpp"

namespace kivra_p2p {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;
namespace log = kivra_laufzeit::protokoll;

namespace {
constexpr std::string_view server_ziel = "kivra_relay";
constexpr auto server_als_tupel = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t lese_bytes = 16 * 1024;
constexpr uint64_t lastbericht_us = 10'000'000;

Ergebnis<asio::ip::address> lies_ip(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return fehler(fmt::format("keine IP-Adresse: {:?}", host));
  return a;
}

Ergebnis<asio::ip::tcp::endpoint> lies_listen(std::string_view text) {
  const size_t dp = text.rfind(':');
  if (dp == std::string_view::npos) return fehler(fmt::format("Adresse ohne Port: {:?}", text));
  auto ip = lies_ip(text.substr(0, dp));
  if (!ip) return fehler(std::move(ip.error()));
  unsigned port = 0;
  const auto t = text.substr(dp + 1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || port > 65535)
    return fehler(fmt::format("Port falsch: {:?}", t));
  return asio::ip::tcp::endpoint(*ip, static_cast<uint16_t>(port));
}
}  // namespace

struct RelayVerbindung {
  std::shared_ptr<http::Strom> strom;
  asio::steady_timer wecker;
  RelayKern::Nummer nummer = 0;
  bool zu = false;
  RelayVerbindung(std::shared_ptr<http::Strom> s, const asio::any_io_executor& ex) : strom(std::move(s)), wecker(ex) {}
  void schliesse() {
    zu = true;
    strom->schliesse();
    wecker.cancel();
  }
};

// One TCP connection, from its accept to its end.
struct Offen {
  std::shared_ptr<http::Strom> strom;
  Quelle quelle;
  uint64_t seit_us = 0;
  std::optional<RelayKern::Nummer> nummer;  // once it is a relay client
};

struct Abweisung {
  int status;
  std::string_view grund;
};

struct RelayServer::Innen {
  RelayEinstellungen e;
  asio::io_context ioc{1};
  asio::ip::tcp::acceptor akzeptor{ioc};
  asio::ip::udp::socket echo{ioc};
  asio::steady_timer takt{ioc};
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<RelayKern> kern;
  VerzeichnisSpeicher verzeichnis;
  Schreibdrossel drossel;
  std::unordered_map<RelayKern::Nummer, std::shared_ptr<RelayVerbindung>> relay;
  std::unordered_map<http::Strom*, Offen> offen;
  // Connections before the upgrade, and relay clients, by where they come from.
  Quellbuch<http::Strom*> halboffen, klienten_buch;
  Markentabelle echo_adressen, echo_netze, anmeldung_adressen, anmeldung_netze, anfrage_adressen, anfrage_netze;
  // What the limits and strangers' faults did since the last report (logged at most every 10 s,
  // not per event: a flood would pay for its own log lines otherwise).
  struct {
    uint64_t abgewiesen = 0, verdraengt = 0, echo_gedrosselt = 0, gedrosselt = 0, eintraege_abgelehnt = 0,
             annehmen_gescheitert = 0;
  } last;
  uint64_t letzter_lastbericht_us = 0, eintraege_gemeldet = 0, letzte_socketpruefung_us = 0;
  RelayKern::Zaehler kern_gemeldet;
  bool stoppt = false;
  uint64_t letzte_aufraeumung_us = 0;
  std::atomic<size_t> klienten{0};
  asio::ip::tcp::endpoint tcp_adresse;
  asio::ip::udp::endpoint udp_adresse;
  // Formatted once: a flood's refusals should cost it a write, not a format.
  const std::string anmeldungen_429 = http::antwort(429, "zu viele Anmeldungen von dieser Adresse, später wieder");
  std::thread faden;
  std::mutex beende_sperre;
  bool beendet = false;

  explicit Innen(RelayEinstellungen ein)
      : e(std::move(ein)),
        verzeichnis(e.grenzen.max_verzeichnis_eintraege, e.grenzen.max_eintraege_pro_adresse,
                    e.grenzen.max_eintraege_pro_netz),
        drossel(e.grenzen.verzeichnis_schreiben_pro_s, e.grenzen.verzeichnis_schreiben_stoss,
                e.grenzen.max_drossel_quellen),
        echo_adressen(e.grenzen.echo_pro_s_adresse, e.grenzen.echo_stoss_adresse, e.grenzen.max_echo_quellen),
        echo_netze(e.grenzen.echo_pro_s_netz, e.grenzen.echo_stoss_netz, e.grenzen.max_echo_quellen),
        anmeldung_adressen(e.grenzen.anmeldungen_pro_s_adresse, e.grenzen.anmeldungen_stoss_adresse,
                           e.grenzen.max_echo_quellen),
        anmeldung_netze(e.grenzen.anmeldungen_pro_s_netz, e.grenzen.anmeldungen_stoss_netz, e.grenzen.max_echo_quellen),
        anfrage_adressen(e.grenzen.anfragen_pro_s_adresse, e.grenzen.anfragen_stoss_adresse,
                         e.grenzen.max_echo_quellen),
        anfrage_netze(e.grenzen.anfragen_pro_s_netz, e.grenzen.anfragen_stoss_netz, e.grenzen.max_echo_quellen) {}

  bool nimm_halboffen_auf(const Quelle& q);
  void nimm_auf(asio::ip::tcp::socket sock);
  bool weise_sofort_ab(int fd, const Quelle& q, std::vector<uint8_t>& vorab, bool& anmeldung_erlaubt);
  std::optional<Abweisung> nimm_klient_auf(const Quelle& q);
  void entferne_offen(http::Strom* s);
  bool darf(Markentabelle& adressen, Markentabelle& netze, const Quelle& q);
  void pruefe_sockets(uint64_t jetzt_us);

  asio::awaitable<void> nimm_an();
  asio::awaitable<void> bediene(std::shared_ptr<http::Strom> s, asio::ip::tcp::endpoint gegenueber,
                                std::vector<uint8_t> rest, bool anmeldung_erlaubt);
  asio::awaitable<void> relay_sitzung(std::shared_ptr<http::Strom> s, RelayKern::Nummer nummer,
                                      std::vector<uint8_t> rest);
  asio::awaitable<void> schreibe_relay(std::shared_ptr<RelayVerbindung> v);
  asio::awaitable<void> verzeichnis_anfrage(http::Strom& s, const http::Anfrage& a, std::vector<uint8_t>& rest,
                                            const asio::ip::address& von);
  asio::awaitable<void> echo_schleife();
  void ticke();
  void stoppe_alles();
};

asio::awaitable<void> RelayServer::Innen::nimm_an() {
  for (;;) {
    // One connection per turn: the next accept's completion queues behind what became ready
    // meanwhile, so relayed packets are not held up by a flood of newcomers. (Taking eight at
    // a time straight from the backlog made a relayed packet's median about five times slower under
    // the flood, bench-relay-flut.)
    auto [ec, sock] = co_await akzeptor.async_accept(server_als_tupel);
    if (stoppt) co_return;
    if (ec) {
      // Out of descriptors and the like: keep serving the connections we have. The first of a
      // series is logged, the rest counted in the load report.
      if (last.annehmen_gescheitert++ == 0) log::warn(server_ziel, "Annehmen gescheitert", {{"fehler", ec.message()}});
      asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
      co_await pause.async_wait(server_als_tupel);
      continue;
    }
    nimm_auf(std::move(sock));
  }
}

void RelayServer::Innen::nimm_auf(asio::ip::tcp::socket sock) {
  std::error_code egal;
  const auto gegenueber = sock.remote_endpoint(egal);
  if (egal) return;  // already gone
  const Quelle q = Quelle::von(gegenueber.address());
  if (!nimm_halboffen_auf(q)) {
    // Closed before anything is read: costs a refused source nothing but the accept.
    ++last.abgewiesen;
    sock.close(egal);
    return;
  }
  std::vector<uint8_t> vorab;
  bool anmeldung_erlaubt = false;
  if (weise_sofort_ab(sock.native_handle(), q, vorab, anmeldung_erlaubt)) {
    sock.close(egal);
    return;
  }
  sock.set_option(asio::ip::tcp::no_delay(true), egal);
  // Without a cap the kernel grows a socket's buffer to megabytes for a receiver that never
  // reads, on top of the relay's own queue.
  begrenze_sendepuffer(sock.native_handle(), e.grenzen.sendepuffer_bytes);
  auto s = tls ? std::make_shared<http::Strom>(std::move(sock), *tls) : std::make_shared<http::Strom>(std::move(sock));
  offen.emplace(s.get(), Offen{s, q, kivra_laufzeit::jetzt_us(), std::nullopt});
  halboffen.fuege_ein(q, s.get());
  asio::co_spawn(ioc, bediene(s, gegenueber, std::move(vorab), anmeldung_erlaubt), asio::detached);
}

// A request usually arrives with its connection. A login the limits refuse is answered from
// what is already there, without a coroutine, a timer or the reactor: a flood of them costs the
// relay little more than the accept, the write and the close (the socket leaves the reactor
// with its close, without a call of its own). Whatever is read goes on to the
// ordinary path in `vorab`; true when the connection is done with (answered, or already gone).
bool RelayServer::Innen::weise_sofort_ab(int fd, const Quelle& q, std::vector<uint8_t>& vorab,
                                         bool& anmeldung_erlaubt) {
  if (tls) return false;
  std::array<uint8_t, 2048> stueck;
  const size_t platz = std::min(stueck.size(), e.grenzen.max_kopf_bytes + 4);
  const ssize_t n = ::recv(fd, stueck.data(), platz, MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  vorab.assign(stueck.data(), stueck.data() + n);
  http::KopfLeser leser(e.grenzen.max_kopf_bytes);
  auto kopf = leser.fuettere(vorab);
  if (!kopf || !*kopf) return false;
  auto a = http::lies_anfrage(**kopf);
  if (!a || a->pfad != "/relay" || a->methode != "GET") return false;
  const std::string* upgrade = a->feld("Upgrade");
  if (!upgrade || !http::enthaelt_wort(*upgrade, relay_protokoll::upgrade_name)) return false;
  if (darf(anmeldung_adressen, anmeldung_netze, q)) {
    anmeldung_erlaubt = true;  // counted here, not again on the ordinary path
    return false;
  }
  // Always fits a fresh socket's buffer; a peer that is gone already is no loss.
  [[maybe_unused]] const ssize_t egal =
      ::send(fd, anmeldungen_429.data(), anmeldungen_429.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return true;
}

bool RelayServer::Innen::nimm_halboffen_auf(const Quelle& q) {
  const auto& g = e.grenzen;
  // Pushes out the oldest of `aus` if it is at least `mindestalter_us` old.
  const auto weicht_aeltester = [this](const Quellbuch<http::Strom*>::Menge& aus, uint64_t mindestalter_us) {
    http::Strom* aeltester = nullptr;
    uint64_t seit = UINT64_MAX;
    for (http::Strom* s : aus)
      if (const Offen& o = offen.at(s); o.seit_us < seit) {
        seit = o.seit_us;
        aeltester = s;
      }
    if (!aeltester || kivra_laufzeit::jetzt_us() - seit < mindestalter_us) return false;
    halboffen.entferne(offen.at(aeltester).quelle, aeltester);
    aeltester->schliesse();
    ++last.verdraengt;
    return true;
  };
  // A source at its limit makes room from its own connections: a slowloris behind a shared
  // address (carrier-grade NAT, a hotel) then pushes out its own oldest, and a device behind the
  // same address gets in, since its request is through within a round trip or two. Only one
  // that had its time gives way, or a source reopening in a loop would take the relay's thread.
  if (const auto* eigene = halboffen.von_adresse(q); eigene && eigene->size() >= g.max_halboffen_pro_adresse) {
    if (!weicht_aeltester(*eigene, g.eigene_weichen_ab_us)) return false;
  } else if (const auto* netz = halboffen.von_netz(q); netz && netz->size() >= g.max_halboffen_pro_netz) {
    if (!weicht_aeltester(*netz, g.eigene_weichen_ab_us)) return false;
  } else if (g.max_halboffen_pro_adresse == 0 || g.max_halboffen_pro_netz == 0) return false;
  if (halboffen.anzahl() < g.max_halboffen) return true;
  // Full: the network with the most half-open connections loses its oldest, unless the
  // newcomer's network already holds as many.
  const auto* groesstes = halboffen.groesstes_netz();
  if (!groesstes || groesstes->size() <= halboffen.pro_netz(q)) return false;
  return weicht_aeltester(*groesstes, 0);
}

bool RelayServer::Innen::darf(Markentabelle& adressen, Markentabelle& netze, const Quelle& q) {
  const uint64_t jetzt = kivra_laufzeit::jetzt_us();
  if (netze.darf(q.netz, jetzt) && adressen.darf(q.adresse, jetzt)) return true;
  ++last.gedrosselt;
  return false;
}

std::optional<Abweisung> RelayServer::Innen::nimm_klient_auf(const Quelle& q) {
  const auto& g = e.grenzen;
  if (klienten_buch.pro_adresse(q) >= g.max_klienten_pro_adresse)
    return Abweisung{429, "zu viele Verbindungen von dieser Adresse"};
  if (klienten_buch.pro_netz(q) >= g.max_klienten_pro_netz)
    return Abweisung{429, "zu viele Verbindungen aus diesem Netz"};
  if (std::max(kern->anzahl_klienten(), klienten_buch.anzahl()) < g.max_klienten) return std::nullopt;
  // Full: the network with the most clients loses the one idle longest (no packet sent or
  // received), unless the newcomer's network already holds as many.
  const auto* groesstes = klienten_buch.groesstes_netz();
  if (!groesstes || groesstes->size() <= klienten_buch.pro_netz(q)) return Abweisung{503, "Relay voll"};
  http::Strom* leerster = nullptr;
  uint64_t daten = UINT64_MAX;
  for (http::Strom* s : *groesstes) {
    const Offen& o = offen.at(s);
    const uint64_t d = o.nummer ? kern->letzte_daten_us(*o.nummer).value_or(0) : 0;
    if (d < daten) {
      daten = d;
      leerster = s;
    }
  }
  Offen& o = offen.at(leerster);
  klienten_buch.entferne(o.quelle, leerster);
  ++last.verdraengt;
  // Every admitted connection has its number in the core; dropping it there frees the place at
  // once (and closes it, or ends its answer's write).
  if (o.nummer) kern->verdraenge(*o.nummer);
  leerster->schliesse();
  return std::nullopt;
}

void RelayServer::Innen::entferne_offen(http::Strom* s) {
  auto it = offen.find(s);
  if (it == offen.end()) return;
  halboffen.entferne(it->second.quelle, s);
  klienten_buch.entferne(it->second.quelle, s);
  offen.erase(it);
}

asio::awaitable<void> RelayServer::Innen::bediene(std::shared_ptr<http::Strom> s, asio::ip::tcp::endpoint gegenueber,
                                                  std::vector<uint8_t> rest, bool anmeldung_erlaubt) {
  struct Aufraeumen {
    Innen& i;
    std::shared_ptr<http::Strom> s;
    ~Aufraeumen() {
      s->schliesse();
      i.entferne_offen(s.get());
    }
  } aufraeumen{*this, s};

  Ergebnis<http::Anfrage> anfrage = fehler("");
  {
    // A client that dawdles over its TLS handshake or its head is cut off.
    http::Frist frist(ioc.get_executor(), *s,
                      std::chrono::steady_clock::now() + std::chrono::microseconds(e.grenzen.kopf_frist_us));
    if (auto ec = co_await s->handschlag_server()) {
      log::debug(server_ziel, "TLS-Handschlag gescheitert",
                 {{"von", gegenueber.address().to_string()}, {"fehler", ec.message()}});
      co_return;
    }
    auto kopf = co_await http::lies_kopf(*s, rest, e.grenzen.max_kopf_bytes);
    if (!kopf) {
      if (!frist.abgelaufen() && kopf.error().text() == "HTTP-Kopf zu groß")
        co_await s->schreibe(asio::buffer(http::antwort(431)));
      co_return;
    }
    anfrage = http::lies_anfrage(*kopf);
    if (!anfrage) {
      co_await s->schreibe(asio::buffer(http::antwort(400, anfrage.error().text())));
      co_return;
    }
  }
  const http::Anfrage& a = *anfrage;
  if (a.pfad == "/relay") {
    if (a.methode != "GET") {
      co_await s->schreibe(asio::buffer(http::antwort(405)));
      co_return;
    }
    const std::string* upgrade = a.feld("Upgrade");
    if (!upgrade || !http::enthaelt_wort(*upgrade, relay_protokoll::upgrade_name)) {
      co_await s->schreibe(asio::buffer(http::antwort(426, "Upgrade: kivra-relay erwartet")));
      co_return;
    }
    const Quelle q = offen.at(s.get()).quelle;
    // Before anything is admitted: each login costs the relay's thread a signature check.
    if (!anmeldung_erlaubt && !darf(anmeldung_adressen, anmeldung_netze, q)) {
      co_await s->schreibe(asio::buffer(anmeldungen_429));
      co_return;
    }
    auto nein = nimm_klient_auf(q);
    std::optional<RelayKern::Nummer> nummer;
    if (!nein) {
      // The core counts the newcomer from its admission on, before the answer is written: a
      // connection admitted meanwhile must not find the core full after its own answer.
      nummer = kern->verbinde(kivra_laufzeit::jetzt_us());
      if (!nummer) nein = Abweisung{503, "Relay voll"};
    }
    if (nein) {
      ++last.abgewiesen;
      log::debug(server_ziel, "Relay-Klient abgewiesen", {{"netz", q.text()}, {"grund", nein->grund}});
      co_await s->schreibe(asio::buffer(http::antwort(nein->status, nein->grund)));
      co_return;
    }
    offen.at(s.get()).nummer = *nummer;
    klienten = kern->anzahl_klienten();
    halboffen.entferne(q, s.get());
    klienten_buch.fuege_ein(q, s.get());
    co_await relay_sitzung(s, *nummer, std::move(rest));
    co_return;
  }
  if (a.pfad.starts_with("/directory/")) {
    if (!darf(anfrage_adressen, anfrage_netze, offen.at(s.get()).quelle)) {
      co_await s->schreibe(asio::buffer(http::antwort(429, "zu viele Anfragen von dieser Adresse, später wieder")));
      co_return;
    }
    co_await verzeichnis_anfrage(*s, a, rest, gegenueber.address());
    co_return;
  }
  co_await s->schreibe(asio::buffer(http::antwort(404)));
}

asio::awaitable<void> RelayServer::Innen::relay_sitzung(std::shared_ptr<http::Strom> s, RelayKern::Nummer nummer,
                                                        std::vector<uint8_t> rest) {
  // The echo port goes along, so a device finds the address echo even when it listens elsewhere.
  std::string antwort =
      fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n{}: {}\r\n\r\n",
                  relay_protokoll::upgrade_name, relay_protokoll::echo_port_feld, udp_adresse.port());
  // The challenge goes out in the same write: whoever reads the upgrade can also log in, even if
  // a newcomer pushes this connection out before the write's completion runs.
  const auto challenge = kern->hole_ausgabe(nummer, kivra_laufzeit::jetzt_us());
  antwort.append(challenge.begin(), challenge.end());
  auto v = std::make_shared<RelayVerbindung>(s, ioc.get_executor());
  v->nummer = nummer;
  relay.emplace(nummer, v);
  const bool gescheitert = bool(co_await s->schreibe(asio::buffer(antwort)));
  if (gescheitert || stoppt || v->zu) {
    kern->getrennt(nummer);
    v->schliesse();
    relay.erase(nummer);
    klienten = kern->anzahl_klienten();
    co_return;
  }
  asio::co_spawn(ioc, schreibe_relay(v), asio::detached);
  if (!rest.empty()) kern->empfange(nummer, rest, kivra_laufzeit::jetzt_us());
  std::vector<uint8_t> puffer(lese_bytes);
  while (!v->zu) {
    auto [ec, n] = co_await s->lies_etwas(asio::buffer(puffer));
    if (ec || v->zu) break;
    kern->empfange(nummer, std::span<const uint8_t>(puffer.data(), n), kivra_laufzeit::jetzt_us());
  }
  if (!v->zu) kern->getrennt(nummer);
  v->schliesse();
  relay.erase(nummer);
  klienten = kern->anzahl_klienten();
}

asio::awaitable<void> RelayServer::Innen::schreibe_relay(std::shared_ptr<RelayVerbindung> v) {
  while (!v->zu) {
    auto aus = kern->hole_ausgabe(v->nummer, kivra_laufzeit::jetzt_us());
    if (aus.empty()) {
      v->wecker.expires_at(asio::steady_timer::time_point::max());
      co_await v->wecker.async_wait(server_als_tupel);
      continue;
    }
    if (co_await v->strom->schreibe(asio::buffer(aus))) break;
  }
  v->strom->schliesse();
}

asio::awaitable<void> RelayServer::Innen::verzeichnis_anfrage(http::Strom& s, const http::Anfrage& a,
                                                              std::vector<uint8_t>& rest,
                                                              const asio::ip::address& von) {
  auto id = id_aus_hex(std::string_view(a.pfad).substr(std::string_view("/directory/").size()));
  if (!id) {
    co_await s.schreibe(asio::buffer(http::antwort(400, "Kennung muss 64 Hexziffern sein")));
    co_return;
  }
  if (a.methode == "GET") {
    auto eintrag = verzeichnis.hole(*id, unix_ms());
    if (!eintrag) {
      co_await s.schreibe(asio::buffer(http::antwort(404)));
      co_return;
    }
    co_await s.schreibe(asio::buffer(
        http::antwort(200, std::string_view(reinterpret_cast<const char*>(eintrag->data()), eintrag->size()),
                      "application/octet-stream")));
    co_return;
  }
  if (a.methode != "PUT") {
    co_await s.schreibe(asio::buffer(http::antwort(405)));
    co_return;
  }
  // Counted before the record is read or checked: refused writes cost the sender too.
  if (!drossel.darf(von, kivra_laufzeit::jetzt_us())) {
    log::debug(server_ziel, "Verzeichnis: zu viele Einträge", {{"von", von.to_string()}});  // no log flood from a flood
    co_await s.schreibe(asio::buffer(http::antwort(429, "zu viele Einträge von dieser Adresse, später wieder")));
    co_return;
  }
  auto n = http::inhalt_laenge(a.felder, max_eintrag_bytes);
  if (!n) {
    co_await s.schreibe(
        asio::buffer(http::antwort(n.error().text().starts_with("Inhalt zu groß") ? 413 : 400, n.error().text())));
    co_return;
  }
  std::vector<uint8_t> koerper;
  {
    http::Frist frist(ioc.get_executor(), s,
                      std::chrono::steady_clock::now() + std::chrono::microseconds(e.grenzen.kopf_frist_us));
    auto k = co_await http::lies_koerper(s, rest, *n);
    if (!k) co_return;
    koerper = std::move(*k);
  }
  auto r = verzeichnis.lege_ab(*id, koerper, unix_ms(), Quelle::von(von));
  if (r.status == 204)
    log::debug(server_ziel, "Verzeichniseintrag gespeichert",
               {{"id", als_hex(std::span<const uint8_t>(id->data(), 8))}});
  else {
    ++last.eintraege_abgelehnt;
    log::debug(server_ziel, "Verzeichniseintrag abgelehnt",
               {{"id", als_hex(std::span<const uint8_t>(id->data(), 8))}, {"grund", r.grund}});
  }
  co_await s.schreibe(asio::buffer(http::antwort(r.status, r.grund)));
}

asio::awaitable<void> RelayServer::Innen::echo_schleife() {
  std::array<uint8_t, 2048> puffer;
  for (;;) {
    asio::ip::udp::endpoint absender;
    auto [ec, n] = co_await echo.async_receive_from(asio::buffer(puffer), absender, server_als_tupel);
    if (stoppt || ec == asio::error::operation_aborted || !echo.is_open()) co_return;
    if (ec) continue;  // e.g. ICMP errors surfacing on the socket
    auto antwort = beantworte_stun(std::span<const uint8_t>(puffer.data(), n), absender);
    if (!antwort) continue;
    // UDP sources can be forged: a bounded rate per address and network, so the echo cannot be
    // aimed at a third party. A device asks again when an answer does not come.
    const Quelle q = Quelle::von(absender.address());
    const uint64_t jetzt = kivra_laufzeit::jetzt_us();
    if (!echo_netze.darf(q.netz, jetzt) || !echo_adressen.darf(q.adresse, jetzt)) {
      ++last.echo_gedrosselt;
      continue;
    }
    // A dropped answer is the sender's retry; never wait on one client.
    std::error_code egal;
    echo.send_to(asio::buffer(*antwort), absender, 0, egal);
  }
}

void RelayServer::Innen::pruefe_sockets(uint64_t jetzt_us) {
  // Two system calls per client: a few times per stall time is enough to catch a stalled one.
  if (jetzt_us - letzte_socketpruefung_us < std::min<uint64_t>(1'000'000, e.grenzen.stau_frist_us / 4)) return;
  letzte_socketpruefung_us = jetzt_us;
  for (auto& [n, v] : relay) {
    if (v->zu) continue;
    if (auto st = lies_socket_stand(v->strom->socket().native_handle()))
      kern->socket_stand(n, st->im_kernel_bytes, st->bestaetigt_bytes, jetzt_us);
  }
}

void RelayServer::Innen::ticke() {
  if (stoppt) return;
  pruefe_sockets(kivra_laufzeit::jetzt_us());
  kern->pruefe_zeiten(kivra_laufzeit::jetzt_us());
  const uint64_t jetzt = kivra_laufzeit::jetzt_us();
  if (jetzt - letzte_aufraeumung_us > 60'000'000) {
    verzeichnis.raeume_auf(unix_ms());
    drossel.raeume_auf(jetzt);
    echo_adressen.raeume_auf(jetzt);
    echo_netze.raeume_auf(jetzt);
    for (Markentabelle* t : {&anmeldung_adressen, &anmeldung_netze, &anfrage_adressen, &anfrage_netze})
      t->raeume_auf(jetzt);
    letzte_aufraeumung_us = jetzt;
  }
  if (jetzt - letzter_lastbericht_us > lastbericht_us) {
    const uint64_t eintraege = verzeichnis.verdraengt() - eintraege_gemeldet;
    eintraege_gemeldet = verzeichnis.verdraengt();
    const auto& z = kern->zaehler();
    const uint64_t abgelehnt = z.abgelehnt - kern_gemeldet.abgelehnt, getrennt = z.getrennt - kern_gemeldet.getrennt;
    kern_gemeldet = z;
    if (last.abgewiesen || last.verdraengt || last.echo_gedrosselt || last.gedrosselt || last.eintraege_abgelehnt ||
        last.annehmen_gescheitert || eintraege || abgelehnt || getrennt)
      log::warn(server_ziel, "Grenzen je Quelle greifen",
                {{"abgewiesen", last.abgewiesen},
                 {"verdraengt", last.verdraengt},
                 {"gedrosselt", last.gedrosselt},
                 {"echo_gedrosselt", last.echo_gedrosselt},
                 {"eintraege_verdraengt", eintraege},
                 {"eintraege_abgelehnt", last.eintraege_abgelehnt},
                 {"anmeldungen_abgelehnt", abgelehnt},
                 {"klienten_getrennt", getrennt},
                 {"annehmen_gescheitert", last.annehmen_gescheitert},
                 {"halboffen", halboffen.anzahl()},
                 {"klienten", kern->anzahl_klienten()}});
    last = {};
    letzter_lastbericht_us = jetzt;
  }
  takt.expires_after(std::chrono::milliseconds(100));
  takt.async_wait([this](std::error_code ec) {
    if (!ec) ticke();
  });
}

void RelayServer::Innen::stoppe_alles() {
  stoppt = true;
  std::error_code egal;
  akzeptor.close(egal);
  echo.close(egal);
  takt.cancel();
  for (auto& [n, v] : relay) v->schliesse();
  for (auto& [z, o] : offen) o.strom->schliesse();
}

RelayServer::RelayServer(std::unique_ptr<Innen> i) : innen_(std::move(i)) {}

Ergebnis<std::unique_ptr<RelayServer>> RelayServer::starte(RelayEinstellungen e) {
  constexpr std::string_view kontext = "Relay startet nicht";
  auto ep = lies_listen(e.listen);
  if (!ep) return fehler(std::move(ep.error()).mit_kontext(std::string(kontext)));
  auto i = std::make_unique<Innen>(std::move(e));
  Innen* p = i.get();
  if (!p->e.zertifikat_datei.empty() || !p->e.schluessel_datei.empty()) {
    if (p->e.zertifikat_datei.empty() || p->e.schluessel_datei.empty())
      return fehler(Fehler("Zertifikat und Schlüssel nur zusammen").mit_kontext(std::string(kontext)));
    p->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    std::error_code ec;
    p->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                        ec);
    p->tls->use_certificate_chain_file(p->e.zertifikat_datei, ec);
    if (ec)
      return fehler(Fehler::aus_system(fmt::format("Zertifikat {} nicht lesbar", p->e.zertifikat_datei), ec)
                        .mit_kontext(std::string(kontext)));
    p->tls->use_private_key_file(p->e.schluessel_datei, asio::ssl::context::pem, ec);
    if (ec)
      return fehler(Fehler::aus_system(fmt::format("Schlüssel {} nicht lesbar", p->e.schluessel_datei), ec)
                        .mit_kontext(std::string(kontext)));
  }
  std::error_code ec;
  // Any free port ("…:0") means one free for TCP and UDP alike: the echo takes the number the
  // kernel gave the listener, which another program may hold for UDP; then another number.
  const bool beliebig = ep->port() == 0 && !p->e.echo_port;
  std::vector<asio::ip::tcp::acceptor> verworfen;  // held until then, so the kernel gives new numbers
  for (int versuch = 0;; ++versuch) {
    ec.clear();
    p->akzeptor.open(ep->protocol(), ec);
    if (!ec) p->akzeptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) p->akzeptor.bind(*ep, ec);
    if (!ec) p->akzeptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return fehler(
          Fehler::aus_system(fmt::format("{} nicht belegbar", p->e.listen), ec).mit_kontext(std::string(kontext)));
    p->tcp_adresse = p->akzeptor.local_endpoint();
    const asio::ip::udp::endpoint udp_ep(p->tcp_adresse.address(), p->e.echo_port.value_or(p->tcp_adresse.port()));
    p->echo.open(udp_ep.protocol(), ec);
    if (!ec) p->echo.bind(udp_ep, ec);
    if (!ec) break;
    if (!beliebig || ec != asio::error::address_in_use || versuch >= 20)
      return fehler(Fehler::aus_system(fmt::format("UDP-Port {} für das Adressecho nicht belegbar", udp_ep.port()), ec)
                        .mit_kontext(std::string(kontext)));
    std::error_code egal;
    p->echo.close(egal);
    verworfen.push_back(std::exchange(p->akzeptor, asio::ip::tcp::acceptor(p->ioc)));
  }
  p->udp_adresse = p->echo.local_endpoint();

  p->kern = std::make_unique<RelayKern>(
      p->e.grenzen,
      [p](RelayKern::Nummer n) {
        if (auto it = p->relay.find(n); it != p->relay.end()) it->second->wecker.cancel();
      },
      [p](RelayKern::Nummer n, std::string_view grund) {
        auto it = p->relay.find(n);
        if (it == p->relay.end()) return;
        // What waits for a receiver that does not read is dropped with the connection; closed
        // politely, the kernel would keep it for minutes.
        if (grund == "liest nicht") setze_abbruch_beim_schliessen(it->second->strom->socket().native_handle());
        it->second->schliesse();
      });

  asio::co_spawn(p->ioc, p->nimm_an(), asio::detached);
  asio::co_spawn(p->ioc, p->echo_schleife(), asio::detached);
  p->ticke();
  p->faden = std::thread([p] {
    kivra_laufzeit::benenne_faden("kivra-relay");
    p->ioc.run();
  });
  log::info(server_ziel, "Relay gestartet",
            {{"adresse", fmt::format("{}:{}", p->tcp_adresse.address().to_string(), p->tcp_adresse.port())},
             {"echo_port", p->udp_adresse.port()},
             {"tls", p->tls ? "ja" : "nein"}});
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(i)));
}

RelayServer::~RelayServer() { beende(); }

void RelayServer::beende() {
  if (!innen_) return;
  std::lock_guard l(innen_->beende_sperre);
  if (innen_->beendet) return;
  innen_->beendet = true;
  Innen* p = innen_.get();
  asio::post(p->ioc, [p] { p->stoppe_alles(); });
  if (p->faden.joinable()) p->faden.join();
  log::info(server_ziel, "Relay beendet");
}

asio::ip::tcp::endpoint RelayServer::adresse() const { return innen_->tcp_adresse; }
asio::ip::udp::endpoint RelayServer::echo_adresse() const { return innen_->udp_adresse; }
size_t RelayServer::anzahl_klienten() const { return innen_->klienten; }

std::string RelayServer::url() const {
  const auto& a = innen_->tcp_adresse;
  const std::string host = a.address().is_v6() ? fmt::format("[{}]", a.address().to_string()) : a.address().to_string();
  return fmt::format("{}://{}:{}/", innen_->tls ? "https" : "http", host, a.port());
}

}  // namespace kivra_p2p
