#pragma once
// The relay: the device side of one relay connection (RelayKlient) and the relay server itself
// (RelayServer, run by apps/kivra-relay and by tests on loopback).
//
// Relay URL: http://host[:port]/path/ (plain, for local use and tests) or https://… (TLS, system
// certificate store). The relay protocol is reached at <path>relay, the directory at
// <path>directory/<id>; the address echo (STUN) answers on UDP at the HTTP port unless the server
// was given another echo port, which it then names in its upgrade answer ("Kivra-Echo-Port").

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_p2p/identitaet.hpp>
#include <kivra_p2p/relay_url.hpp>

namespace kivra_p2p {

// lies_relay_url with the reason as a Fehler ("keine gültige Relay-Adresse: …").
kivra_laufzeit::Ergebnis<RelayUrl> zerlege_relay_url(std::string_view url);

class RelayKlient : public std::enable_shared_from_this<RelayKlient> {
 public:
  using Empfang = std::function<void(const KnotenId& von, std::span<const uint8_t> paket)>;

  // Starts connecting at once (http:// plain, https:// TLS via asio::ssl), authenticates by signing the
  // relay's challenge, and reconnects with backoff (250 ms doubling to 10 s, with jitter) until
  // schliesse(). Callbacks run on ex (one at a time, on a strand); the packet span is valid only
  // during the call. An unusable URL is reported through the log; the client then stays unconnected.
  static std::shared_ptr<RelayKlient> starte(asio::any_io_executor ex, std::string url, Schluesselpaar schluessel,
                                             Empfang bei_empfang);
  ~RelayKlient();
  RelayKlient(const RelayKlient&) = delete;
  RelayKlient& operator=(const RelayKlient&) = delete;

  // Never waits; drops when the queue is full or no connection is up. Any thread.
  // Packets longer than relay_protokoll::max_paket_bytes are dropped.
  void sende(const KnotenId& an, std::span<const uint8_t> paket);
  bool verbunden() const;
  // Attempts that failed in a row since the last login (0 while connected).
  uint32_t fehlversuche() const;
  // On every change, after every failed attempt (with false), and once at registration with the
  // current state. Replaces an earlier one.
  void bei_zustand(std::function<void(bool verbunden)> f);
  // The relay said this peer is gone (or was never connected).
  void bei_weg(std::function<void(const KnotenId&)> f);
  std::string url() const;  // normalised URL (path ends in "/")
  // Where the relay host's address echo (STUN) answers: the IP this client reached the relay at
  // and the port the relay named in its upgrade answer (else the URL's port). None before the
  // first login; kept over a reconnect.
  std::optional<asio::ip::udp::endpoint> echo_adresse() const;
  uint64_t verworfene_pakete() const;  // packets sende() dropped
  void schliesse();                    // idempotent; also in the destructor. No callback starts after it returned.

  struct Zustand;

 private:
  explicit RelayKlient(std::shared_ptr<Zustand> z) : z_(std::move(z)) {}
  std::shared_ptr<Zustand> z_;
};

// Limits that keep a hostile or broken client from costing more than a bounded share.
struct RelayGrenzen {
  size_t max_klienten = 4096;               // open relay connections (authenticated or not)
  size_t warteschlange_bytes = 512 * 1024;  // per client, frames waiting to be written
  uint64_t anmelde_frist_us = 5'000'000;    // from the upgrade to a valid login
  uint64_t leerlauf_frist_us = 90'000'000;  // nothing received (clients send keep-alives every 20 s)
  uint64_t stau_frist_us = 10'000'000;      // output waiting without the client reading (relay or kernel)
  // The kernel's send buffer per relay connection (it books twice this): enough for a few MB/s
  // over 100 ms, and a receiver that never reads pins no more than this in the host's TCP memory.
  size_t sendepuffer_bytes = 128 * 1024;
  uint64_t keepalive_us = 20'000'000;           // the relay's own keep-alives
  uint64_t rate_bytes_pro_s = 4 * 1024 * 1024;  // packets a client may send, token bucket
  uint64_t rate_stoss_bytes = 4 * 1024 * 1024;
  size_t max_kopf_bytes = 8 * 1024;    // HTTP request head
  uint64_t kopf_frist_us = 5'000'000;  // TLS handshake + HTTP request head
  // A source at its limit pushes out its own oldest half-open connection only once that one had
  // this long: a device's request is through by then, and a source that reopens whatever is
  // closed makes the relay do that work at most limit / this often.
  uint64_t eigene_weichen_ab_us = 1'000'000;
  size_t max_verzeichnis_eintraege = 100'000;
  // Directory writes per source IP (IPv6: per /64), token bucket. A device writes on every relay
  // login, when its public address changes and every 4 minutes; many devices may share one NAT.
  double verzeichnis_schreiben_pro_s = 1.0;
  double verzeichnis_schreiben_stoss = 30;
  size_t max_drossel_quellen = 65'536;

  // Per source, so that one host or one network cannot take what is meant for everybody. A source
  // address is an IPv4 address or an IPv6 /64, its network an IPv4 /24 or an IPv6 /48. Where a
  // global limit is reached, the network holding the most gives way first (its longest idle relay
  // client, its oldest half-open connection, its oldest directory record), as long as it holds
  // more than the newcomer's network.
  size_t max_halboffen = 1024;            // connections before the upgrade (TLS, head, directory requests)
  size_t max_halboffen_pro_adresse = 32;  // a device needs one or two at a time, for a few round trips
  size_t max_halboffen_pro_netz = 128;
  size_t max_klienten_pro_adresse = 64;  // relay clients: devices behind one NAT
  size_t max_klienten_pro_netz = 256;
  size_t max_eintraege_pro_adresse = 128;  // directory records; past it the source's oldest goes
  size_t max_eintraege_pro_netz = 1024;
  // Address echo answers, token buckets per source address and network: a device asks every
  // 25 s, and a forged source cannot turn the echo into a flood against a third party.
  double echo_pro_s_adresse = 10;
  double echo_stoss_adresse = 20;
  double echo_pro_s_netz = 100;
  double echo_stoss_netz = 200;
  size_t max_echo_quellen = 65'536;  // tracked sources; the rest share one bucket
  // Relay logins (each costs a signature check) and directory requests, token buckets per source
  // address and network, so one source cannot take the relay's thread. A device logs in once per
  // connection and asks the directory a few times while it connects; a NAT full of devices that
  // all come back after a relay restart fits into a burst.
  double anmeldungen_pro_s_adresse = 20;
  double anmeldungen_stoss_adresse = 64;
  double anmeldungen_pro_s_netz = 100;
  double anmeldungen_stoss_netz = 256;
  double anfragen_pro_s_adresse = 20;
  double anfragen_stoss_adresse = 64;
  double anfragen_pro_s_netz = 200;
  double anfragen_stoss_netz = 512;
};

struct RelayEinstellungen {
  std::string listen = "127.0.0.1:3340";  // IP literal and port ("[::1]:0" for IPv6); port 0 picks one
  std::optional<uint16_t> echo_port;      // UDP port of the address echo; default: the HTTP port
  std::string zertifikat_datei;           // PEM certificate chain; with schluessel_datei turns on TLS
  std::string schluessel_datei;
  RelayGrenzen grenzen;
};

// The relay server on its own thread: relay protocol, directory and address echo.
class RelayServer {
 public:
  // Binds TCP and UDP and starts serving; returns once both are bound.
  static kivra_laufzeit::Ergebnis<std::unique_ptr<RelayServer>> starte(RelayEinstellungen e);
  ~RelayServer();  // beende()
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  asio::ip::tcp::endpoint adresse() const;
  asio::ip::udp::endpoint echo_adresse() const;
  std::string url() const;  // e.g. "http://127.0.0.1:41234/"
  size_t anzahl_klienten() const;
  void beende();  // idempotent: closes every connection and joins the thread

  struct Innen;

 private:
  explicit RelayServer(std::unique_ptr<Innen> i);
  std::unique_ptr<Innen> innen_;
};

}  // namespace kivra_p2p
