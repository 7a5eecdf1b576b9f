#pragma once
// The peer-to-peer QUIC endpoint: one per meeting, addressed by its Ed25519 public key.
//
// QUIC (TLS 1.3, both sides authenticated by their device key) runs over one socket layer: QUIC sees
// one stable virtual address per peer, the socket layer sends each packet on the peer's best real
// path (a direct UDP address that answered a sealed probe, else the relay).
//
// Threads: the endpoint runs its own I/O thread. Every method may be called from any thread; the
// asynchronous ones resume on the caller's executor. Cancelling a waiting coroutine (asio's
// per-operation cancellation, e.g. from kivra_laufzeit::waehle via Vorhaben) ends the wait with
// system_error(operation_aborted) and takes nothing: no byte, datagram, stream or connection is lost.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_p2p/identitaet.hpp>

namespace kivra_p2p {

using kivra_laufzeit::Ergebnis;

class Dht;
struct EndpunktKern;
struct VerbindungsKern;
struct StromZustand;

// The relay path as the socket layer sees it. RelayKlient is wrapped in one of these; tests may plug
// an in-process transport of the same shape.
class Relaytransport {
 public:
  using Empfang = std::function<void(const KnotenId& von, std::span<const uint8_t> paket)>;
  virtual ~Relaytransport() = default;
  virtual void sende(const KnotenId& an, std::span<const uint8_t> paket) = 0;  // never waits
  virtual bool verbunden() const = 0;
  virtual std::string url() const = 0;
  virtual void schliesse() = 0;  // idempotent; no Empfang call after it returned
  // Where the relay host's address echo (STUN) answers; none: the endpoint asks no echo.
  virtual std::optional<asio::ip::udp::endpoint> echo_adresse() const { return std::nullopt; }
  // Connection attempts that failed in a row since the last login.
  virtual uint32_t fehlversuche() const { return 0; }
};
// Builds the relay transport for an endpoint: its key, and where received packets go.
// `bei_zustand` is called on every change of the connection state.
using Relayfabrik = std::function<std::shared_ptr<Relaytransport>(
    const Schluesselpaar& schluessel, Relaytransport::Empfang bei_empfang, std::function<void(bool)> bei_zustand)>;

struct Endpunktoptionen {
  // The home relay, where the endpoint is reachable and publishes; a peer on another relay is
  // reached through that one, connected on demand. None: no home relay (loopback-only tests).
  std::optional<std::string> relay_url;
  Relayfabrik relay_fabrik;                  // empty: RelayKlient on relay_url
  bool verzeichnis = false;                  // publish to and resolve through the relay host's directory
  bool direkte_pfade = true;                 // false: every packet over the relay (no probes, no hole punching)
  std::shared_ptr<Dht> dht;                  // optional Mainline DHT lookup (publish and resolve)
  std::vector<std::string> alpns;            // accepted ALPNs (at most 8 names of 1..31 bytes)
  std::string bind_adresse;                  // empty: default sockets 0.0.0.0 and [::]; tests: "127.0.0.1"
  uint16_t port = 0;                         // 0: any
  std::optional<Schluesselpaar> schluessel;  // none: a fresh key pair
  uint32_t leerlauf_ms = 30'000;             // idle timeout (the smaller of both sides' counts)
  uint32_t keep_alive_ms = 5'000;            // 0: none
  uint32_t handshake_frist_ms = 10'000;      // our own connecting
  // An incoming handshake not completed this long after its first packet ends and reaches the
  // acceptor as failed. Kept apart from handshake_frist_ms: a connecting side may wait long for an
  // absent peer, but a peer that did answer finishes in a few round trips (several lost flights
  // on a slow relay path included), and a stalled attempt holds one of max_handshakes.
  uint32_t annahme_frist_ms = 10'000;
  size_t max_handshakes = 64;  // incoming attempts in handshake or waiting for accept
};

enum class Wegart : uint8_t { Direkt = 0, PerRelay = 1, Unklar = 2 };

struct Pfad {
  uint64_t id = 0;
  std::variant<asio::ip::udp::endpoint, std::string> adresse;  // UDP address or relay URL
  bool bestaetigt = false;                                     // a direct path: answered a probe
  std::optional<uint64_t> rtt_us;                              // last probe round trip
};
struct Pfadstand {
  std::vector<Pfad> pfade;
  std::optional<uint64_t> ausgewaehlt;  // id of the path packets go on now
};
// Unklar without a selected path, PerRelay for a relay URL, Direkt otherwise.
Wegart aktuelle_wegart(const Pfadstand& s);

// Why a connection ended.
struct Verbindungsende {
  enum class Art : uint8_t {
    Anwendung,            // application close by the peer: code and grund
    Transport,            // transport error (either side), also a refused handshake
    Zeitueberschreitung,  // idle timeout or handshake time limit
    Zurueckgesetzt,       // stateless reset by the peer
    LokalGeschlossen,     // closed here (schliesse, last handle dropped, endpoint closed)
  };
  Art art = Art::LokalGeschlossen;
  uint64_t code = 0;
  std::string grund;
  kivra_laufzeit::Fehler als_fehler()
      const;  // German text, e.g. "Verbindung von der Gegenseite geschlossen (Code 0: tschuess)"
  bool operator==(const Verbindungsende&) const = default;
};

// Counters of one connection (tests and benchmarks).
struct Verbindungsstatistik {
  uint64_t empfang_gepuffert_bytes = 0;   // received stream bytes not yet read
  uint64_t sende_gepuffert_bytes = 0;     // written stream bytes not yet acknowledged
  uint64_t datagramme_verworfen_aus = 0;  // dropped from the full send queue
  uint64_t datagramme_verworfen_ein = 0;  // dropped from the full receive queue
  uint64_t rtt_us = 0;                    // QUIC's smoothed round trip
  // Stream bytes written and acknowledged since the connection began (what its path carried).
  uint64_t geschrieben_bytes = 0;
  uint64_t bestaetigt_bytes = 0;
};

class Verbindung;

// The send half of a stream. Move-only; dropping it finishes the stream (if not reset).
class Sendestrom {
 public:
  Sendestrom() = default;
  Sendestrom(Sendestrom&&) noexcept;
  Sendestrom& operator=(Sendestrom&&) noexcept;
  ~Sendestrom();

  // Copies all bytes into the stream's bounded send buffer; waits while it is full (backpressure).
  // Errors: the peer stopped the stream ("Strom von der Gegenseite gestoppt (Code n)"), the stream
  // was finished or reset here, the connection ended.
  asio::awaitable<Ergebnis<void>> schreibe_alles(std::span<const uint8_t> daten);
  // No more data: the peer reads the end after the buffered bytes. Does not wait.
  Ergebnis<void> beende();
  // Abandons the stream with an application code; unsent data is dropped.
  Ergebnis<void> setze_zurueck(uint64_t code);
  // Higher goes first; equal priorities share round robin. Default 0.
  void setze_prioritaet(int32_t p);
  // Waits until every written byte is acknowledged (or the stream/connection failed).
  asio::awaitable<Ergebnis<void>> warte_bestaetigt();
  int64_t id() const;
  std::optional<uint64_t> gestoppt_code() const;  // the peer's STOP_SENDING code, if any
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class Verbindung;
  Sendestrom(std::shared_ptr<Verbindung> v, std::shared_ptr<StromZustand> s) : v_(std::move(v)), s_(std::move(s)) {}
  std::shared_ptr<Verbindung> v_;
  std::shared_ptr<StromZustand> s_;
};

// The receive half of a stream. Move-only; dropping it before the end stops the stream with code 0.
class Empfangsstrom {
 public:
  Empfangsstrom() = default;
  Empfangsstrom(Empfangsstrom&&) noexcept;
  Empfangsstrom& operator=(Empfangsstrom&&) noexcept;
  ~Empfangsstrom();

  // Up to puffer.size() bytes (> 0), 0 at the end of the stream, or an error: the peer reset the
  // stream ("Strom von der Gegenseite abgebrochen (Code n)"), it was stopped here, or the connection
  // ended. Cancel-safe: bytes are taken only in the step that returns them. Reading gives the peer
  // flow-control credit back, so an unread stream holds at most its window.
  asio::awaitable<Ergebnis<size_t>> lies(std::span<uint8_t> puffer);
  // Asks the peer to stop sending. Error when already stopped or fully read.
  Ergebnis<void> stoppe(uint64_t code);
  int64_t id() const;
  std::optional<uint64_t> reset_code() const;  // the peer's RESET_STREAM code, if any
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class Verbindung;
  Empfangsstrom(std::shared_ptr<Verbindung> v, std::shared_ptr<StromZustand> s) : v_(std::move(v)), s_(std::move(s)) {}
  std::shared_ptr<Verbindung> v_;
  std::shared_ptr<StromZustand> s_;
};

struct Bidistrom {
  Sendestrom senden;
  Empfangsstrom empfangen;
};

// An established connection, shared by many tasks. Dropping the last handle (streams hold one too)
// closes it with code 0 and an empty reason.
class Verbindung : public std::enable_shared_from_this<Verbindung> {
 public:
  ~Verbindung();
  Verbindung(const Verbindung&) = delete;
  Verbindung& operator=(const Verbindung&) = delete;

  const std::string& alpn() const;
  const KnotenId& gegenseite() const;  // the peer's key, checked in the handshake

  // Opening waits for stream credit from the peer, at most `frist`. Errors: no credit in time
  // ("Strom öffnen: keine Freigabe der Gegenseite für einen weiteren Strom …"), the connection ended.
  static constexpr std::chrono::milliseconds oeffnen_frist{10'000};
  asio::awaitable<Ergebnis<Bidistrom>> oeffne_bidi(std::chrono::milliseconds frist = oeffnen_frist);
  asio::awaitable<Ergebnis<Sendestrom>> oeffne_uni(std::chrono::milliseconds frist = oeffnen_frist);
  // The next stream the peer opened (in the order opened), or the connection's end as error.
  asio::awaitable<Ergebnis<Bidistrom>> nimm_bidi();
  asio::awaitable<Ergebnis<Empfangsstrom>> nimm_uni();

  // Queues one unreliable datagram without waiting; a full queue drops its oldest entry.
  // Errors: the peer takes no datagrams, larger than max_datagramm(), the connection ended.
  Ergebnis<void> sende_datagramm(std::span<const uint8_t> daten);
  // The next received datagram (kept in a bounded queue, oldest dropped) or the connection's end.
  asio::awaitable<Ergebnis<std::vector<uint8_t>>> empfange_datagramm();
  size_t max_datagramm() const;  // 0 when the peer takes none

  Pfadstand pfade() const;
  Wegart wegart() const { return aktuelle_wegart(pfade()); }

  // Closes with an application code and reason; returns at once. The close packet leaves at once,
  // so it still reaches the peer when the endpoint is closed right after.
  void schliesse(uint64_t code, std::string_view grund);
  // Waits for the end of the connection and tells why.
  asio::awaitable<Verbindungsende> geschlossen();
  std::optional<Verbindungsende> ende() const;  // set once ended

  Verbindungsstatistik statistik() const;

  // Internal: made by the endpoint.
  explicit Verbindung(std::shared_ptr<VerbindungsKern> k);
  const std::shared_ptr<VerbindungsKern>& kern() const { return k_; }

 private:
  std::shared_ptr<VerbindungsKern> k_;
};

// An incoming connection attempt. Dropping it drops this attempt only.
class Ankommend {
 public:
  Ankommend(Ankommend&&) noexcept;
  Ankommend& operator=(Ankommend&&) noexcept;
  ~Ankommend();
  // Waits for the end of the handshake (confirmed). Errors: refused, ALPN not accepted, time limit.
  asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> annehmen();
  std::optional<asio::ip::udp::endpoint> absender() const;  // the UDP source, if not via relay

  explicit Ankommend(std::shared_ptr<VerbindungsKern> k) : k_(std::move(k)) {}

 private:
  std::shared_ptr<VerbindungsKern> k_;
};

// The endpoint's relay report: connected or not, with the relay URL, and how many attempts to
// reach it failed in a row (0 while connected).
struct Relaystand {
  std::optional<std::string> url;
  bool verbunden = false;
  uint32_t fehlversuche = 0;
  bool operator==(const Relaystand&) const = default;
};

class Endpunkt : public std::enable_shared_from_this<Endpunkt> {
 public:
  // Binds the sockets, starts the I/O thread and the relay connection. Errors: bind failed
  // ("Endpunkt kann nicht binden: ..."), bad options.
  static Ergebnis<std::shared_ptr<Endpunkt>> binde(Endpunktoptionen optionen);
  ~Endpunkt();  // closes at once (without the graceful wait) if schliesse() was not awaited
  Endpunkt(const Endpunkt&) = delete;
  Endpunkt& operator=(const Endpunkt&) = delete;

  const KnotenId& id() const;
  const Schluesselpaar& schluessel() const;
  // The bound sockets' local addresses (an unspecified bind address is expanded to the interfaces).
  std::vector<asio::ip::udp::endpoint> direkte_adressen() const;
  std::vector<asio::ip::udp::endpoint> gebundene_adressen() const;
  // Id, relay URL, direct addresses and the address the relay host's STUN echo reported.
  Knotenadresse adresse() const;
  // Our address as the relay host's echo saw it (behind a NAT: the NAT's public side), once known.
  // Asked on every relay login and again every 25 s while the relay is up.
  std::optional<asio::ip::udp::endpoint> oeffentliche_adresse() const;

  // Each new handshake sees the current list.
  void setze_alpns(std::vector<std::string> alpns);
  std::vector<std::string> alpns() const;

  // Connects to a peer: hints (direct addresses, relay URLs) from `ziel`; without direct hints it
  // also asks the directories and the DHT when configured. Every relay URL of `ziel` is tried at
  // once (ours or, connected on demand, another); the peer's answer decides which one stays. Errors: nothing to reach
  // it by, the handshake failed (wrong key, no common ALPN), the time limit passed, the endpoint was closed.
  asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> verbinde(Knotenadresse ziel, std::string alpn);
  // The next incoming attempt whose handshake has ended, completed or failed, in the order they
  // end: handshakes run side by side, so one that stalls holds no other. None once the endpoint
  // is closed.
  asio::awaitable<std::optional<Ankommend>> naechster_versuch();

  // The relay report and a wait for its next change away from `bisher`.
  Relaystand relaystand() const;
  asio::awaitable<Relaystand> warte_relaystand(Relaystand bisher);

  // Closes every connection with code 0 and an empty reason, waits a bounded time (at most about
  // 1 s) for the close packets to drain, releases the sockets and the relay. Idempotent.
  asio::awaitable<void> schliesse();
  bool ist_geschlossen() const;
  size_t anzahl_verbindungen() const;  // in handshake, open or closing (diagnostics, tests)

  const std::shared_ptr<EndpunktKern>& kern() const { return k_; }
  explicit Endpunkt(std::shared_ptr<EndpunktKern> k) : k_(std::move(k)) {}

 private:
  std::shared_ptr<EndpunktKern> k_;
};

}  // namespace kivra_p2p
