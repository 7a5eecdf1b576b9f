// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_laufzeit/zeit.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/stun.hpp>
#include <kivra_p2p/verzeichnis.hpp>

#include "http.hpp"
#include "relay_kern.hpp"
#include "verzeichnis_speicher.hpp"

namespace kivra_p2p {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;
namespace log = kivra_laufzeit::protokoll;

namespace {
constexpr std::string_view ziel = "kivra_relay";
constexpr auto als_tupel = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t lese_bytes = 16 * 1024;
// Connections that have not (yet) upgraded: bounded on top of the relay clients, each for at
// most the head time limit.
constexpr size_t max_offen_zusatz = 512;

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
  std::unordered_set<std::shared_ptr<http::Strom>> offen;
  bool stoppt = false;
  uint64_t letzte_aufraeumung_us = 0;
  std::atomic<size_t> klienten{0};
  asio::ip::tcp::endpoint tcp_adresse;
  asio::ip::udp::endpoint udp_adresse;
  std::thread faden;
  std::mutex beende_sperre;
  bool beendet = false;

  explicit Innen(RelayEinstellungen ein)
      : e(std::move(ein)),
        verzeichnis(e.grenzen.max_verzeichnis_eintraege),
        drossel(e.grenzen.verzeichnis_schreiben_pro_s, e.grenzen.verzeichnis_schreiben_stoss, e.grenzen.max_drossel_quellen) {}

  asio::awaitable<void> nimm_an();
  asio::awaitable<void> bediene(std::shared_ptr<http::Strom> s, asio::ip::tcp::endpoint gegenueber);
  asio::awaitable<void> relay_sitzung(std::shared_ptr<http::Strom> s, std::vector<uint8_t> rest);
  asio::awaitable<void> schreibe_relay(std::shared_ptr<RelayVerbindung> v);
  asio::awaitable<void> verzeichnis_anfrage(http::Strom& s, const http::Anfrage& a, std::vector<uint8_t>& rest,
                                            const asio::ip::address& von);
  asio::awaitable<void> echo_schleife();
  void ticke();
  void stoppe_alles();
};

asio::awaitable<void> RelayServer::Innen::nimm_an() {
  for (;;) {
    auto [ec, sock] = co_await akzeptor.async_accept(als_tupel);
    if (stoppt) co_return;
    if (ec) {
      // Out of descriptors and the like: keep serving the connections we have.
      log::warn(ziel, "Annehmen gescheitert", {{"fehler", ec.message()}});
      asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
      co_await pause.async_wait(als_tupel);
      continue;
    }
    std::error_code egal;
    const auto gegenueber = sock.remote_endpoint(egal);
    if (offen.size() >= e.grenzen.max_klienten + max_offen_zusatz) {
      log::warn(ziel, "Verbindung abgelehnt: zu viele", {{"von", gegenueber.address().to_string()}});
      sock.close(egal);
      continue;
    }
    sock.set_option(asio::ip::tcp::no_delay(true), egal);
    auto s = tls ? std::make_shared<http::Strom>(std::move(sock), *tls) : std::make_shared<http::Strom>(std::move(sock));
    offen.insert(s);
    asio::co_spawn(ioc, bediene(s, gegenueber), asio::detached);
  }
}

asio::awaitable<void> RelayServer::Innen::bediene(std::shared_ptr<http::Strom> s, asio::ip::tcp::endpoint gegenueber) {
  struct Aufraeumen {
    Innen& i;
    std::shared_ptr<http::Strom> s;
    ~Aufraeumen() {
      s->schliesse();
      i.offen.erase(s);
    }
  } aufraeumen{*this, s};

  std::vector<uint8_t> rest;
  Ergebnis<http::Anfrage> anfrage = fehler("");
  {
    // A client that dawdles over its TLS handshake or its head is cut off.
    http::Frist frist(ioc.get_executor(), *s, std::chrono::steady_clock::now() + std::chrono::microseconds(e.grenzen.kopf_frist_us));
    if (auto ec = co_await s->handschlag_server()) {
      log::debug(ziel, "TLS-Handschlag gescheitert", {{"von", gegenueber.address().to_string()}, {"fehler", ec.message()}});
      co_return;
    }
    auto kopf = co_await http::lies_kopf(*s, rest, e.grenzen.max_kopf_bytes);
    if (!kopf) {
      if (!frist.abgelaufen() && kopf.error().text() == "HTTP-Kopf zu groß") co_await s->schreibe(asio::buffer(http::antwort(431)));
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
    if (kern->anzahl_klienten() >= e.grenzen.max_klienten) {
      log::warn(ziel, "Relay voll", {{"von", gegenueber.address().to_string()}});
      co_await s->schreibe(asio::buffer(http::antwort(503, "Relay voll")));
      co_return;
    }
    co_await relay_sitzung(s, std::move(rest));
    co_return;
  }
  if (a.pfad.starts_with("/directory/")) {
    co_await verzeichnis_anfrage(*s, a, rest, gegenueber.address());
    co_return;
  }
  co_await s->schreibe(asio::buffer(http::antwort(404)));
}

asio::awaitable<void> RelayServer::Innen::relay_sitzung(std::shared_ptr<http::Strom> s, std::vector<uint8_t> rest) {
  // The echo port goes along, so a device finds the address echo even when it listens elsewhere.
  const std::string antwort = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n{}: {}\r\n\r\n",
      relay_protokoll::upgrade_name, relay_protokoll::echo_port_feld, udp_adresse.port());
  if (co_await s->schreibe(asio::buffer(antwort))) co_return;
  if (stoppt) co_return;
  auto nummer = kern->verbinde(kivra_laufzeit::jetzt_us());
  if (!nummer) co_return;
  auto v = std::make_shared<RelayVerbindung>(s, ioc.get_executor());
  v->nummer = *nummer;
  relay.emplace(*nummer, v);
  klienten = kern->anzahl_klienten();
  asio::co_spawn(ioc, schreibe_relay(v), asio::detached);
  if (!rest.empty()) kern->empfange(*nummer, rest, kivra_laufzeit::jetzt_us());
  std::vector<uint8_t> puffer(lese_bytes);
  while (!v->zu) {
    auto [ec, n] = co_await s->lies_etwas(asio::buffer(puffer));
    if (ec || v->zu) break;
    kern->empfange(*nummer, std::span<const uint8_t>(puffer.data(), n), kivra_laufzeit::jetzt_us());
  }
  if (!v->zu) kern->getrennt(*nummer);
  v->schliesse();
  relay.erase(*nummer);
  klienten = kern->anzahl_klienten();
}

asio::awaitable<void> RelayServer::Innen::schreibe_relay(std::shared_ptr<RelayVerbindung> v) {
  while (!v->zu) {
    auto aus = kern->hole_ausgabe(v->nummer, kivra_laufzeit::jetzt_us());
    if (aus.empty()) {
      v->wecker.expires_at(asio::steady_timer::time_point::max());
      co_await v->wecker.async_wait(als_tupel);
      continue;
    }
    if (co_await v->strom->schreibe(asio::buffer(aus))) break;
  }
  v->strom->schliesse();
}

asio::awaitable<void> RelayServer::Innen::verzeichnis_anfrage(http::Strom& s, const http::Anfrage& a, std::vector<uint8_t>& rest,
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
        http::antwort(200, std::string_view(reinterpret_cast<const char*>(eintrag->data()), eintrag->size()), "application/octet-stream")));
    co_return;
  }
  if (a.methode != "PUT") {
    co_await s.schreibe(asio::buffer(http::antwort(405)));
    co_return;
  }
  // Counted before the record is read or checked: refused writes cost the sender too.
  if (!drossel.darf(von, kivra_laufzeit::jetzt_us())) {
    log::debug(ziel, "Verzeichnis: zu viele Einträge", {{"von", von.to_string()}});  // no log flood from a flood
    co_await s.schreibe(asio::buffer(http::antwort(429, "zu viele Einträge von dieser Adresse, später wieder")));
    co_return;
  }
  auto n = http::inhalt_laenge(a.felder, max_eintrag_bytes);
  if (!n) {
    co_await s.schreibe(asio::buffer(http::antwort(n.error().text().starts_with("Inhalt zu groß") ? 413 : 400, n.error().text())));
    co_return;
  }
  std::vector<uint8_t> koerper;
  {
    http::Frist frist(ioc.get_executor(), s, std::chrono::steady_clock::now() + std::chrono::microseconds(e.grenzen.kopf_frist_us));
    auto k = co_await http::lies_koerper(s, rest, *n);
    if (!k) co_return;
    koerper = std::move(*k);
  }
  auto r = verzeichnis.lege_ab(*id, koerper, unix_ms());
  if (r.status == 204)
    log::debug(ziel, "Verzeichniseintrag gespeichert", {{"id", als_hex(std::span<const uint8_t>(id->data(), 8))}});
  else
    log::info(ziel, "Verzeichniseintrag abgelehnt", {{"id", als_hex(std::span<const uint8_t>(id->data(), 8))}, {"grund", r.grund}});
  co_await s.schreibe(asio::buffer(http::antwort(r.status, r.grund)));
}

asio::awaitable<void> RelayServer::Innen::echo_schleife() {
  std::array<uint8_t, 2048> puffer;
  for (;;) {
    asio::ip::udp::endpoint absender;
    auto [ec, n] = co_await echo.async_receive_from(asio::buffer(puffer), absender, als_tupel);
    if (stoppt || ec == asio::error::operation_aborted || !echo.is_open()) co_return;
    if (ec) continue;  // e.g. ICMP errors surfacing on the socket
    auto antwort = beantworte_stun(std::span<const uint8_t>(puffer.data(), n), absender);
    if (!antwort) continue;
    // A dropped answer is the sender's retry; never wait on one client.
    std::error_code egal;
    echo.send_to(asio::buffer(*antwort), absender, 0, egal);
  }
}

void RelayServer::Innen::ticke() {
  if (stoppt) return;
  kern->pruefe_zeiten(kivra_laufzeit::jetzt_us());
  const uint64_t jetzt = kivra_laufzeit::jetzt_us();
  if (jetzt - letzte_aufraeumung_us > 60'000'000) {
    verzeichnis.raeume_auf(unix_ms());
    drossel.raeume_auf(jetzt);
    letzte_aufraeumung_us = jetzt;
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
  for (auto& s : offen) s->schliesse();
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
    p->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                            asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                        ec);
    p->tls->use_certificate_chain_file(p->e.zertifikat_datei, ec);
    if (ec) return fehler(Fehler::aus_system(fmt::format("Zertifikat {} nicht lesbar", p->e.zertifikat_datei), ec).mit_kontext(std::string(kontext)));
    p->tls->use_private_key_file(p->e.schluessel_datei, asio::ssl::context::pem, ec);
    if (ec) return fehler(Fehler::aus_system(fmt::format("Schlüssel {} nicht lesbar", p->e.schluessel_datei), ec).mit_kontext(std::string(kontext)));
  }
  std::error_code ec;
  p->akzeptor.open(ep->protocol(), ec);
  if (!ec) p->akzeptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) p->akzeptor.bind(*ep, ec);
  if (!ec) p->akzeptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fehler(Fehler::aus_system(fmt::format("{} nicht belegbar", p->e.listen), ec).mit_kontext(std::string(kontext)));
  p->tcp_adresse = p->akzeptor.local_endpoint();
  const asio::ip::udp::endpoint udp_ep(p->tcp_adresse.address(), p->e.echo_port.value_or(p->tcp_adresse.port()));
  p->echo.open(udp_ep.protocol(), ec);
  if (!ec) p->echo.bind(udp_ep, ec);
  if (ec)
    return fehler(Fehler::aus_system(fmt::format("UDP-Port {} für das Adressecho nicht belegbar", udp_ep.port()), ec)
                      .mit_kontext(std::string(kontext)));
  p->udp_adresse = p->echo.local_endpoint();

  p->kern = std::make_unique<RelayKern>(
      p->e.grenzen,
      [p](RelayKern::Nummer n) {
        if (auto it = p->relay.find(n); it != p->relay.end()) it->second->wecker.cancel();
      },
      [p](RelayKern::Nummer n, std::string_view) {
        if (auto it = p->relay.find(n); it != p->relay.end()) it->second->schliesse();
      });

  asio::co_spawn(p->ioc, p->nimm_an(), asio::detached);
  asio::co_spawn(p->ioc, p->echo_schleife(), asio::detached);
  p->ticke();
  p->faden = std::thread([p] {
    pthread_setname_np(pthread_self(), "kivra-relay");
    p->ioc.run();
  });
  log::info(ziel, "Relay gestartet",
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
  log::info(ziel, "Relay beendet");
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
