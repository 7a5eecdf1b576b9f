// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The relay in public under abuse from a few networks: half-open connections, idle logged-in
// clients, directory floods. Each attacker binds to its own loopback addresses (127.1.x.y and so on:
// other /24 networks than the devices' 127.0.0.1), and meanwhile a pair that was there before and
// newcomers keep being served.

#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_protokoll.hpp>
#include <kivra_p2p/verzeichnis.hpp>

#include "relay_test_hilfe.hpp"

namespace kivra_p2p {
namespace {

namespace rp = relay_protokoll;
using namespace std::chrono_literals;
using asio::ip::tcp;
using test::warte_bis;
constexpr auto als_tupel = asio::experimental::as_tuple(asio::use_awaitable);

asio::ip::address ip(const std::string& t) { return asio::ip::make_address(t); }

// Both ends of every connection live in this process.
bool genug_dateien(rlim_t noetig) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur < noetig && r.rlim_max >= noetig) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  return getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= noetig;
}

std::unique_ptr<RelayServer> starte_relay(RelayGrenzen g = {}) {
  RelayEinstellungen e;
  e.listen = "127.0.0.1:0";
  e.grenzen = g;
  auto r = RelayServer::starte(e);
  EXPECT_TRUE(r) << r.error().voll();
  return r ? std::move(*r) : nullptr;
}

// Holds connections from chosen source addresses on a thread of its own: either half-open (TCP
// up, nothing sent) or logged in and idle. A connection the relay closes comes back after a
// short pause, as an attacker's would.
class Angreifer {
 public:
  explicit Angreifer(tcp::endpoint ziel) : ziel_(ziel), arbeit_(asio::make_work_guard(ioc_)) {}
  ~Angreifer() {
    stopp_ = true;
    arbeit_.reset();
    ioc_.stop();
    if (faden_.joinable()) faden_.join();
  }
  void halte(const asio::ip::address& von, size_t n, bool anmelden) {
    for (size_t i = 0; i < n; ++i) asio::co_spawn(ioc_, verbindung(von, anmelden), asio::detached);
  }
  void los() {
    faden_ = std::thread([this] { ioc_.run(); });
  }
  size_t offen() const { return offen_; }
  size_t verbindungen() const { return verbindungen_; }  // TCP connections made so far
  size_t angemeldet() const { return angemeldet_; }

 private:
  asio::awaitable<void> verbindung(asio::ip::address von, bool anmelden) {
    const auto schluessel = Schluesselpaar::neu();
    while (!stopp_) {
      tcp::socket s(ioc_);
      std::error_code ec;
      s.open(tcp::v4(), ec);
      if (!ec) s.bind(tcp::endpoint(von, 0), ec);
      if (!ec) std::tie(ec) = co_await s.async_connect(ziel_, als_tupel);
      if (!ec) {
        ++offen_;
        ++verbindungen_;
        bool drin = false;
        if (anmelden) drin = co_await melde_an(s, schluessel);
        if (drin) ++angemeldet_;
        std::array<uint8_t, 4096> b;
        for (;;) {
          auto [e2, n] = co_await s.async_read_some(asio::buffer(b), als_tupel);
          if (e2 || stopp_) break;
        }
        if (drin) --angemeldet_;
        --offen_;
      }
      asio::steady_timer pause(ioc_, 200ms);
      co_await pause.async_wait(als_tupel);
    }
  }
  asio::awaitable<bool> melde_an(tcp::socket& s, const Schluesselpaar& schluessel) {
    const std::string anfrage = "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: kivra-relay\r\n\r\n";
    auto [e1, n1] = co_await asio::async_write(s, asio::buffer(anfrage), als_tupel);
    if (e1) co_return false;
    asio::streambuf puffer;
    auto [e2, kopf_n] = co_await asio::async_read_until(s, puffer, "\r\n\r\n", als_tupel);
    if (e2) co_return false;
    std::string kopf(asio::buffers_begin(puffer.data()), asio::buffers_begin(puffer.data()) + kopf_n);
    puffer.consume(kopf_n);
    if (!kopf.starts_with("HTTP/1.1 101 ")) co_return false;
    auto rahmen = [&]() -> asio::awaitable<std::optional<rp::Rahmen>> {
      if (puffer.size() < rp::kopf_bytes) {
        auto [e, n] =
            co_await asio::async_read(s, puffer, asio::transfer_at_least(rp::kopf_bytes - puffer.size()), als_tupel);
        if (e) co_return std::nullopt;
      }
      std::array<uint8_t, rp::kopf_bytes> k;
      asio::buffer_copy(asio::buffer(k), puffer.data());
      const size_t laenge = (size_t{k[1]} << 24) | (size_t{k[2]} << 16) | (size_t{k[3]} << 8) | k[4];
      if (puffer.size() < rp::kopf_bytes + laenge) {
        auto [e, n] = co_await asio::async_read(
            s, puffer, asio::transfer_at_least(rp::kopf_bytes + laenge - puffer.size()), als_tupel);
        if (e) co_return std::nullopt;
      }
      puffer.consume(rp::kopf_bytes);
      rp::Rahmen r{static_cast<rp::Typ>(k[0]), std::vector<uint8_t>(laenge)};
      asio::buffer_copy(asio::buffer(r.nutzlast), puffer.data());
      puffer.consume(laenge);
      co_return r;
    };
    auto ch = co_await rahmen();
    if (!ch || ch->typ != rp::Typ::Challenge) co_return false;
    const auto anmeldung = rp::kodiere_anmeldung(ch->nutzlast, schluessel);
    auto [e3, n3] = co_await asio::async_write(s, asio::buffer(anmeldung), als_tupel);
    if (e3) co_return false;
    auto ok = co_await rahmen();
    co_return ok && ok->typ == rp::Typ::Ok;
  }

  tcp::endpoint ziel_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> arbeit_;
  std::thread faden_;
  std::atomic<bool> stopp_{false};
  std::atomic<size_t> offen_{0}, angemeldet_{0}, verbindungen_{0};
};

// A relay client on a blocking socket of its own, from a chosen source address: logs in (or
// tries to, with a wrong signature) and then does only what the test tells it.
class RohKlient {
 public:
  RohKlient(const tcp::endpoint& ziel, const asio::ip::address& von, int empfangspuffer = 0) : s_(ioc_) {
    std::error_code ec;
    s_.open(tcp::v4(), ec);
    if (empfangspuffer > 0) s_.set_option(asio::socket_base::receive_buffer_size(empfangspuffer), ec);
    if (!ec) s_.bind(tcp::endpoint(von, 0), ec);
    if (!ec) s_.connect(ziel, ec);
    verbunden_ = !ec;
  }
  // The upgrade and the login; with `faelschen` the signature is over another challenge.
  // The status of the upgrade answer (0 when none came), and whether the relay said Ok.
  std::pair<int, bool> melde_an(const Schluesselpaar& schluessel, bool faelschen = false) {
    if (!verbunden_) return {0, false};
    std::error_code ec;
    asio::write(s_,
                asio::buffer(std::string_view(
                    "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: kivra-relay\r\n\r\n")),
                ec);
    asio::streambuf puffer;
    const size_t n = asio::read_until(s_, puffer, "\r\n\r\n", ec);
    if (ec) return {0, false};
    const std::string kopf(asio::buffers_begin(puffer.data()), asio::buffers_begin(puffer.data()) + n);
    puffer.consume(n);
    const int status = kopf.size() >= 12 ? std::atoi(kopf.substr(9, 3).c_str()) : 0;
    if (status != 101) return {status, false};
    std::vector<uint8_t> rest(asio::buffers_begin(puffer.data()), asio::buffers_end(puffer.data()));
    leser_.fuettere(rest);
    auto ch = rahmen();
    if (!ch || ch->typ != rp::Typ::Challenge) return {status, false};
    if (faelschen) ch->nutzlast[0] ^= 1;
    asio::write(s_, asio::buffer(rp::kodiere_anmeldung(ch->nutzlast, schluessel)), ec);
    auto ok = rahmen();
    return {status, ok && ok->typ == rp::Typ::Ok};
  }
  bool sende(const std::vector<uint8_t>& rahmen) {
    std::error_code ec;
    asio::write(s_, asio::buffer(rahmen), ec);
    return !ec;
  }
  // Whether the relay has cut the connection; looks without reading what waits in it.
  bool getrennt() {
    pollfd p{s_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  uint16_t port() {
    std::error_code ec;
    return s_.local_endpoint(ec).port();
  }

 private:
  std::optional<rp::Rahmen> rahmen() {
    std::array<uint8_t, 4096> b;
    for (;;) {
      auto r = leser_.naechster();
      if (!r) return std::nullopt;
      if (*r) return std::move(**r);
      std::error_code ec;
      const size_t n = s_.read_some(asio::buffer(b), ec);
      if (ec) return std::nullopt;
      leser_.fuettere(std::span<const uint8_t>(b.data(), n));
    }
  }
  asio::io_context ioc_;
  tcp::socket s_;
  bool verbunden_ = false;
  rp::RahmenLeser leser_;
};

// Bytes the relay's sockets to these peers (one address, several ports) still hold unacknowledged:
// tx_queue in /proc/net/tcp, what SIOCOUTQ reports. Addresses stand there as the bytes in memory.
// Each socket counts once: the file is read in pieces while other sockets come and go, and the
// kernel's walk over its table then shows one socket several times (one showed 8 times, which
// made 149 KB read as 1.2 MB). `zeilen` gets the counted lines, for a failure's message.
size_t unbestaetigt_an(const tcp::endpoint& relay, const asio::ip::address& gegen,
                       const std::set<uint16_t>& gegen_ports, std::string* zeilen = nullptr) {
  const auto als_zahl = [](const asio::ip::address& a) {
    const auto b = a.to_v4().to_bytes();
    uint32_t z = 0;
    std::memcpy(&z, b.data(), sizeof z);
    return z;
  };
  std::ifstream f("/proc/net/tcp");
  std::string zeile;
  std::getline(f, zeile);
  std::map<unsigned, std::pair<unsigned long, std::string>> je_port;  // the receiver's port: tx, line
  while (std::getline(f, zeile)) {
    unsigned lokal_ip = 0, lokal_port = 0, gegen_ip = 0, gegen_port = 0, zustand = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(zeile.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &lokal_ip, &lokal_port, &gegen_ip, &gegen_port,
                    &zustand, &tx, &rx) != 7)
      continue;
    if (lokal_ip == als_zahl(relay.address()) && lokal_port == relay.port() && gegen_ip == als_zahl(gegen) &&
        gegen_ports.contains(static_cast<uint16_t>(gegen_port)))
      je_port[gegen_port] = {tx, zeile};
  }
  size_t summe = 0;
  for (const auto& [port, wert] : je_port) {
    summe += wert.first;
    if (zeilen) *zeilen += wert.second + "\n";
  }
  return summe;
}

TEST(RelayMissbrauch, nicht_lesende_empfaenger_werden_getrennt_und_binden_wenig_kernspeicher) {
  // Receivers that log in, send keep-alives and never read, while their peers push at 2 MiB/s:
  // the relay's queue drains into the kernel, so only counting the kernel's bytes finds them.
  // (The receivers' own buffers take little: a socket that is not read does not grow its window.)
  constexpr size_t paare = 8;
  RelayGrenzen g;
  g.max_klienten = 2 * paare + 2;
  g.stau_frist_us = 2'000'000;
  g.sendepuffer_bytes = 64 * 1024;
  auto server = starte_relay(g);
  ASSERT_TRUE(server);
  const auto relay = server->adresse();

  std::vector<std::unique_ptr<RohKlient>> empfaenger, sender;
  std::vector<Schluesselpaar> empfaenger_schluessel;
  std::set<uint16_t> empfaenger_ports;
  for (size_t i = 0; i < paare; ++i) {
    empfaenger_schluessel.push_back(Schluesselpaar::neu());
    empfaenger.push_back(std::make_unique<RohKlient>(relay, ip("127.4.0.1")));
    ASSERT_TRUE(empfaenger.back()->melde_an(empfaenger_schluessel.back()).second);
    empfaenger_ports.insert(empfaenger.back()->port());
    sender.push_back(std::make_unique<RohKlient>(relay, ip("127.4.1.1")));
    ASSERT_TRUE(sender.back()->melde_an(Schluesselpaar::neu()).second);
  }

  std::atomic<bool> stopp{false};
  std::vector<std::thread> faeden;
  for (size_t i = 0; i < paare; ++i)
    faeden.emplace_back([&, i] {
      const auto rahmen =
          rp::kodiere_mit_id(rp::Typ::Senden, empfaenger_schluessel[i].oeffentlich, std::vector<uint8_t>(16 * 1024, 7));
      const auto keepalive = rp::kodiere(rp::Typ::KeepAlive, {});
      // 1.5 MiB each: less than the kernel would take on its own, so the relay's queue never
      // waits for it.
      for (int n = 0; !stopp && n < 1500; ++n) {
        if (n < 96 && !sender[i]->sende(rahmen)) break;
        if (n % 40 == 0) empfaenger[i]->sende(keepalive);
        std::this_thread::sleep_for(8ms);
      }
    });

  const auto anfang = std::chrono::steady_clock::now();
  std::vector<std::optional<std::chrono::milliseconds>> getrennt_nach(paare);
  size_t hoechstens_unbestaetigt = 0;
  std::string hoechste_zeilen;  // /proc/net/tcp at the highest sum
  while (std::chrono::steady_clock::now() - anfang < 12s) {
    std::string zeilen;
    if (const size_t n = unbestaetigt_an(relay, ip("127.4.0.1"), empfaenger_ports, &zeilen);
        n > hoechstens_unbestaetigt) {
      hoechstens_unbestaetigt = n;
      hoechste_zeilen = std::move(zeilen);
    }
    bool alle = true;
    for (size_t i = 0; i < paare; ++i) {
      if (!getrennt_nach[i] && empfaenger[i]->getrennt())
        getrennt_nach[i] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - anfang);
      alle = alle && getrennt_nach[i];
    }
    if (alle) break;
    std::this_thread::sleep_for(20ms);
  }
  stopp = true;
  for (auto& f : faeden) f.join();

  // The stall time of 2 s, and a few seconds more for the first bytes to fill the buffers and a
  // loaded machine's tick.
  for (size_t i = 0; i < paare; ++i) {
    ASSERT_TRUE(getrennt_nach[i]) << "Empfänger " << i << " nie getrennt";
    EXPECT_LT(*getrennt_nach[i], 8s) << "Empfänger " << i;
  }
  // Each socket's send buffer books twice the value set; a segment or two (64 KiB on loopback) may go past it.
  EXPECT_LE(hoechstens_unbestaetigt, paare * (2 * g.sendepuffer_bytes + 128 * 1024)) << hoechste_zeilen;
}

TEST(RelayMissbrauch, halboffene_verbindungen_einer_adresse_sperren_ihre_geraete_nicht_aus) {
  // A slowloris at the per-address limit, reopening whatever the relay closes, and a device
  // behind the same address that asks the directory and logs in.
  RelayGrenzen g;
  g.kopf_frist_us = 60'000'000;  // the slowloris' connections stay for the whole test
  auto server = starte_relay(g);
  ASSERT_TRUE(server);
  const auto geteilt = ip("127.5.0.1");
  Angreifer angreifer(server->adresse());
  angreifer.halte(geteilt, g.max_halboffen_pro_adresse, false);
  angreifer.los();
  ASSERT_TRUE(warte_bis([&] { return angreifer.offen() >= g.max_halboffen_pro_adresse; }, 20s));

  // A few tries, as a device's retries would, a second and a half apart: the slowloris' newest
  // connections give way once they had their second.
  const auto schluessel = Schluesselpaar::neu();
  int status = 0;
  for (int versuch = 0; versuch < 3 && status == 0; ++versuch) {
    std::this_thread::sleep_for(1500ms);
    asio::io_context ioc;
    tcp::socket s(ioc);
    std::error_code ec;
    s.open(tcp::v4(), ec);
    if (!ec) s.bind(tcp::endpoint(geteilt, 0), ec);
    if (!ec) s.connect(server->adresse(), ec);
    const std::string anfrage =
        fmt::format("GET /directory/{} HTTP/1.1\r\nHost: x\r\n\r\n", als_hex(schluessel.oeffentlich));
    if (!ec) asio::write(s, asio::buffer(anfrage), ec);
    asio::streambuf antwort;
    if (!ec) asio::read_until(s, antwort, "\r\n", ec);
    const std::string zeile(asio::buffers_begin(antwort.data()), asio::buffers_end(antwort.data()));
    if (!ec && zeile.starts_with("HTTP/1.1 ")) status = std::atoi(zeile.substr(9, 3).c_str());
  }
  EXPECT_EQ(status, 404);
  bool angemeldet = false;
  for (int versuch = 0; versuch < 3 && !angemeldet; ++versuch) {
    std::this_thread::sleep_for(1500ms);
    angemeldet = RohKlient(server->adresse(), geteilt).melde_an(schluessel).second;
  }
  EXPECT_TRUE(angemeldet);
}

TEST(RelayMissbrauch, tausend_falsche_anmeldungen_schreiben_wenige_logzeilen) {
  namespace log = kivra_laufzeit::protokoll;
  std::mutex m;
  size_t zeilen = 0;
  uint64_t gezaehlt = 0;
  log::setze_abnehmer([&](const log::Ereignis& ev) {
    if (ev.stufe < log::Stufe::Info || ev.ziel != "kivra_relay") return;
    std::lock_guard l(m);
    ++zeilen;
    if (const std::string* n = ev.feld("anmeldungen_abgelehnt")) gezaehlt += std::stoull(*n);
  });
  {
    auto server = starte_relay();
    ASSERT_TRUE(server);
    // From 1,000 addresses in four networks, so that no limit per source refuses them first.
    for (int i = 0; i < 1000; ++i) {
      RohKlient k(server->adresse(), ip(fmt::format("127.6.{}.{}", i / 250, i % 250 + 1)));
      EXPECT_FALSE(k.melde_an(Schluesselpaar::neu(), true).second);
    }
    // Summed up in the load report, at most every 10 s.
    EXPECT_TRUE(warte_bis(
        [&] {
          std::lock_guard l(m);
          return gezaehlt >= 1000;
        },
        30s))
        << gezaehlt;
  }
  log::setze_abnehmer({});
  // Started, one or two reports, stopped.
  EXPECT_LE(zeilen, 5u);
}

// A pair of devices that stays logged in and exchanges a packet every 20 ms.
struct Paar {
  test::Laeufer& laeufer;
  Schluesselpaar sa = Schluesselpaar::neu(), sb = Schluesselpaar::neu();
  std::atomic<size_t> empfangen{0};
  std::shared_ptr<RelayKlient> a, b;
  Paar(test::Laeufer& l, const std::string& url) : laeufer(l) {
    a = RelayKlient::starte(l.ex(), url, sa, {});
    b = RelayKlient::starte(l.ex(), url, sb, [this](const KnotenId& von, std::span<const uint8_t>) {
      if (von == sa.oeffentlich) ++empfangen;
    });
  }
  ~Paar() {
    a->schliesse();
    b->schliesse();
  }
  // True when a packet from a reaches b within the limit.
  bool tauscht(std::chrono::milliseconds grenze) { return tauscht_bis(std::chrono::steady_clock::now() + grenze); }
  bool tauscht_bis(std::chrono::steady_clock::time_point ende) {
    const size_t vorher = empfangen;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - std::chrono::steady_clock::now());
    return warte_bis(
        [&] {
          a->sende(sb.oeffentlich, std::vector<uint8_t>{1, 2, 3});
          return empfangen > vorher;
        },
        std::max(rest, std::chrono::milliseconds(0)));
  }
};

// `anzahl` newcomer pairs, five at a time, each round given `frist` to log in and exchange a packet;
// with 1.5 s between rounds, so the newcomers span more than the relay's 5 s
// head time limit, when the attacker's connections are cut and come back.
size_t gescheiterte_neulinge(test::Laeufer& l, const std::string& url, size_t anzahl, std::chrono::milliseconds frist) {
  size_t gescheitert = 0;
  for (size_t i = 0; i < anzahl; i += 5) {
    if (i > 0) std::this_thread::sleep_until(std::chrono::steady_clock::now() + 1500ms);
    std::vector<std::unique_ptr<Paar>> runde;
    for (size_t j = i; j < std::min(anzahl, i + 5); ++j) runde.push_back(std::make_unique<Paar>(l, url));
    const auto ende = std::chrono::steady_clock::now() + frist;
    for (auto& p : runde) gescheitert += p->tauscht_bis(ende) ? 0 : 1;
  }
  return gescheitert;
}

TEST(RelayMissbrauch, halboffene_verbindungen_sperren_niemanden_aus) {
  if (!genug_dateien(14'000)) GTEST_SKIP() << "zu wenige Dateideskriptoren";
  auto server = starte_relay();
  ASSERT_TRUE(server);
  test::Laeufer laeufer;
  Paar alt(laeufer, server->url());
  ASSERT_TRUE(alt.tauscht(10s));

  // One machine with 4,700, and on top 1,200 from 20 networks of four addresses each: more than
  // the relay holds half-open in all, so newcomers must push the biggest network's oldest out.
  Angreifer angreifer(server->adresse());
  angreifer.halte(ip("127.0.1.1"), 4700, false);
  for (int netz = 0; netz < 20; ++netz)
    for (int host = 1; host <= 4; ++host) angreifer.halte(ip(fmt::format("127.3.{}.{}", netz, host)), 15, false);
  angreifer.los();
  ASSERT_TRUE(warte_bis([&] { return angreifer.verbindungen() >= 5900; }, 30s)) << angreifer.verbindungen();

  const size_t gescheitert = gescheiterte_neulinge(laeufer, server->url(), 25, 4s);
  EXPECT_EQ(gescheitert, 0u);
  EXPECT_TRUE(alt.tauscht(2s));
}

TEST(RelayMissbrauch, leerlaufende_angemeldete_klienten_aus_vielen_netzen_werden_verdraengt) {
  if (!genug_dateien(10'000)) GTEST_SKIP() << "zu wenige Dateideskriptoren";
  auto server = starte_relay();
  ASSERT_TRUE(server);
  test::Laeufer laeufer;
  Paar alt(laeufer, server->url());
  ASSERT_TRUE(alt.tauscht(10s));

  // 4,094 idle clients from 32 networks of two addresses each: with the pair the relay's 4,096.
  Angreifer angreifer(server->adresse());
  size_t rest = 4094;
  for (int netz = 0; netz < 32; ++netz)
    for (int host = 1; host <= 2; ++host) {
      const size_t n = std::min<size_t>(rest, 64);
      angreifer.halte(ip(fmt::format("127.1.{}.{}", netz, host)), n, true);
      rest -= n;
    }
  angreifer.los();
  ASSERT_TRUE(warte_bis([&] { return server->anzahl_klienten() >= 4000; }, 40s)) << server->anzahl_klienten();

  const size_t gescheitert = gescheiterte_neulinge(laeufer, server->url(), 25, 4s);
  EXPECT_EQ(gescheitert, 0u);
  EXPECT_TRUE(alt.tauscht(2s));
  EXPECT_TRUE(alt.a->verbunden() && alt.b->verbunden());
}

// A blocking connection to `ziel` from the source address `von`; `ec` tells whether it stands.
tcp::socket verbinde_von(asio::io_context& ioc, const tcp::endpoint& ziel, const asio::ip::address& von,
                         std::error_code& ec) {
  tcp::socket s(ioc);
  s.open(tcp::v4(), ec);
  if (!ec) s.bind(tcp::endpoint(von, 0), ec);
  if (!ec) s.connect(ziel, ec);
  return s;
}

// PUT of a fresh device's record from `von`; the HTTP status (0 when the exchange failed).
int schreibe_eintrag(const tcp::endpoint& ziel, const asio::ip::address& von, const std::string& relay_url) {
  asio::io_context ioc;
  std::error_code ec;
  tcp::socket s = verbinde_von(ioc, ziel, von, ec);
  if (ec) return 0;
  const auto schluessel = Schluesselpaar::neu();
  Knotenadresse a;
  a.id = schluessel.oeffentlich;
  a.relay = relay_url;
  auto eintrag = kodiere_eintrag(schluessel, a, unix_ms());
  if (!eintrag) return 0;
  std::string anfrage = fmt::format("PUT /directory/{} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                    als_hex(schluessel.oeffentlich), eintrag->size());
  anfrage.append(eintrag->begin(), eintrag->end());
  asio::write(s, asio::buffer(anfrage), ec);
  asio::streambuf antwort;
  asio::read_until(s, antwort, "\r\n", ec);
  if (ec) return 0;
  std::string zeile(asio::buffers_begin(antwort.data()), asio::buffers_end(antwort.data()));
  if (!zeile.starts_with("HTTP/1.1 ") || zeile.size() < 12) return 0;
  return std::stoi(zeile.substr(9, 3));
}

TEST(RelayMissbrauch, schreibende_adressen_verdraengen_keinen_neuen_eintrag) {
  // A directory of 3,000 records (the default holds 100,000; the flood is scaled down with it),
  // written by 120 addresses in 12 networks, each as fast as the relay lets it.
  RelayGrenzen g;
  g.max_verzeichnis_eintraege = 3000;
  auto server = starte_relay(g);
  ASSERT_TRUE(server);
  std::atomic<size_t> gespeichert{0}, voll{0};
  {
    std::vector<std::thread> faeden;
    for (int netz = 0; netz < 12; ++netz)
      faeden.emplace_back([&, netz] {
        for (int runde = 0; runde < 30; ++runde)
          for (int host = 1; host <= 10; ++host) {
            const int st =
                schreibe_eintrag(server->adresse(), ip(fmt::format("127.2.{}.{}", netz, host)), server->url());
            if (st == 204) ++gespeichert;
            if (st == 503) ++voll;
          }
      });
    for (auto& f : faeden) f.join();
  }
  EXPECT_GE(gespeichert + voll, 3000u);

  // A new device from another network publishes and is found.
  test::Laeufer laeufer;
  const auto neu = Schluesselpaar::neu();
  Knotenadresse a;
  a.id = neu.oeffentlich;
  a.relay = server->url();
  a.direkt = {{ip("192.0.2.7"), 4242}};
  auto veroeffentlicht =
      asio::co_spawn(laeufer.ex(), veroeffentliche(laeufer.ex(), server->url(), neu, a), asio::use_future).get();
  ASSERT_TRUE(veroeffentlicht) << veroeffentlicht.error().voll();
  auto gefunden =
      asio::co_spawn(laeufer.ex(), loese_auf(laeufer.ex(), server->url(), neu.oeffentlich), asio::use_future).get();
  ASSERT_TRUE(gefunden) << gefunden.error().voll();
  ASSERT_TRUE(gefunden->has_value());
  EXPECT_EQ(**gefunden, a);
}

// Sends the pieces 50 ms apart from `von` and returns the answer: its head when it is the upgrade,
// else all the relay wrote before it closed.
std::string antwort_auf(const tcp::endpoint& ziel, const asio::ip::address& von,
                        const std::vector<std::string>& teile) {
  asio::io_context ioc;
  std::error_code ec;
  tcp::socket s = verbinde_von(ioc, ziel, von, ec);
  for (size_t i = 0; i < teile.size() && !ec; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    asio::write(s, asio::buffer(teile[i]), ec);
  }
  asio::streambuf puffer;
  const size_t n = asio::read_until(s, puffer, "\r\n\r\n", ec);
  if (ec) return {};
  const std::string kopf(asio::buffers_begin(puffer.data()), asio::buffers_begin(puffer.data()) + long(n));
  if (kopf.starts_with("HTTP/1.1 101 ")) return kopf;
  asio::read(s, puffer, asio::transfer_all(), ec);
  return std::string(asio::buffers_begin(puffer.data()), asio::buffers_end(puffer.data()));
}

TEST(RelayMissbrauch, anmeldungen_ueber_der_grenze_bekommen_429_wie_auch_immer_der_kopf_kommt) {
  RelayGrenzen g;
  g.anmeldungen_pro_s_adresse = 0.001;
  g.anmeldungen_stoss_adresse = 2;
  auto server = starte_relay(g);
  ASSERT_TRUE(server);
  const std::string upgrade = "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: kivra-relay\r\n\r\n";
  // A login frame with nothing valid in it, sent along with the head as a flood would.
  const std::string falsche_anmeldung = std::string("\x02\0\0\0\x60", 5) + std::string(96, 'x');
  struct Fall {
    const char* name;
    std::vector<std::string> teile;
  };
  const Fall faelle[] = {
      {"kopf in einem stück", {upgrade}},
      {"kopf und anmeldung zusammen", {upgrade + falsche_anmeldung}},
      {"kopf in zwei stücken", {upgrade.substr(0, 20), upgrade.substr(20)}},
      {"kopf byteweise gestückelt", {upgrade.substr(0, 3), upgrade.substr(3, 30), upgrade.substr(33)}},
  };
  for (size_t i = 0; i < std::size(faelle); ++i) {
    const auto& f = faelle[i];
    SCOPED_TRACE(f.name);
    const auto von = ip(fmt::format("127.8.{}.1", i));
    // The bucket's two, then refusals with their reason, each answered whole before the close.
    for (int j = 0; j < 2; ++j) EXPECT_TRUE(antwort_auf(server->adresse(), von, f.teile).starts_with("HTTP/1.1 101 "));
    for (int j = 0; j < 3; ++j) {
      const std::string a = antwort_auf(server->adresse(), von, f.teile);
      EXPECT_TRUE(a.starts_with("HTTP/1.1 429 ")) << a;
      EXPECT_TRUE(a.ends_with("zu viele Anmeldungen von dieser Adresse, später wieder")) << a;
    }
    // Other requests from that address have buckets of their own.
    const std::string verzeichnis = antwort_auf(
        server->adresse(), von, {fmt::format("GET /directory/{} HTTP/1.1\r\nHost: x\r\n\r\n", std::string(64, 'a'))});
    EXPECT_TRUE(verzeichnis.starts_with("HTTP/1.1 404 ")) << verzeichnis;
  }
  // A device from elsewhere logs in as ever.
  RohKlient geraet(server->adresse(), ip("127.8.99.1"));
  EXPECT_EQ(geraet.melde_an(Schluesselpaar::neu()), std::make_pair(101, true));
}

}  // namespace
}  // namespace kivra_p2p
