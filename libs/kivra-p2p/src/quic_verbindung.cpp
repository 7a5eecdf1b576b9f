// The QUIC core of one connection on ngtcp2: fed packets and time under the endpoint lock, it
// hands packets to the socket layer (EndpunktKern::sende_quic) and wakes the application's waits.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>

#include "endpunkt_kern.hpp"

namespace kivra_p2p {

namespace pk = kivra_laufzeit::protokoll;

namespace {

constexpr size_t paket_bytes = 1350;  // one size on every real path, relay included
constexpr uint64_t max_stroeme = 100;

VerbindungsKern& kern_von(void* user_data) { return *static_cast<VerbindungsKern*>(user_data); }

ngtcp2_conn* hole_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<VerbindungsKern*>(ref->user_data)->conn; }

void zufall(uint8_t* ziel, size_t n, const ngtcp2_rand_ctx*) { randombytes_buf(ziel, n); }

std::shared_ptr<StromZustand> strom(VerbindungsKern& v, int64_t id) {
  auto it = v.stroeme.find(id);
  return it == v.stroeme.end() ? nullptr : it->second;
}

bool ist_bidi(int64_t id) { return (id & 0x2) == 0; }
bool ist_lokal(const VerbindungsKern& v, int64_t id) { return bool(id & 0x1) == v.server; }

// Gives the peer the credit for one more stream of the kind `s` was, once per stream. ngtcp2 0.12
// never closes a stream the peer opened for sending only (no stream_close; mended upstream in
// 0.14), so for those the end of the receive side counts: the end read, a reset, or our stop.
// Such a stream also leaves our table then, so the table holds only streams still in use.
void gib_kredit_zurueck(VerbindungsKern& v, StromZustand& s) {
  if (s.kredit_zurueck || ist_lokal(v, s.id) || !v.conn) return;
  s.kredit_zurueck = true;
  if (ist_bidi(s.id)) ngtcp2_conn_extend_max_streams_bidi(v.conn, 1);
  else ngtcp2_conn_extend_max_streams_uni(v.conn, 1);
  v.schreiben_noetig = true;
}

void empfang_vorbei(VerbindungsKern& v, const std::shared_ptr<StromZustand>& s) {
  if (ist_bidi(s->id) || ist_lokal(v, s->id)) return;
  gib_kredit_zurueck(v, *s);
  v.stroeme.erase(s->id);
}

int bei_strom_offen(ngtcp2_conn*, int64_t id, void* ud) {
  auto& v = kern_von(ud);
  auto s = std::make_shared<StromZustand>();
  s->id = id;
  s->hat_empfang = true;
  s->hat_senden = ist_bidi(id);
  v.stroeme[id] = s;
  if (ist_bidi(id)) {
    v.neue_bidi.push_back(s);
    v.warte_bidi.wecke_alle();
  } else {
    v.neue_uni.push_back(s);
    v.warte_uni.wecke_alle();
  }
  return 0;
}

int bei_strom_daten(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* daten, size_t n, void* ud,
                    void*) {
  auto& v = kern_von(ud);
  auto s = strom(v, id);
  if (!s) return 0;
  if (s->lokal_gestoppt || s->reset) {
    // Nobody will read it: give the credit back at once, so the connection window stays open.
    ngtcp2_conn_extend_max_stream_offset(c, id, n);
    ngtcp2_conn_extend_max_offset(c, n);
  } else if (n > 0) {
    // Packets are collected into larger pieces, which grow with what waits unread: one allocation
    // per piece instead of one per packet, and a stream with little data keeps little.
    if (s->ein.empty() || s->ein.back().capacity() - s->ein.back().size() < n)
      s->ein.push_back(v.vorrat.nimm_ein(std::clamp<size_t>(size_t(s->ein_bytes) + n, n, stueck_bytes)));
    s->ein.back().insert(s->ein.back().end(), daten, daten + n);
    s->ein_bytes += n;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->ein_fin = true;
  s->warte_lesen.wecke_alle();
  // ngtcp2 flags the end only once every byte before it was delivered.
  if (s->ein_fin) empfang_vorbei(v, s);
  return 0;
}

int bei_bestaetigt(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t n, void* ud, void*) {
  auto& v = kern_von(ud);
  auto s = strom(v, id);
  if (!s) return 0;
  if (offset + n > s->bestaetigt) {
    v.bestaetigt_gesamt += offset + n - s->bestaetigt;
    s->bestaetigt = offset + n;
  }
  while (!s->aus.empty()) {
    auto& f = s->aus.front();
    if (f.offset + f.laenge > s->bestaetigt || (f.laenge < f.kapazitaet && s->aus.size() == 1)) break;
    v.vorrat.gib_aus(std::move(f));
    s->aus.pop_front();
  }
  // A writer waits for room: wake it once a quarter of its buffer is free, or all is acknowledged
  // (what warte_bestaetigt waits for), not for every acknowledged packet.
  const uint64_t belegt = s->geschrieben - s->bestaetigt, grenze = quic_sendegrenze(v, *s);
  if (belegt == 0 || belegt <= grenze - grenze / 4) s->warte_senden.wecke_alle();
  return 0;
}

int bei_strom_zu(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto& v = kern_von(ud);
  auto s = strom(v, id);
  if (s) {
    // A send side closed before all was acknowledged and not by us: the peer sent STOP_SENDING.
    bool fertig_gesendet = s->fin_uebergeben && s->bestaetigt >= s->geschrieben;
    if (s->hat_senden && !fertig_gesendet && !s->zurueckgesetzt && !s->gestoppt &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s->gestoppt = code;
    s->geschlossen = true;
    s->senden_zu = true;
    if (!s->ein_fin && !s->reset && s->hat_empfang && !ist_lokal(v, id)) s->reset = code;
    s->warte_lesen.wecke_alle();
    s->warte_senden.wecke_alle();
    gib_kredit_zurueck(v, *s);
    v.stroeme.erase(id);
  } else if (!ist_lokal(v, id) && ist_bidi(id)) {
    ngtcp2_conn_extend_max_streams_bidi(c, 1);
  }
  return 0;
}

int bei_reset(ngtcp2_conn* c, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  auto& v = kern_von(ud);
  auto s = strom(v, id);
  if (!s) return 0;
  s->reset = code;
  // Buffered bytes are dropped with the stream; their credit goes back to the connection.
  ngtcp2_conn_extend_max_offset(c, s->ein_bytes);
  s->ein.clear();
  s->ein_pos = 0;
  s->ein_bytes = 0;
  s->warte_lesen.wecke_alle();
  empfang_vorbei(v, s);
  return 0;
}

int bei_strom_kredit(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto& v = kern_von(ud);
  if (auto s = strom(v, id)) s->blockiert = false;
  v.schreiben_noetig = true;
  return 0;
}

int bei_mehr_stroeme(ngtcp2_conn*, uint64_t, void* ud) {
  kern_von(ud).warte_kredit.wecke_alle();
  return 0;
}

int bei_datagramm(ngtcp2_conn*, uint32_t, const uint8_t* d, size_t n, void* ud) {
  auto& v = kern_von(ud);
  if (v.dg_ein.size() >= datagramm_ein_max) {
    v.dg_ein.pop_front();
    ++v.dg_verworfen_ein;
  }
  v.dg_ein.emplace_back(d, d + n);
  v.warte_dg.wecke_alle();
  return 0;
}

void bestaetige(VerbindungsKern& v) {
  v.gegen = *v.bindung.gesehen;
  v.gegen_bekannt = true;
  v.alpn = gewaehltes_alpn(v.tls);
  v.bestaetigt = true;
  if (v.phase == VerbindungsKern::Phase::Handshake) v.phase = VerbindungsKern::Phase::Offen;
  v.warte_zustand.wecke_alle();
  v.warte_kredit.wecke_alle();
  if (v.als_versuch_gemeldet) v.ep->warte_versuch.wecke_alle();  // the acceptor takes attempts as they end
}

// The server's handshake is complete once it checked the client's certificate and Finished.
int bei_handshake_fertig(ngtcp2_conn*, void* ud) {
  auto& v = kern_von(ud);
  if (!v.server) {
    v.client_fertig = v.bindung.gesehen.has_value();
    return 0;
  }
  if (!v.bindung.gesehen) return NGTCP2_ERR_CALLBACK_FAILURE;
  bestaetige(v);
  return 0;
}

// A client's "completed" comes before the server judged its certificate; confirmed is final.
int bei_handshake_bestaetigt(ngtcp2_conn*, void* ud) {
  auto& v = kern_von(ud);
  if (v.server) return 0;
  if (!v.bindung.gesehen) return NGTCP2_ERR_CALLBACK_FAILURE;
  bestaetige(v);
  return 0;
}

int bei_neue_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t laenge, void* ud) {
  auto& v = kern_von(ud);
  randombytes_buf(cid->data, laenge);
  cid->datalen = laenge;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, v.ep->reset_geheimnis.data(), v.ep->reset_geheimnis.size(),
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  v.ep->registriere_cid(v, *cid);
  return 0;
}

int bei_cid_weg(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  kern_von(ud).ep->entferne_cid(*cid);
  return 0;
}

int bei_reset_empfangen(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  auto& v = kern_von(ud);
  quic_beende(v, {Verbindungsende::Art::Zurueckgesetzt, 0, "zurückgesetzt"}, jetzt_ns());
  return 0;
}

ngtcp2_callbacks rueckrufe(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = zufall;
  cb.get_new_connection_id = bei_neue_cid;
  cb.remove_connection_id = bei_cid_weg;
  cb.handshake_completed = bei_handshake_fertig;
  cb.handshake_confirmed = bei_handshake_bestaetigt;
  cb.stream_open = bei_strom_offen;
  cb.recv_stream_data = bei_strom_daten;
  cb.acked_stream_data_offset = bei_bestaetigt;
  cb.stream_close = bei_strom_zu;
  cb.stream_reset = bei_reset;
  cb.extend_max_stream_data = bei_strom_kredit;
  cb.extend_max_local_streams_bidi = bei_mehr_stroeme;
  cb.extend_max_local_streams_uni = bei_mehr_stroeme;
  cb.recv_datagram = bei_datagramm;
  cb.recv_stateless_reset = bei_reset_empfangen;
  return cb;
}

void drucke(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

void einstellungen(VerbindungsKern& v, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  if (getenv("KIVRA_QUIC_LOG")) s.log_printf = drucke;
  s.initial_ts = jetzt_ns();
  s.max_tx_udp_payload_size = paket_bytes;
  s.no_tx_udp_payload_size_shaping = 1;
  s.no_pmtud = 1;  // the real path beneath the virtual one changes; keep one packet size
  s.max_window = verbindung_fenster_max_bytes;
  s.max_stream_window = strom_fenster_max_bytes;
  // CUBIC, not BBR: BBR v1 ignores loss, and several of our connections that share one shallow
  // bottleneck (a host's uplink to its guests) overran it together: 46 % of the host's packets
  // dropped at 10 Mbit/s, against 2 % with CUBIC and the same pictures; on loopback CUBIC is as fast.
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.ack_thresh = 8;  // fewer ACK-only packets at full rate; the 25 ms ACK delay still bounds them
  s.handshake_timeout = uint64_t(v.ep->opt.handshake_frist_ms) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = strom_fenster_bytes;
  p.initial_max_stream_data_bidi_remote = strom_fenster_bytes;
  p.initial_max_stream_data_uni = strom_fenster_bytes;
  p.initial_max_data = verbindung_fenster_bytes;
  p.initial_max_streams_bidi = max_stroeme;
  p.initial_max_streams_uni = max_stroeme;
  p.max_idle_timeout = uint64_t(v.ep->opt.leerlauf_ms) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = max_datagramm_rahmen;
  p.active_connection_id_limit = 4;
  p.grease_quic_bit = 0;  // the fixed bit stays set, so probe packets can never be mistaken for QUIC
}

void setze_pfad(VerbindungsKern& v) {
  // Virtual addresses in fd00::/8, one per connection; ngtcp2 never sees the real ones.
  auto fuelle = [](sockaddr_in6& a, uint64_t nummer) {
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(1);
    a.sin6_addr.s6_addr[0] = 0xfd;
    a.sin6_addr.s6_addr[1] = 'k';
    for (int i = 0; i < 8; ++i) a.sin6_addr.s6_addr[8 + i] = uint8_t(nummer >> (56 - 8 * i));
  };
  fuelle(v.virt_lokal, 0);
  fuelle(v.virt_fern, v.ep->naechste_virt++);
  v.pfad.local = {reinterpret_cast<ngtcp2_sockaddr*>(&v.virt_lokal), sizeof v.virt_lokal};
  v.pfad.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&v.virt_fern), sizeof v.virt_fern};
}

kivra_laufzeit::Ergebnis<void> neue_tls(VerbindungsKern& v, const std::vector<std::string>& alpns) {
  v.bindung.ref.get_conn = hole_conn;
  v.bindung.ref.user_data = &v;
  auto s = neue_tls_sitzung(*v.ep->tls, v.server, &v.bindung, alpns);
  if (!s) return std::unexpected(s.error());
  v.tls = *s;
  ngtcp2_conn_set_tls_native_handle(v.conn, v.tls);
  return {};
}

std::string als_schluessel(const uint8_t* d, size_t n) { return std::string(reinterpret_cast<const char*>(d), n); }

Verbindungsende ende_aus_fehler(const ngtcp2_connection_close_error& e, bool von_gegenseite) {
  Verbindungsende v;
  std::string grund(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      v.art = von_gegenseite ? Verbindungsende::Art::Anwendung : Verbindungsende::Art::LokalGeschlossen;
      v.code = e.error_code;
      v.grund = std::move(grund);
      return v;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      v.art = Verbindungsende::Art::Zeitueberschreitung;
      v.grund = "Zeitüberschreitung";
      return v;
    default:
      v.art = Verbindungsende::Art::Transport;
      v.code = e.error_code;
      if (grund.empty()) {
        if (e.error_code >= 0x100 && e.error_code < 0x200) grund = fmt::format("TLS-Alarm {}", e.error_code - 0x100);
        else grund = fmt::format("Transportfehler 0x{:x}", e.error_code);
      }
      v.grund = std::move(grund);
      return v;
  }
}

// Writes and sends a CONNECTION_CLOSE for `ccerr`; keeps it to answer later packets.
void sende_schluss(VerbindungsKern& v, const ngtcp2_connection_close_error& ccerr, uint64_t jetzt) {
  std::vector<uint8_t> puffer(paket_bytes);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(v.conn, &ps.path, &pi, puffer.data(), puffer.size(), &ccerr, jetzt);
  if (n > 0) {
    puffer.resize(size_t(n));
    v.schluss_paket = puffer;
    v.ep->sende_quic(v, v.schluss_paket);
  }
  uint64_t pto = ngtcp2_conn_get_pto(v.conn);
  v.schliessend_bis_ns = jetzt + std::min<uint64_t>(3 * pto, 1'000'000'000ULL);
  v.schluss_wiederholt_ns = jetzt;
}

void fehler_schluss(VerbindungsKern& v, int liberr, uint64_t jetzt) {
  ngtcp2_connection_close_error ccerr;
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(v.conn), nullptr, 0);
  else ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  sende_schluss(v, ccerr, jetzt);
  Verbindungsende e;
  e.art = Verbindungsende::Art::Transport;
  e.code = ccerr.error_code;
  if (v.bindung.falscher_schluessel) e.grund = "Gegenseite hat nicht den erwarteten Schlüssel";
  else if (liberr == NGTCP2_ERR_CRYPTO)
    e.grund = fmt::format("TLS-Handshake gescheitert (Alarm {})", ngtcp2_conn_get_tls_alert(v.conn));
  else e.grund = ngtcp2_strerror(liberr);
  quic_beende(v, std::move(e), jetzt);
  v.phase = VerbindungsKern::Phase::Schliessend;
}

}  // namespace

VerbindungsKern::~VerbindungsKern() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

kivra_laufzeit::Ergebnis<void> quic_starte_client(VerbindungsKern& v, const KnotenId& ziel, const std::string& alpn) {
  v.server = false;
  v.gegen = ziel;
  v.gegen_bekannt = true;
  v.bindung.erwartet = ziel;
  setze_pfad(v);
  ngtcp2_cid dcid, scid;
  dcid.datalen = cid_laenge;
  scid.datalen = cid_laenge;
  randombytes_buf(dcid.data, cid_laenge);
  randombytes_buf(scid.data, cid_laenge);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  einstellungen(v, s, p);
  auto cb = rueckrufe(false);
  int rc = ngtcp2_conn_client_new(&v.conn, &dcid, &scid, &v.pfad, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, &v);
  if (rc != 0) return kivra_laufzeit::fehler(fmt::format("QUIC-Verbindung: {}", ngtcp2_strerror(rc)));
  if (auto t = neue_tls(v, {alpn}); !t) return t;
  if (v.ep->opt.keep_alive_ms)
    ngtcp2_conn_set_keep_alive_timeout(v.conn, uint64_t(v.ep->opt.keep_alive_ms) * NGTCP2_MILLISECONDS);
  v.ep->registriere_cid(v, scid);
  return {};
}

kivra_laufzeit::Ergebnis<void> quic_starte_server(VerbindungsKern& v, const ngtcp2_pkt_hd& kopf) {
  v.server = true;
  setze_pfad(v);
  ngtcp2_cid scid;
  scid.datalen = cid_laenge;
  randombytes_buf(scid.data, cid_laenge);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  einstellungen(v, s, p);
  s.handshake_timeout = uint64_t(v.ep->opt.annahme_frist_ms) * NGTCP2_MILLISECONDS;
  s.token = kopf.token;
  p.original_dcid = kopf.dcid;
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, v.ep->reset_geheimnis.data(),
                                               v.ep->reset_geheimnis.size(), &scid);
  auto cb = rueckrufe(true);
  int rc = ngtcp2_conn_server_new(&v.conn, &kopf.scid, &scid, &v.pfad, kopf.version, &cb, &s, &p, nullptr, &v);
  if (rc != 0) return kivra_laufzeit::fehler(fmt::format("QUIC-Verbindung: {}", ngtcp2_strerror(rc)));
  if (auto t = neue_tls(v, v.ep->alpns); !t) return t;
  if (v.ep->opt.keep_alive_ms)
    ngtcp2_conn_set_keep_alive_timeout(v.conn, uint64_t(v.ep->opt.keep_alive_ms) * NGTCP2_MILLISECONDS);
  v.urspruengliche_dcid = als_schluessel(kopf.dcid.data, kopf.dcid.datalen);
  v.ep->nach_cid[v.urspruengliche_dcid] = nullptr;  // filled by the caller, which holds the shared_ptr
  v.ep->registriere_cid(v, scid);
  return {};
}

void quic_empfange(VerbindungsKern& v, std::span<const uint8_t> paket, uint64_t jetzt) {
  using Phase = VerbindungsKern::Phase;
  if (v.phase == Phase::Beendet) return;
  if (v.phase == Phase::Schliessend) {
    // Answer a peer that did not hear the close, at most every 50 ms.
    if (!v.schluss_paket.empty() && jetzt - v.schluss_wiederholt_ns > 50'000'000ULL) {
      v.schluss_wiederholt_ns = jetzt;
      v.ep->sende_quic(v, v.schluss_paket);
    }
    return;
  }
  ngtcp2_pkt_info pi{};
  int rc = ngtcp2_conn_read_pkt(v.conn, &v.pfad, &pi, paket.data(), paket.size(), jetzt);
  if (rc == 0) {
    v.schreiben_noetig = true;
    return;
  }
  if (rc == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(v.conn, &e);
    quic_beende(v, ende_aus_fehler(e, true), jetzt);
    return;
  }
  if (rc == NGTCP2_ERR_DROP_CONN) {
    quic_beende(v, {Verbindungsende::Art::Transport, 0, "Verbindung verworfen"}, jetzt);
    return;
  }
  if (rc == NGTCP2_ERR_DISCARD_PKT) return;
  if (rc == NGTCP2_ERR_CLOSING) return;
  fehler_schluss(v, rc, jetzt);
}

void quic_schliesse(VerbindungsKern& v, uint64_t code, std::string_view grund, uint64_t jetzt) {
  using Phase = VerbindungsKern::Phase;
  if (v.phase == Phase::Beendet || v.phase == Phase::Schliessend) return;
  v.schluss_grund.assign(grund.data(), grund.size());
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(v.schluss_grund.data()), v.schluss_grund.size());
  sende_schluss(v, ccerr, jetzt);
  quic_beende(v, {Verbindungsende::Art::LokalGeschlossen, code, v.schluss_grund}, jetzt);
  v.phase = Phase::Schliessend;
}

kivra_laufzeit::Fehler Verbindungsende::als_fehler() const {
  switch (art) {
    case Art::Anwendung:
      return kivra_laufzeit::Fehler(
          grund.empty() ? fmt::format("Verbindung von der Gegenseite geschlossen (Code {})", code)
                        : fmt::format("Verbindung von der Gegenseite geschlossen (Code {}: {})", code, grund));
    case Art::Transport: return kivra_laufzeit::Fehler(fmt::format("Verbindungsfehler: {}", grund));
    case Art::Zeitueberschreitung:
      return kivra_laufzeit::Fehler(
          fmt::format("Verbindung verloren: {}", grund.empty() ? "Zeitüberschreitung" : grund));
    case Art::Zurueckgesetzt: return kivra_laufzeit::Fehler("Verbindung von der Gegenseite zurückgesetzt");
    case Art::LokalGeschlossen: break;
  }
  return kivra_laufzeit::Fehler("Verbindung wurde geschlossen");
}

void quic_beende(VerbindungsKern& v, Verbindungsende ende, uint64_t) {
  if (!v.ende) v.ende = std::move(ende);
  // A server that closes at once after accepting (a viewer's "kein Gastgeber") does so before
  // the client saw the handshake confirmed. An application close comes only from a peer that
  // took our certificate, so the client gets the connection, already ended, with its reason.
  if (!v.bestaetigt && !v.server && v.client_fertig && v.ende->art == Verbindungsende::Art::Anwendung) {
    v.gegen = *v.bindung.gesehen;
    v.gegen_bekannt = true;
    v.alpn = gewaehltes_alpn(v.tls);
    v.bestaetigt = true;
  }
  if (!v.bestaetigt && !v.handshake_fehler) v.handshake_fehler = v.ende->als_fehler();
  v.phase = VerbindungsKern::Phase::Beendet;
  v.warte_zustand.wecke_alle();
  if (v.als_versuch_gemeldet) v.ep->warte_versuch.wecke_alle();
  v.warte_bidi.wecke_alle();
  v.warte_uni.wecke_alle();
  v.warte_dg.wecke_alle();
  v.warte_kredit.wecke_alle();
  for (auto& [id, s] : v.stroeme) {
    s->warte_lesen.wecke_alle();
    s->warte_senden.wecke_alle();
  }
  for (auto& s : v.neue_bidi) s->warte_lesen.wecke_alle();
  for (auto& s : v.neue_uni) s->warte_lesen.wecke_alle();
}

void quic_frist(VerbindungsKern& v, uint64_t jetzt) {
  using Phase = VerbindungsKern::Phase;
  if (v.phase == Phase::Schliessend) {
    if (jetzt >= v.schliessend_bis_ns) v.phase = Phase::Beendet;
    return;
  }
  if (v.phase == Phase::Beendet || !v.conn) return;
  if (ngtcp2_conn_get_expiry(v.conn) > jetzt) return;
  int rc = ngtcp2_conn_handle_expiry(v.conn, jetzt);

  if (rc == NGTCP2_ERR_IDLE_CLOSE) {
    quic_beende(v, {Verbindungsende::Art::Zeitueberschreitung, 0, "Zeitüberschreitung"}, jetzt);
    return;
  }
  if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    quic_beende(v, {Verbindungsende::Art::Zeitueberschreitung, 0, "Handshake dauert zu lange"}, jetzt);
    return;
  }
  if (rc != 0) {
    fehler_schluss(v, rc, jetzt);
    return;
  }
  quic_schreibe(v, jetzt);
}

uint64_t quic_naechste_frist(const VerbindungsKern& v) {
  using Phase = VerbindungsKern::Phase;
  if (v.phase == Phase::Schliessend) return v.schliessend_bis_ns;
  if (v.phase == Phase::Beendet || !v.conn) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(v.conn);
}

namespace {

StromZustand* waehle_strom(VerbindungsKern& v, const std::vector<int64_t>& uebersprungen) {
  StromZustand* best = nullptr;
  for (auto& [id, s] : v.stroeme) {
    if (!s->hat_senden || s->senden_zu || s->zurueckgesetzt || s->gestoppt || s->blockiert || !s->hat_unuebergebenes())
      continue;
    if (std::find(uebersprungen.begin(), uebersprungen.end(), id) != uebersprungen.end()) continue;
    if (!best || s->prioritaet > best->prioritaet || (s->prioritaet == best->prioritaet && s->zug < best->zug))
      best = s.get();
  }
  return best;
}

// The unsent bytes from `uebergeben` on, as ngtcp2 vectors into the stable chunks.
size_t sammle(StromZustand& s, ngtcp2_vec* vec, size_t max) {
  size_t n = 0;
  for (auto& f : s.aus) {
    if (n == max) break;
    uint64_t ende = f.offset + f.laenge;
    if (ende <= s.uebergeben) continue;
    uint64_t ab = std::max(s.uebergeben, f.offset) - f.offset;
    vec[n].base = f.daten.get() + ab;
    vec[n].len = size_t(f.laenge - ab);
    ++n;
  }
  return n;
}

// A stream's send buffer must cover what the path holds, or the sender idles for acknowledgements
// on a long path: twice what was delivered in one round trip, so it doubles per round trip while
// the path takes more (like slow start) and stays small where the peer does not read. Bounded per
// stream and, shared among the sending streams, per connection.
void passe_sendepuffer_an(VerbindungsKern& v) {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(v.conn, &cs);
  const uint64_t bdp = cs.delivery_rate_sec * cs.smoothed_rtt / NGTCP2_SECONDS;
  uint64_t sendende = 0;
  for (auto& [id, s] : v.stroeme)
    if (s->hat_senden && !s->senden_zu) ++sendende;
  const uint64_t anteil = verbindung_sendepuffer_max_bytes / std::max<uint64_t>(1, sendende);
  v.sendepuffer = std::clamp<uint64_t>(std::min(2 * bdp, anteil), sendepuffer_bytes, sendepuffer_max_bytes);
}

}  // namespace

void quic_schreibe(VerbindungsKern& v, uint64_t jetzt) {
  using Phase = VerbindungsKern::Phase;
  v.schreiben_noetig = false;
  if (v.phase != Phase::Handshake && v.phase != Phase::Offen) return;
  uint8_t puffer[paket_bytes];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // One burst carries at most a millisecond at the pacing rate: several connections bursting a
  // whole send quantum (up to 64 KiB each) at once overflow a home router's shallow queue even
  // while their sum is far below the link rate (tbf with 50 ms at 10 Mbit/s holds ~60 KiB).
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(v.conn, &cs);
  const size_t quantum = std::min<size_t>(64 * 1024, ngtcp2_conn_get_send_quantum(v.conn));
  const size_t millisekunde = cs.pacing_rate > 0 ? size_t(cs.pacing_rate * double(NGTCP2_MILLISECONDS)) : quantum;
  const size_t max_pakete = std::max<size_t>(2, std::min(quantum, millisekunde) / paket_bytes);
  std::vector<int64_t> uebersprungen;
  std::vector<std::vector<uint8_t>> gehalten;  // datagrams in the packet being built
  size_t pakete = 0;
  while (pakete < max_pakete) {
    ngtcp2_ssize n;
    if (!v.dg_aus.empty() && v.bestaetigt) {
      ngtcp2_vec vec{v.dg_aus.front().data(), v.dg_aus.front().size()};
      int angenommen = 0;
      // An empty datagram goes as no piece at all: ngtcp2 aborts on a piece of length 0.
      n = ngtcp2_conn_writev_datagram(v.conn, &ps.path, &pi, puffer, sizeof puffer, &angenommen,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, vec.len ? 1 : 0, jetzt);
      if (angenommen) {
        gehalten.push_back(std::move(v.dg_aus.front()));
        v.dg_aus.pop_front();
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        v.dg_aus.pop_front();  // too large for a packet, or the peer takes none
        ++v.dg_verworfen_aus;
        continue;
      }
    } else {
      StromZustand* s = waehle_strom(v, uebersprungen);
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t id = -1;
      if (s) {
        id = s->id;
        nvec = sammle(*s, vec, 16);
        uint64_t summe = 0;
        for (size_t i = 0; i < nvec; ++i) summe += vec[i].len;
        if (s->fin && s->uebergeben + summe == s->geschrieben) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize gesendet = -1;
      n = ngtcp2_conn_writev_stream(v.conn, &ps.path, &pi, puffer, sizeof puffer, &gesendet, flags, id,
                                    nvec ? vec : nullptr, nvec, jetzt);
      if (s) {
        if (gesendet >= 0) {
          s->uebergeben += uint64_t(gesendet);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->uebergeben == s->geschrieben) s->fin_uebergeben = true;
          s->zug = ++v.zug;
        }
        if (gesendet <= 0 && n != NGTCP2_ERR_STREAM_DATA_BLOCKED) uebersprungen.push_back(s->id);
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (s) s->blockiert = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) {
          s->senden_zu = true;
          // Not reset here and not finished: only a STOP_SENDING shuts the write side then.
          if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->zurueckgesetzt && !s->fin_uebergeben) s->stopp_ohne_code = true;
          s->warte_senden.wecke_alle();
        }
        continue;
      }
    }
    if (n < 0) {
      v.ep->leere_stapel();
      fehler_schluss(v, int(n), jetzt);
      return;
    }
    if (n == 0) break;
    v.ep->sende_quic(v, std::span<const uint8_t>(puffer, size_t(n)), true);
    gehalten.clear();
    ++pakete;
  }
  v.ep->leere_stapel();
  ngtcp2_conn_update_pkt_tx_time(v.conn, jetzt);
  if (pakete == max_pakete) v.schreiben_noetig = true;  // more may be due: the I/O loop comes back
  passe_sendepuffer_an(v);
}

void quic_gelesen(VerbindungsKern& v, StromZustand& s, uint64_t n) {
  if (!v.conn || v.phase == VerbindungsKern::Phase::Beendet || n == 0) return;
  if (!s.geschlossen) ngtcp2_conn_extend_max_stream_offset(v.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(v.conn, n);
  v.ep->plane_schreiben(v);
}

void quic_stoppe(VerbindungsKern& v, StromZustand& s, uint64_t code) {
  s.lokal_gestoppt = true;
  uint64_t frei = s.ein_bytes;
  s.ein.clear();
  s.ein_pos = 0;
  s.ein_bytes = 0;
  s.warte_lesen.wecke_alle();
  if (!v.conn || v.phase == VerbindungsKern::Phase::Beendet) return;
  if (!s.geschlossen) ngtcp2_conn_shutdown_stream_read(v.conn, s.id, code);
  if (frei) ngtcp2_conn_extend_max_offset(v.conn, frei);
  // The peer resets it or has sent it all already; nothing of it will reach us either way.
  if (auto it = v.stroeme.find(s.id); it != v.stroeme.end()) empfang_vorbei(v, it->second);
  else if (!ist_bidi(s.id)) gib_kredit_zurueck(v, s);
  v.ep->plane_schreiben(v);
}

void quic_setze_zurueck(VerbindungsKern& v, StromZustand& s, uint64_t code) {
  s.zurueckgesetzt = true;
  s.warte_senden.wecke_alle();
  if (!v.conn || v.phase == VerbindungsKern::Phase::Beendet) return;
  if (!s.geschlossen) ngtcp2_conn_shutdown_stream_write(v.conn, s.id, code);
  v.ep->plane_schreiben(v);
}

std::shared_ptr<StromZustand> quic_oeffne(VerbindungsKern& v, bool bidi) {
  int64_t id = -1;
  int rc =
      bidi ? ngtcp2_conn_open_bidi_stream(v.conn, &id, nullptr) : ngtcp2_conn_open_uni_stream(v.conn, &id, nullptr);
  if (rc != 0) return nullptr;
  auto s = std::make_shared<StromZustand>();
  s->id = id;
  s->hat_senden = true;
  s->hat_empfang = bidi;
  s->zug = v.zug;
  v.stroeme[id] = s;
  return s;
}

uint64_t quic_sendegrenze(const VerbindungsKern& v, const StromZustand& s) {
  if (!v.conn || v.phase == VerbindungsKern::Phase::Beendet) return sendepuffer_bytes;
  // More than the peer will take soon is of no use: what is in flight, the credit it gave, and 1 MiB.
  const uint64_t unterwegs = s.uebergeben - std::min(s.uebergeben, s.bestaetigt);
  const uint64_t kredit = s.geschlossen ? 0 : ngtcp2_conn_get_max_stream_data_left(v.conn, s.id);
  return std::max(sendepuffer_bytes, std::min(v.sendepuffer, unterwegs + kredit + sendepuffer_bytes));
}

size_t quic_max_datagramm(const VerbindungsKern& v) {
  if (!v.conn || !v.bestaetigt) return 0;
  auto* p = ngtcp2_conn_get_remote_transport_params(v.conn);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // Frame type, length and the short header with AEAD tag must fit in one packet as well.
  size_t platz = paket_bytes - 1 - cid_laenge - 4 - 16 - 1 - 4;
  return std::min<size_t>(platz, p->max_datagram_frame_size > 4 ? size_t(p->max_datagram_frame_size) - 4 : 0);
}

}  // namespace kivra_p2p
