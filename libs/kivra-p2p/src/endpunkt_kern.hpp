#pragma once
// The endpoint's internal state. Everything here is guarded by EndpunktKern::m; ngtcp2 and GnuTLS
// are only ever called with it held.

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio.hpp>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <kivra_p2p/endpunkt.hpp>

#include "endpunkt_warten.hpp"
#include "pfad.hpp"
#include "tls_identitaet.hpp"

namespace kivra_p2p {

inline constexpr size_t cid_laenge = 16;
inline constexpr uint64_t sendepuffer_bytes = 1 << 20;  // per stream: written, not yet acknowledged (least)
// A stream's send buffer grows to about two round trips at the path's rate, up to this; all
// streams of a connection together stay near verbindung_sendepuffer_max_bytes.
inline constexpr uint64_t sendepuffer_max_bytes = 16 << 20;
inline constexpr uint64_t verbindung_sendepuffer_max_bytes = 64 << 20;
inline constexpr uint64_t strom_fenster_bytes = 1 << 20;  // per stream receive window (initial)
inline constexpr uint64_t strom_fenster_max_bytes = 6 << 20;
inline constexpr uint64_t verbindung_fenster_bytes = 4 << 20;
inline constexpr uint64_t verbindung_fenster_max_bytes = 15 << 20;
inline constexpr size_t datagramm_aus_max = 64;   // queued for sending
inline constexpr size_t datagramm_ein_max = 256;  // received, not yet read
inline constexpr uint64_t max_datagramm_rahmen = 1200;

uint64_t jetzt_ns();

struct Stueck {
  std::unique_ptr<uint8_t[]> daten;  // stable address: ngtcp2 keeps pointers until acknowledged
  size_t laenge = 0;
  size_t kapazitaet = 0;
  uint64_t offset = 0;  // stream offset of daten[0]
};

// Pieces of stream data, kept for reuse: the application's thread and the I/O thread allocate and
// free each other's pieces at packet rate, and without reuse the allocator keeps handing pages back
// to the kernel and faulting them in again.
inline constexpr size_t stueck_bytes = 64 * 1024;
inline constexpr size_t stuecke_vorrat_max = 32;  // per connection and direction

struct Stueckvorrat {
  std::vector<std::unique_ptr<uint8_t[]>> aus;  // send pieces, stueck_bytes each
  std::vector<std::vector<uint8_t>> ein;        // receive pieces with capacity stueck_bytes
  std::unique_ptr<uint8_t[]> nimm_aus() {
    if (aus.empty()) return std::make_unique_for_overwrite<uint8_t[]>(stueck_bytes);
    auto p = std::move(aus.back());
    aus.pop_back();
    return p;
  }
  void gib_aus(Stueck&& st) {
    if (st.kapazitaet == stueck_bytes && aus.size() < stuecke_vorrat_max) aus.push_back(std::move(st.daten));
  }
  std::vector<uint8_t> nimm_ein(size_t kapazitaet) {
    std::vector<uint8_t> v;
    if (kapazitaet == stueck_bytes && !ein.empty()) {
      v = std::move(ein.back());
      ein.pop_back();
    } else {
      v.reserve(kapazitaet);
    }
    return v;
  }
  void gib_ein(std::vector<uint8_t>&& v) {
    if (v.capacity() != stueck_bytes || ein.size() >= stuecke_vorrat_max) return;
    v.clear();
    ein.push_back(std::move(v));
  }
};

struct StromZustand {
  int64_t id = -1;
  bool hat_senden = false;
  bool hat_empfang = false;

  // Send side.
  std::deque<Stueck> aus;
  uint64_t geschrieben = 0;  // end offset of what the application wrote
  uint64_t uebergeben = 0;   // end offset handed to ngtcp2
  uint64_t bestaetigt = 0;   // end offset acknowledged
  bool fin = false;          // the application finished the stream
  bool fin_uebergeben = false;
  bool zurueckgesetzt = false;
  bool senden_zu = false;            // ngtcp2 closed the write side (all acked after fin, reset, or STOP_SENDING)
  std::optional<uint64_t> gestoppt;  // the peer's STOP_SENDING code
  // ngtcp2 shut the write side for the peer's STOP_SENDING without telling the code; it comes with
  // stream_close once our RESET_STREAM is acknowledged. Writers wait for it instead of failing codeless.
  bool stopp_ohne_code = false;
  int32_t prioritaet = 0;
  uint64_t zug = 0;        // last time it got packet space (round robin)
  bool blockiert = false;  // flow control: wait for extend_max_stream_data

  // Receive side.
  std::deque<std::vector<uint8_t>> ein;
  size_t ein_pos = 0;      // read position in ein.front()
  uint64_t ein_bytes = 0;  // buffered, unread
  bool ein_fin = false;
  std::optional<uint64_t> reset;
  bool lokal_gestoppt = false;
  bool ende_gelesen = false;

  bool geschlossen = false;     // ngtcp2 forgot the stream
  bool kredit_zurueck = false;  // a peer's stream: its credit was given back
  Warteliste warte_senden, warte_lesen;

  bool hat_unuebergebenes() const { return uebergeben < geschrieben || (fin && !fin_uebergeben); }
};

struct EndpunktKern;

struct VerbindungsKern {
  std::shared_ptr<EndpunktKern> ep;  // released when the connection leaves the endpoint's tables
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  TlsBindung bindung;
  bool server = false;
  KnotenId gegen{};
  bool gegen_bekannt = false;
  std::string alpn;

  enum class Phase { Handshake, Offen, Schliessend, Beendet } phase = Phase::Handshake;
  std::optional<Verbindungsende> ende;
  std::optional<kivra_laufzeit::Fehler> handshake_fehler;
  bool bestaetigt = false;     // handshake confirmed
  bool client_fertig = false;  // client: TLS handshake completed, server key checked

  std::map<int64_t, std::shared_ptr<StromZustand>> stroeme;
  std::deque<std::shared_ptr<StromZustand>> neue_bidi, neue_uni;
  std::deque<std::vector<uint8_t>> dg_aus, dg_ein;
  uint64_t dg_verworfen_aus = 0, dg_verworfen_ein = 0;
  // Stream bytes written and acknowledged over the connection's life, closed streams included.
  uint64_t geschrieben_gesamt = 0, bestaetigt_gesamt = 0;
  uint64_t zug = 0;

  Warteliste warte_zustand;  // handshake, end
  Warteliste warte_bidi, warte_uni, warte_dg, warte_kredit;

  std::vector<uint8_t> schluss_paket;  // CONNECTION_CLOSE, sent again while closing
  uint64_t schluss_wiederholt_ns = 0;
  uint64_t schliessend_bis_ns = 0;
  std::string schluss_grund;  // ngtcp2 does not copy the reason

  Pfadliste pfade;
  sockaddr_in6 virt_lokal{}, virt_fern{};
  ngtcp2_path pfad{};
  std::vector<std::string> cids;
  std::string urspruengliche_dcid;  // server: the client's first DCID, routed until the handshake ends
  uint64_t erstellt_ns = 0;
  std::optional<asio::ip::udp::endpoint> erste_quelle;
  bool als_versuch_gemeldet = false;
  bool angenommen = false;  // handed to the application as a Verbindung
  bool verlassen = false;   // no Ankommend/Verbindung handle will come for it any more
  bool schreiben_noetig = false;
  uint64_t naechste_probe_us = 0;
  unsigned rufe = 0;  // call-me-maybe sent since the last change of our addresses
  uint64_t naechster_ruf_us = 0;
  uint64_t pakete_gesendet = 0;
  uint64_t sendepuffer = sendepuffer_bytes;  // what one stream may hold unacknowledged now
  Stueckvorrat vorrat;
  std::optional<KnotenId> relay_von;  // who the relay said sent this connection's first packets
  // The relays (normal URLs) its packets go through: empty for the home relay; while connecting
  // every relay the peer's address named, then the one the peer's packets came from.
  std::vector<std::string> relays;

  ~VerbindungsKern();
};

struct EndpunktKern : std::enable_shared_from_this<EndpunktKern> {
  std::mutex m;
  Endpunktoptionen opt;
  Schluesselpaar schluessel;
  std::unique_ptr<TlsIdentitaet> tls;
  std::vector<std::string> alpns;
  std::array<uint8_t, 32> reset_geheimnis{};

  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> arbeit;
  std::thread faden;
  struct Sockel {
    static constexpr size_t nachrichten = 8;  // per recvmmsg; with GRO each holds many packets
    asio::ip::udp::socket s;
    std::vector<uint8_t> puffer = std::vector<uint8_t>(nachrichten * 65536);
    std::array<mmsghdr, nachrichten> kopf{};
    std::array<iovec, nachrichten> iov{};
    std::array<sockaddr_storage, nachrichten> von{};
    std::array<std::array<char, 64>, nachrichten> steuer{};
    asio::ip::udp::endpoint lokal;  // cached: asking the kernel per packet costs a system call
    explicit Sockel(asio::io_context& io) : s(io) {}
  };
  std::vector<std::unique_ptr<Sockel>> sockel;
  asio::steady_timer zeitgeber{io};
  uint64_t zeitgeber_frist_ns = UINT64_MAX;
  bool flush_geplant = false;

  // The packets of one write burst to one address, handed to the kernel at once: one GSO send
  // (UDP_SEGMENT) of equal segments, or one sendmmsg where the kernel has no GSO.
  struct Stapel {
    std::vector<uint8_t> daten = std::vector<uint8_t>(65000);
    size_t bytes = 0, segment = 0, anzahl = 0;
    bool kurz = false;  // the last segment is shorter: nothing may follow it
    asio::ip::udp::endpoint an;
  } stapel;
  bool gso = true;       // off once the kernel refused it
  Pfadziel ziel_puffer;  // reused: no allocation per packet

  std::unordered_map<std::string, std::shared_ptr<VerbindungsKern>> nach_cid;
  std::string cid_schluessel;
  std::vector<std::shared_ptr<VerbindungsKern>> alle;
  std::deque<std::shared_ptr<VerbindungsKern>> versuche;
  Warteliste warte_versuch, warte_relay, warte_zu;

  std::shared_ptr<Relaytransport> relay;
  bool relay_verbunden = false;
  std::string heim_url;  // the home relay's normal URL
  // Relays of peers whose home relay is another one: opened on demand, closed once no connection
  // uses them. Keyed by normal URL.
  struct Fremdrelay {
    std::shared_ptr<Relaytransport> t;
    bool verbunden = false;
    uint64_t geoeffnet_ns = 0;
    uint64_t unbenutzt_seit_ns = 0;                                 // 0: in use
    std::deque<std::pair<KnotenId, std::vector<uint8_t>>> wartend;  // sent before the login was through
  };
  std::map<std::string, Fremdrelay> fremde_relays;
  std::optional<asio::ip::udp::endpoint> stun_adresse;  // reflexive address (echo, else a peer's pong)
  bool stun_vom_echo = false;
  struct Stunfrage {
    std::optional<asio::ip::udp::endpoint> ziel;  // the echo asked
    std::array<uint8_t, 12> transaktion{};
    uint64_t gesendet_us = 0;
    unsigned versuche = 0;  // sends of this transaction
    uint64_t naechste_us = 0;
  } stun;
  uint64_t naechste_veroeffentlichung_us = 0;
  uint64_t naechste_virt = 1;
  uint64_t naechste_haushalt_ns = 0;

  bool schliessend = false;
  bool geschlossen = false;  // sockets released
  uint64_t abbau_frist_ns = 0;

  // Under m.
  void plane_schreiben(VerbindungsKern& v);
  void schreibe_alle();
  // With `sammeln`, packets to one direct address wait in `stapel` until leere_stapel.
  void sende_quic(VerbindungsKern& v, std::span<const uint8_t> paket, bool sammeln = false);
  void leere_stapel();
  void sende_udp(const asio::ip::udp::endpoint& an, std::span<const uint8_t> paket);
  void stelle_zeitgeber();
  void vergiss(const std::shared_ptr<VerbindungsKern>& v);
  void vergiss_beendete();
  void registriere_cid(VerbindungsKern& v, const ngtcp2_cid& cid);
  void entferne_cid(const ngtcp2_cid& cid);
  // `ueber`: the foreign relay a packet came through (none: UDP or the home relay).
  void empfange(std::span<const uint8_t> paket, std::optional<asio::ip::udp::endpoint> von_udp,
                std::optional<KnotenId> von_relay, const std::string* ueber = nullptr);
  void empfange_probe(std::span<const uint8_t> paket, const asio::ip::udp::endpoint& von);
  void empfange_probe_relay(std::span<const uint8_t> paket, const KnotenId& von);
  void sende_probes(VerbindungsKern& v, uint64_t jetzt_us);
  void frage_echo(uint64_t jetzt_us);
  void empfange_stun(std::span<const uint8_t> paket, const asio::ip::udp::endpoint& von);
  void adressen_geaendert();                                 // republish, tell the peers again
  std::vector<asio::ip::udp::endpoint> eigene_kandidaten();  // direct addresses we can be reached at
  void haushalt(uint64_t jetzt);
  std::shared_ptr<VerbindungsKern> neue_verbindung(bool server);
  std::shared_ptr<VerbindungsKern> finde_gegenseite(const KnotenId& id);
  void beginne_schluss();
  void gib_frei();                      // sockets and relay; on the I/O thread
  void veroeffentliche(bool dht_auch);  // our record to the relay host's directory (and the DHT)
  // Relay paths of one connection: its own relays (home or foreign), whether one can carry
  // packets now, which relays it should use (opens foreign ones), the relay its peer spoke on.
  void sende_relay(VerbindungsKern& v, std::span<const uint8_t> paket);
  bool relay_erreichbar(const VerbindungsKern& v) const;
  void nutze_relays(VerbindungsKern& v, const std::vector<std::string>& urls);
  void gehoert_ueber_relay(VerbindungsKern& v, const std::string* ueber);
  Fremdrelay* oeffne_fremdrelay(const std::string& url);
  void raeume_fremdrelays(uint64_t jetzt);

  // Not under m: the I/O thread's loops.
  void lies_weiter(Sockel& s);
  void lies_bereit(Sockel& s);
  void bei_zeitgeber();
  void bei_flush();
};

// Direct addresses of `id` from the directories (the home relay's and those of `relays`) and the
// DHT, with the relay URL a record named (empty when none are configured or found).
struct Suchergebnis {
  std::vector<asio::ip::udp::endpoint> direkt;
  std::optional<std::string> relay;
};
asio::awaitable<Suchergebnis> suche_adressen(std::shared_ptr<EndpunktKern> k, KnotenId id,
                                             std::vector<std::string> relays);

// The QUIC core of one connection (quic_verbindung.cpp). All under EndpunktKern::m.
kivra_laufzeit::Ergebnis<void> quic_starte_client(VerbindungsKern& v, const KnotenId& ziel, const std::string& alpn);
kivra_laufzeit::Ergebnis<void> quic_starte_server(VerbindungsKern& v, const ngtcp2_pkt_hd& kopf);
// Feeds one packet; false when the connection is finished and may be forgotten.
void quic_empfange(VerbindungsKern& v, std::span<const uint8_t> paket, uint64_t jetzt);
// Writes what is due: datagrams, then streams by priority. Packets go to EndpunktKern::sende_quic.
void quic_schreibe(VerbindungsKern& v, uint64_t jetzt);
void quic_frist(VerbindungsKern& v, uint64_t jetzt);
uint64_t quic_naechste_frist(const VerbindungsKern& v);
// Application close: writes and sends CONNECTION_CLOSE at once.
void quic_schliesse(VerbindungsKern& v, uint64_t code, std::string_view grund, uint64_t jetzt);
// Marks the end, wakes every waiter.
void quic_beende(VerbindungsKern& v, Verbindungsende ende, uint64_t jetzt);
// Returns flow-control credit for bytes the application read.
void quic_gelesen(VerbindungsKern& v, StromZustand& s, uint64_t n);
void quic_stoppe(VerbindungsKern& v, StromZustand& s, uint64_t code);
void quic_setze_zurueck(VerbindungsKern& v, StromZustand& s, uint64_t code);
std::shared_ptr<StromZustand> quic_oeffne(VerbindungsKern& v, bool bidi);  // null without credit
size_t quic_max_datagramm(const VerbindungsKern& v);
// What stream `s` may hold written and unacknowledged now (the path's send buffer, less where the
// peer's flow control holds it back).
uint64_t quic_sendegrenze(const VerbindungsKern& v, const StromZustand& s);

}  // namespace kivra_p2p
