// The endpoint: its I/O thread, the UDP sockets, the socket layer beneath QUIC (direct paths, relay,
// probes) and the public Endpunkt methods.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/dht.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_url.hpp>
#include <kivra_p2p/stun.hpp>
#include <kivra_p2p/verzeichnis.hpp>

#include "endpunkt_kern.hpp"
#include "probe.hpp"

namespace kivra_p2p {

namespace pk = kivra_laufzeit::protokoll;
using kivra_laufzeit::Fehler;
using kivra_laufzeit::fehler;

namespace {

constexpr uint64_t haushalt_ns = 100'000'000ULL;
constexpr const char* ziel_log = "kivra_p2p";
// The echo is asked again this often while the relay is up: NAT mappings change, and it keeps
// ours towards the relay host alive.
constexpr uint64_t stun_auffrischung_us = 25'000'000;
constexpr uint64_t stun_erste_wiederholung_us = 500'000;  // doubled per unanswered request
constexpr unsigned stun_max_versuche = 5;
// Well within the directory's record lifetime of 10 minutes.
constexpr uint64_t veroeffentlichung_abstand_us = 240'000'000;
// Call-me-maybe is repeated while no direct path answers: a NAT may let the peer's punch through
// only after our own packets towards it opened the way.
constexpr uint64_t ruf_abstand_us = 2'000'000;
constexpr unsigned max_rufe = 8;
// Relays of other peers: how many one connection tries, how many are open at once, how long one
// may take to log in before its connections stop counting on it, how long an unused one stays
// open (a reconnect right after a close finds it still there), how much waits for the login.
constexpr size_t max_relays_pro_verbindung = 16;
constexpr size_t max_fremde_relays = 32;
constexpr uint64_t fremdrelay_anmeldung_ns = 10'000'000'000ULL;
constexpr uint64_t fremdrelay_nachlauf_ns = 2'000'000'000ULL;
constexpr size_t max_wartende_pakete = 64;

// The normal form of a relay URL, or the text as given when it is none (a test transport's name).
std::string normale_url(const std::string& url) {
  auto r = lies_relay_url(url);
  if (auto* u = std::get_if<RelayUrl>(&r)) return u->text();
  return url;
}

std::array<uint8_t, 8> neue_transaktion() {
  std::array<uint8_t, 8> t;
  randombytes_buf(t.data(), t.size());
  return t;
}

uint64_t jetzt_us_aus(uint64_t ns) { return ns / 1000; }

class RelayKlientTransport final : public Relaytransport {
 public:
  explicit RelayKlientTransport(std::shared_ptr<RelayKlient> k) : k_(std::move(k)) {}
  ~RelayKlientTransport() override { k_->schliesse(); }
  void sende(const KnotenId& an, std::span<const uint8_t> paket) override { k_->sende(an, paket); }
  bool verbunden() const override { return k_->verbunden(); }
  std::string url() const override { return k_->url(); }
  void schliesse() override { k_->schliesse(); }
  std::optional<asio::ip::udp::endpoint> echo_adresse() const override { return k_->echo_adresse(); }
  uint32_t fehlversuche() const override { return k_->fehlversuche(); }

 private:
  std::shared_ptr<RelayKlient> k_;
};

// A record found for a peer named its home relay: while the handshake still waits, try that one
// too (a short invitation from a peer on another relay).
void nimm_gefundenes_relay(EndpunktKern& k, VerbindungsKern& v, const std::optional<std::string>& relay) {
  if (!relay || v.phase != VerbindungsKern::Phase::Handshake) return;
  const std::string n = normale_url(*relay);
  // The home relay is already in use when the connection names no relay of its own.
  if (n.empty() || (n == k.heim_url && v.relays.empty()) ||
      std::find(v.relays.begin(), v.relays.end(), n) != v.relays.end())
    return;
  std::vector<std::string> urls = v.relays;
  if (urls.empty() && k.relay) urls.push_back(k.heim_url);
  urls.push_back(n);
  k.nutze_relays(v, urls);
}

bool ist_stun_paket(std::span<const uint8_t> p) {
  return p.size() >= 20 && (p[0] & 0xC0) == 0 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

}  // namespace

uint64_t jetzt_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// ---- under m ----

void EndpunktKern::plane_schreiben(VerbindungsKern& v) {
  v.schreiben_noetig = true;
  if (flush_geplant || geschlossen) return;
  flush_geplant = true;
  asio::post(io, [this] { bei_flush(); });
}

void EndpunktKern::schreibe_alle() {
  const uint64_t jetzt = jetzt_ns();
  for (size_t i = 0; i < alle.size(); ++i) {
    auto v = alle[i];  // quic_schreibe may end it
    if (v->schreiben_noetig) quic_schreibe(*v, jetzt);
  }
  bool mehr = std::any_of(alle.begin(), alle.end(), [](auto& v) { return v->schreiben_noetig; });
  if (mehr && !flush_geplant && !geschlossen) {
    flush_geplant = true;
    asio::post(io, [this] { bei_flush(); });
  }
}

void EndpunktKern::sende_udp(const asio::ip::udp::endpoint& an, std::span<const uint8_t> paket) {
  leere_stapel();  // keep the order of what goes out
  for (auto& s : sockel) {
    // Our IPv6 sockets are v6-only: each family goes out on its own socket.
    if (!s->s.is_open() || s->lokal.address().is_v4() != an.address().is_v4()) continue;
    ::sendto(s->s.native_handle(), paket.data(), paket.size(), MSG_DONTWAIT, an.data(), socklen_t(an.size()));
    return;
  }
}

void EndpunktKern::sende_quic(VerbindungsKern& v, std::span<const uint8_t> paket, bool sammeln) {
  if (geschlossen) return;
  ++v.pakete_gesendet;
  v.pfade.ziel(jetzt_us_aus(jetzt_ns()), ziel_puffer);
  const auto& z = ziel_puffer;
  if (z.relay && v.gegen_bekannt) sende_relay(v, paket);
  if (!sammeln || z.direkt.size() != 1 || paket.size() > stapel.daten.size()) {
    for (auto& d : z.direkt) sende_udp(d, paket);
    return;
  }
  // GSO: equal segments, only the last may be shorter, at most 64 of them.
  auto& st = stapel;
  const auto& an = z.direkt.front();
  if (st.anzahl > 0 && (st.an != an || st.kurz || paket.size() > st.segment || st.anzahl == 64 ||
                        st.bytes + paket.size() > st.daten.size()))
    leere_stapel();
  if (st.anzahl == 0) {
    st.an = an;
    st.segment = paket.size();
  }
  std::memcpy(st.daten.data() + st.bytes, paket.data(), paket.size());
  st.bytes += paket.size();
  ++st.anzahl;
  st.kurz = paket.size() < st.segment;
}

void EndpunktKern::leere_stapel() {
  auto& st = stapel;
  if (st.anzahl == 0) return;
  const size_t anzahl = st.anzahl, bytes = st.bytes;
  st.anzahl = 0;
  st.bytes = 0;
  st.kurz = false;
  int fd = -1;
  for (auto& s : sockel)
    if (s->s.is_open() && s->lokal.address().is_v4() == st.an.address().is_v4()) {
      fd = s->s.native_handle();
      break;
    }
  if (fd < 0) return;
  if (anzahl == 1) {
    ::sendto(fd, st.daten.data(), bytes, MSG_DONTWAIT, st.an.data(), socklen_t(st.an.size()));
    return;
  }
  if (gso) {
    iovec iov{st.daten.data(), bytes};
    alignas(cmsghdr) char steuer[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = st.an.data();
    h.msg_namelen = socklen_t(st.an.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = steuer;
    h.msg_controllen = sizeof steuer;
    auto* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = uint16_t(st.segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    if (::sendmsg(fd, &h, MSG_DONTWAIT) >= 0) return;
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) return;  // dropped, like a full queue
    gso = false;  // this kernel or device cannot: one message per packet from now on
    pk::info(ziel_log, "UDP-GSO nicht verfügbar", {{"fehler", std::string(strerror(errno))}});
  }
  std::array<mmsghdr, 64> k{};
  std::array<iovec, 64> iov{};
  for (size_t i = 0; i < anzahl; ++i) {
    const size_t ab = i * st.segment;
    iov[i] = {st.daten.data() + ab, std::min(st.segment, bytes - ab)};
    k[i].msg_hdr.msg_name = st.an.data();
    k[i].msg_hdr.msg_namelen = socklen_t(st.an.size());
    k[i].msg_hdr.msg_iov = &iov[i];
    k[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t fertig = 0; fertig < anzahl;) {
    int n = ::sendmmsg(fd, k.data() + fertig, unsigned(anzahl - fertig), MSG_DONTWAIT);
    if (n <= 0) return;
    fertig += size_t(n);
  }
}

void EndpunktKern::registriere_cid(VerbindungsKern& v, const ngtcp2_cid& cid) {
  std::string k(reinterpret_cast<const char*>(cid.data), cid.datalen);
  v.cids.push_back(k);
  for (auto& a : alle)
    if (a.get() == &v) {
      nach_cid[k] = a;
      return;
    }
  nach_cid[k] = nullptr;  // the connection is entered by whoever made it
}

void EndpunktKern::entferne_cid(const ngtcp2_cid& cid) {
  nach_cid.erase(std::string(reinterpret_cast<const char*>(cid.data), cid.datalen));
}

void EndpunktKern::vergiss(const std::shared_ptr<VerbindungsKern>& v) {
  for (auto& k : v->cids) {
    auto it = nach_cid.find(k);
    if (it != nach_cid.end() && (it->second == v || !it->second)) nach_cid.erase(it);
  }
  if (!v->urspruengliche_dcid.empty()) {
    auto it = nach_cid.find(v->urspruengliche_dcid);
    if (it != nach_cid.end() && (it->second == v || !it->second)) nach_cid.erase(it);
  }
  std::erase(alle, v);
  std::erase(versuche, v);
}

std::shared_ptr<VerbindungsKern> EndpunktKern::neue_verbindung(bool server) {
  auto v = std::make_shared<VerbindungsKern>();
  v->ep = shared_from_this();
  v->server = server;
  v->erstellt_ns = jetzt_ns();
  if (relay) v->pfade.setze_relay(relay->url());
  return v;
}

std::shared_ptr<VerbindungsKern> EndpunktKern::finde_gegenseite(const KnotenId& id) {
  for (auto& v : alle)
    if (v->gegen_bekannt && v->gegen == id && v->phase != VerbindungsKern::Phase::Beendet) return v;
  return nullptr;
}

void EndpunktKern::empfange(std::span<const uint8_t> paket, std::optional<asio::ip::udp::endpoint> von_udp,
                            std::optional<KnotenId> von_relay, const std::string* ueber) {
  if (geschlossen || paket.empty()) return;
  if (ist_probe(paket)) {
    if (von_udp)
      empfange_probe(paket, normiert(*von_udp));
    else if (von_relay)
      empfange_probe_relay(paket, *von_relay);
    return;
  }
  if (ist_stun_paket(paket)) {
    if (von_udp) empfange_stun(paket, *von_udp);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, paket.data(), paket.size(), cid_laenge) != 0) return;
  uint64_t jetzt;
  cid_schluessel.assign(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);  // reused: no allocation per packet
  std::shared_ptr<VerbindungsKern> v;
  bool neu = false;
  if (auto it = nach_cid.find(cid_schluessel); it != nach_cid.end()) v = it->second;
  if (!v) {
    if (schliessend) return;
    ngtcp2_pkt_hd kopf;
    if (ngtcp2_accept(&kopf, paket.data(), paket.size()) != 0) return;
    // A flood of handshakes costs at most this many connections at once.
    size_t offen = std::count_if(alle.begin(), alle.end(), [](auto& a) { return a->server && !a->angenommen; });
    if (offen >= opt.max_handshakes) return;
    v = neue_verbindung(true);
    alle.push_back(v);
    if (!quic_starte_server(*v, kopf)) {
      vergiss(v);
      return;
    }
    nach_cid[v->urspruengliche_dcid] = v;
    for (auto& k : v->cids) nach_cid[k] = v;
    v->erste_quelle = von_udp;
    neu = true;
  }
  if (von_relay && v->gegen_bekannt && v->gegen != *von_relay) return;  // someone else's connection
  if (von_relay && !v->gegen_bekannt) {
    // A handshake over the relay: answer the sender there; TLS checks it is who the relay says.
    v->gegen = *von_relay;
    v->gegen_bekannt = true;
    v->relay_von = *von_relay;
  }
  jetzt = jetzt_ns();  // not before the new connection's start time
  if (von_udp && opt.direkte_pfade) v->pfade.gehoert(*von_udp, jetzt_us_aus(jetzt));
  // The peer answers on the relay its packets come from.
  if (von_relay) gehoert_ueber_relay(*v, ueber);
  quic_empfange(*v, paket, jetzt);
  if (neu) {
    // A real client Initial always draws an answer (a refusal too, which the acceptor then sees);
    // junk that only looks like one costs nothing more.
    quic_schreibe(*v, jetzt);
    if (v->pakete_gesendet == 0) {
      vergiss(v);
      return;
    }
    versuche.push_back(v);
    v->als_versuch_gemeldet = true;
    warte_versuch.wecke_alle();
  }
  if (v->bestaetigt && v->relay_von && v->bindung.gesehen && *v->relay_von != *v->bindung.gesehen) {
    // The relay sender and the TLS key disagree.
    quic_schliesse(*v, 0, "", jetzt);
  }
  if (v->gegen_bekannt) v->pfade.relay_nutzbar(relay_erreichbar(*v));
}

void EndpunktKern::empfange_probe(std::span<const uint8_t> paket, const asio::ip::udp::endpoint& von) {
  if (!opt.direkte_pfade) return;  // no pong: the peer must not move us onto a direct path
  auto r = oeffne_probe(schluessel, paket);
  if (!r) return;
  auto& [id, p] = *r;
  const uint64_t jetzt = jetzt_us_aus(jetzt_ns());
  switch (p.art) {
    case Probeart::Ping: {
      Probe antwort;
      antwort.art = Probeart::Pong;
      antwort.transaktion = p.transaktion;
      antwort.beobachtet = von;
      sende_udp(von, versiegle_probe(schluessel, id, antwort));
      // Punch from this side too: the peer may only be reachable once we sent to it.
      for (auto& v : alle)
        if (v->gegen_bekannt && v->gegen == id) v->pfade.kandidat(von);
      break;
    }
    case Probeart::Pong:
      for (auto& v : alle)
        if (v->gegen_bekannt && v->gegen == id && v->pfade.pong(von, p.transaktion, jetzt)) {
          if (!stun_adresse && p.beobachtet) stun_adresse = normiert(*p.beobachtet);
          break;
        }
      break;
    case Probeart::RufMichAn:
      for (auto& v : alle)
        if (v->gegen_bekannt && v->gegen == id) {
          for (auto& k : p.kandidaten) v->pfade.kandidat(k);
          sende_probes(*v, jetzt);
        }
      break;
  }
}

void EndpunktKern::empfange_probe_relay(std::span<const uint8_t> paket, const KnotenId& von) {
  if (!opt.direkte_pfade) return;
  auto r = oeffne_probe(schluessel, paket);
  if (!r || r->first != von || r->second.art != Probeart::RufMichAn) return;
  const uint64_t jetzt = jetzt_us_aus(jetzt_ns());
  for (auto& v : alle)
    if (v->gegen_bekannt && v->gegen == von) {
      for (auto& k : r->second.kandidaten) v->pfade.kandidat(k);
      sende_probes(*v, jetzt);
    }
}

void EndpunktKern::sende_probes(VerbindungsKern& v, uint64_t jetzt_us) {
  if (!opt.direkte_pfade) return;
  if (!v.gegen_bekannt || v.phase == VerbindungsKern::Phase::Beendet || v.phase == VerbindungsKern::Phase::Schliessend) return;
  for (auto& ping : v.pfade.faellige_pings(jetzt_us, neue_transaktion)) {
    Probe p;
    p.art = Probeart::Ping;
    p.transaktion = ping.transaktion;
    sende_udp(ping.an, versiegle_probe(schluessel, v.gegen, p));
  }
  // Not during the handshake: a call that overtakes the first packets on the relay finds no
  // connection at the peer and is lost.
  if (v.phase == VerbindungsKern::Phase::Offen && relay_erreichbar(v) && v.rufe < max_rufe &&
      jetzt_us >= v.naechster_ruf_us && !v.pfade.direkt_bestaetigt(jetzt_us)) {
    // Tell the peer over the relay where to reach us, so it probes (and opens its NAT) towards us.
    Probe p;
    p.art = Probeart::RufMichAn;
    p.transaktion = neue_transaktion();
    p.kandidaten = eigene_kandidaten();
    if (!p.kandidaten.empty()) sende_relay(v, versiegle_probe(schluessel, v.gegen, p));
    ++v.rufe;
    v.naechster_ruf_us = jetzt_us + ruf_abstand_us;
  }
}

std::vector<asio::ip::udp::endpoint> EndpunktKern::eigene_kandidaten() {
  std::vector<asio::ip::udp::endpoint> aus;
  auto dazu = [&](const asio::ip::udp::endpoint& e) {
    if (aus.size() < max_probe_kandidaten && std::find(aus.begin(), aus.end(), e) == aus.end()) aus.push_back(e);
  };
  // The reflexive address first: across NATs it is the one that works.
  if (stun_adresse) dazu(*stun_adresse);
  bool unbestimmt = false;
  for (auto& s : sockel) {
    if (!s->s.is_open()) continue;
    if (s->lokal.address().is_unspecified())
      unbestimmt = true;
    else
      dazu(s->lokal);
  }
  if (!unbestimmt) return aus;
  // Bound to every interface: offer their addresses (a peer in the same LAN reaches us there),
  // but not loopback, which would name the peer's own machine.
  ifaddrs* liste = nullptr;
  if (getifaddrs(&liste) != 0) return aus;
  for (auto& s : sockel) {
    if (!s->s.is_open() || !s->lokal.address().is_unspecified()) continue;
    const bool v4 = s->lokal.address().is_v4();
    for (auto* i = liste; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      if (v4 && i->ifa_addr->sa_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        dazu({asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), s->lokal.port()});
      } else if (!v4 && i->ifa_addr->sa_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::copy(a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16, b.begin());
        asio::ip::address_v6 a6(b);
        if (a6.is_link_local() || a6.is_loopback()) continue;
        dazu({a6, s->lokal.port()});
      }
    }
  }
  freeifaddrs(liste);
  return aus;
}

void EndpunktKern::frage_echo(uint64_t jetzt_us) {
  if (!relay || !relay_verbunden || schliessend || geschlossen) return;
  auto ziel = relay->echo_adresse();
  if (!ziel) return;
  const auto z = normiert(*ziel);
  if (stun.ziel != z) {
    stun = Stunfrage{};
    stun.ziel = z;
  }
  if (jetzt_us < stun.naechste_us) return;
  if (stun.versuche >= stun_max_versuche) {
    // No echo there (or UDP to it is blocked): ask again later, the relay path works without it.
    stun.versuche = 0;
    stun.naechste_us = jetzt_us + stun_auffrischung_us;
    return;
  }
  if (stun.versuche == 0) randombytes_buf(stun.transaktion.data(), stun.transaktion.size());
  sende_udp(z, stun_anfrage(stun.transaktion));
  stun.gesendet_us = jetzt_us;
  stun.naechste_us = jetzt_us + (stun_erste_wiederholung_us << stun.versuche);
  ++stun.versuche;
}

void EndpunktKern::empfange_stun(std::span<const uint8_t> paket, const asio::ip::udp::endpoint& von) {
  // Only the echo we asked, only for the question still open: nobody else can plant an address.
  if (!stun.ziel || normiert(von) != *stun.ziel || stun.versuche == 0) return;
  auto a = lies_stun_antwort(paket, stun.transaktion);
  if (!a) return;
  const uint64_t jetzt_us = jetzt_us_aus(jetzt_ns());
  stun.versuche = 0;
  stun.naechste_us = jetzt_us + stun_auffrischung_us;
  const auto neu = normiert(*a);
  if (stun_vom_echo && stun_adresse == neu) return;
  stun_adresse = neu;
  stun_vom_echo = true;
  pk::info(ziel_log, "öffentliche Adresse", {{"adresse", fmt::format("{}:{}", neu.address().to_string(), neu.port())}});
  adressen_geaendert();
}

void EndpunktKern::adressen_geaendert() {
  veroeffentliche(true);
  for (auto& v : alle) {
    v->rufe = 0;
    v->naechster_ruf_us = 0;
  }
}

void EndpunktKern::haushalt(uint64_t jetzt) {
  const uint64_t jetzt_us = jetzt_us_aus(jetzt);
  for (size_t i = 0; i < alle.size(); ++i) {
    auto v = alle[i];
    if (v->phase == VerbindungsKern::Phase::Offen) sende_probes(*v, jetzt_us);
    if (v->gegen_bekannt) v->pfade.relay_nutzbar(relay_erreichbar(*v));
  }
  raeume_fremdrelays(jetzt);
  if (!schliessend && !geschlossen) {
    if (opt.direkte_pfade) frage_echo(jetzt_us);
    // The directory forgets a record after its lifetime: renew ours while we live.
    if (naechste_veroeffentlichung_us != 0 && jetzt_us >= naechste_veroeffentlichung_us && relay_verbunden)
      veroeffentliche(false);
  }
  if (schliessend && !geschlossen) {
    bool fertig = std::none_of(alle.begin(), alle.end(), [](auto& v) { return v->phase == VerbindungsKern::Phase::Schliessend; });
    if (fertig || jetzt >= abbau_frist_ns) gib_frei();
  }
}

void EndpunktKern::stelle_zeitgeber() {
  if (geschlossen) return;
  uint64_t frist = naechste_haushalt_ns;
  for (auto& v : alle) frist = std::min(frist, quic_naechste_frist(*v));
  // A later deadline waits for the armed one, which then sets the timer anew: moving the timer on
  // every acknowledgement would cost more than that one early wake-up. One a little earlier than
  // the armed one waits too (ngtcp2's pacing allows a millisecond of slack).
  constexpr uint64_t spiel_ns = 100'000;
  if (zeitgeber_frist_ns != UINT64_MAX && frist + spiel_ns >= zeitgeber_frist_ns) return;
  zeitgeber_frist_ns = frist;
  zeitgeber.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(frist)));
  zeitgeber.async_wait([this](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    bei_zeitgeber();
  });
}

void EndpunktKern::beginne_schluss() {
  if (schliessend) return;
  schliessend = true;
  const uint64_t jetzt = jetzt_ns();
  uint64_t laengste = 0;
  for (size_t i = 0; i < alle.size(); ++i) {
    auto v = alle[i];
    quic_schliesse(*v, 0, "", jetzt);
    if (v->phase == VerbindungsKern::Phase::Schliessend) laengste = std::max(laengste, v->schliessend_bis_ns - jetzt);
  }
  abbau_frist_ns = jetzt + std::min<uint64_t>(laengste, 1'000'000'000ULL);
  versuche.clear();
  warte_versuch.wecke_alle();
}

void EndpunktKern::gib_frei() {
  if (geschlossen) return;
  geschlossen = true;
  const uint64_t jetzt = jetzt_ns();
  for (auto& v : alle) {
    if (v->phase != VerbindungsKern::Phase::Beendet)
      quic_beende(*v, {Verbindungsende::Art::LokalGeschlossen, 0, ""}, jetzt);
    v->phase = VerbindungsKern::Phase::Beendet;
  }
  auto weg = std::move(alle);
  alle.clear();
  nach_cid.clear();
  versuche.clear();
  for (auto& s : sockel) {
    std::error_code ec;
    s->s.close(ec);
  }
  zeitgeber.cancel();
  if (relay) relay->schliesse();
  for (auto& [url, f] : fremde_relays) f.t->schliesse();
  warte_versuch.wecke_alle();
  warte_relay.wecke_alle();
  warte_zu.wecke_alle();
  // The connections' back references to us go when their last handle does.
}

// ---- the I/O thread ----

void EndpunktKern::lies_weiter(Sockel& s) {
  s.s.async_wait(asio::ip::udp::socket::wait_read, [this, &s](std::error_code ec) {
    if (ec == asio::error::operation_aborted || !s.s.is_open()) return;
    lies_bereit(s);
  });
}

// Drains the socket with recvmmsg (with GRO a message holds many packets of one sender), then
// writes, so acknowledgements cover many packets. Waits for readiness only once the socket is empty.
// The system calls run without the lock (the buffers are this thread's; sockets close only here),
// so the application's threads get in between the batches.
void EndpunktKern::lies_bereit(Sockel& s) {
  constexpr size_t max_pakete = 256;  // then write: the peer waits for our acknowledgements
  bool leer = false;
  size_t pakete = 0;
  while (pakete < max_pakete && s.s.is_open()) {
    for (size_t i = 0; i < Sockel::nachrichten; ++i) {
      s.iov[i] = {s.puffer.data() + i * 65536, 65536};
      auto& h = s.kopf[i].msg_hdr;
      h.msg_name = &s.von[i];
      h.msg_namelen = sizeof s.von[i];
      h.msg_iov = &s.iov[i];
      h.msg_iovlen = 1;
      h.msg_control = s.steuer[i].data();
      h.msg_controllen = s.steuer[i].size();
      h.msg_flags = 0;
    }
    int n = ::recvmmsg(s.s.native_handle(), s.kopf.data(), unsigned(Sockel::nachrichten), MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      leer = true;
      break;
    }
    std::lock_guard l(m);
    if (geschlossen) return;
    for (int i = 0; i < n && !geschlossen; ++i) {
      auto& h = s.kopf[size_t(i)].msg_hdr;
      const size_t laenge = s.kopf[size_t(i)].msg_len;
      size_t segment = laenge;
      for (auto* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(c), sizeof g);
          if (g > 0) segment = size_t(g);
        }
      asio::ip::udp::endpoint von;
      if (h.msg_namelen > von.capacity()) continue;
      std::memcpy(von.data(), &s.von[size_t(i)], h.msg_namelen);
      von.resize(h.msg_namelen);
      const uint8_t* d = s.puffer.data() + size_t(i) * 65536;
      for (size_t ab = 0; ab < laenge && !geschlossen; ab += segment, ++pakete)
        empfange(std::span<const uint8_t>(d + ab, std::min(segment, laenge - ab)), von, std::nullopt);
    }
    if (size_t(n) < Sockel::nachrichten) {
      leer = true;
      break;
    }
  }
  {
    std::lock_guard l(m);
    if (geschlossen || !s.s.is_open()) return;
    schreibe_alle();
    std::erase_if(alle, [this](auto& v) {
      if (v->phase != VerbindungsKern::Phase::Beendet) return false;
      for (auto& k : v->cids) nach_cid.erase(k);
      if (!v->urspruengliche_dcid.empty()) nach_cid.erase(v->urspruengliche_dcid);
      std::erase(versuche, v);
      return true;
    });
    stelle_zeitgeber();
  }
  if (leer)
    lies_weiter(s);
  else
    asio::post(io, [this, &s] { lies_bereit(s); });  // more is queued: after what else is due
}

void EndpunktKern::bei_zeitgeber() {
  std::lock_guard l(m);
  zeitgeber_frist_ns = UINT64_MAX;
  if (geschlossen) return;
  const uint64_t jetzt = jetzt_ns();
  for (size_t i = 0; i < alle.size(); ++i) {
    auto v = alle[i];
    if (quic_naechste_frist(*v) <= jetzt) quic_frist(*v, jetzt);
  }
  if (jetzt >= naechste_haushalt_ns) {
    naechste_haushalt_ns = jetzt + haushalt_ns;
    haushalt(jetzt);
    if (geschlossen) return;
  }
  schreibe_alle();
  for (size_t i = 0; i < alle.size();) {
    auto v = alle[i];
    if (v->phase == VerbindungsKern::Phase::Beendet)
      vergiss(v);
    else
      ++i;
  }
  if (schliessend) haushalt(jetzt);
  stelle_zeitgeber();
}

void EndpunktKern::bei_flush() {
  std::lock_guard l(m);
  flush_geplant = false;
  if (geschlossen) return;
  schreibe_alle();
  if (schliessend) haushalt(jetzt_ns());
  stelle_zeitgeber();
}

// ---- relays: the home relay and those of other peers ----

void EndpunktKern::sende_relay(VerbindungsKern& v, std::span<const uint8_t> paket) {
  if (v.relays.empty()) {
    if (relay) relay->sende(v.gegen, paket);
    return;
  }
  for (auto& url : v.relays) {
    if (url == heim_url) {
      if (relay) relay->sende(v.gegen, paket);
      continue;
    }
    auto it = fremde_relays.find(url);
    if (it == fremde_relays.end()) continue;
    auto& f = it->second;
    if (f.verbunden)
      f.t->sende(v.gegen, paket);
    else if (f.wartend.size() < max_wartende_pakete)
      f.wartend.emplace_back(v.gegen, std::vector<uint8_t>(paket.begin(), paket.end()));
  }
}

bool EndpunktKern::relay_erreichbar(const VerbindungsKern& v) const {
  if (v.relays.empty()) return relay && relay_verbunden;
  const uint64_t jetzt = jetzt_ns();
  for (auto& url : v.relays) {
    if (url == heim_url) {
      if (relay && relay_verbunden) return true;
      continue;
    }
    auto it = fremde_relays.find(url);
    // One still logging in counts: what is sent meanwhile waits for it.
    if (it != fremde_relays.end() && (it->second.verbunden || jetzt - it->second.geoeffnet_ns < fremdrelay_anmeldung_ns))
      return true;
  }
  return false;
}

void EndpunktKern::nutze_relays(VerbindungsKern& v, const std::vector<std::string>& urls) {
  std::vector<std::string> neu;
  for (auto& u : urls) {
    if (neu.size() >= max_relays_pro_verbindung) break;
    const std::string n = normale_url(u);
    if (std::find(neu.begin(), neu.end(), n) != neu.end()) continue;
    if (n != heim_url && !oeffne_fremdrelay(n)) continue;
    neu.push_back(n);
  }
  // Only the home relay: the plain case.
  if (neu.size() == 1 && neu.front() == heim_url) neu.clear();
  if (neu.empty() && !relay) return;
  v.relays = std::move(neu);
  v.pfade.setze_relay(v.relays.empty() ? relay->url() : v.relays.front());
  if (v.gegen_bekannt) v.pfade.relay_nutzbar(relay_erreichbar(v));
}

void EndpunktKern::gehoert_ueber_relay(VerbindungsKern& v, const std::string* ueber) {
  if (!ueber || *ueber == heim_url) {
    if (!v.relays.empty()) {
      v.relays.clear();
      if (relay) v.pfade.setze_relay(relay->url());
    }
  } else if (v.relays.size() != 1 || v.relays.front() != *ueber) {
    v.relays = {*ueber};
    v.pfade.setze_relay(*ueber);
  }
  v.pfade.relay_nutzbar(relay_erreichbar(v));
}

EndpunktKern::Fremdrelay* EndpunktKern::oeffne_fremdrelay(const std::string& url) {
  if (auto it = fremde_relays.find(url); it != fremde_relays.end()) {
    it->second.unbenutzt_seit_ns = 0;
    return &it->second;
  }
  if (schliessend || geschlossen || fremde_relays.size() >= max_fremde_relays) return nullptr;
  if (!std::holds_alternative<RelayUrl>(lies_relay_url(url))) return nullptr;
  EndpunktKern* roh = this;
  auto bei_empfang = [roh, url](const KnotenId& von, std::span<const uint8_t> p) {
    std::vector<uint8_t> kopie(p.begin(), p.end());
    asio::post(roh->io, [roh, url, von, kopie = std::move(kopie)] {
      std::lock_guard l(roh->m);
      if (!roh->fremde_relays.contains(url)) return;
      roh->empfange(kopie, std::nullopt, von, &url);
      if (roh->geschlossen) return;
      roh->schreibe_alle();
      roh->stelle_zeitgeber();
    });
  };
  auto klient = RelayKlient::starte(io.get_executor(), url, schluessel, bei_empfang);
  klient->bei_zustand([roh, url](bool verbunden) {
    std::lock_guard l(roh->m);
    auto it = roh->fremde_relays.find(url);
    if (it == roh->fremde_relays.end()) return;
    auto& f = it->second;
    f.verbunden = verbunden;
    if (verbunden) {
      for (auto& [an, paket] : f.wartend) f.t->sende(an, paket);
      f.wartend.clear();
    }
    for (auto& v : roh->alle)
      if (v->gegen_bekannt && std::find(v->relays.begin(), v->relays.end(), url) != v->relays.end())
        v->pfade.relay_nutzbar(roh->relay_erreichbar(*v));
    if (!roh->geschlossen) {
      roh->schreibe_alle();
      roh->stelle_zeitgeber();
    }
  });
  pk::info(ziel_log, "Relay der Gegenseite", {{"relay", url}});
  auto& f = fremde_relays[url];
  f.t = std::make_shared<RelayKlientTransport>(std::move(klient));
  f.geoeffnet_ns = jetzt_ns();
  return &f;
}

void EndpunktKern::raeume_fremdrelays(uint64_t jetzt) {
  for (auto it = fremde_relays.begin(); it != fremde_relays.end();) {
    const std::string& url = it->first;
    const bool gebraucht = std::any_of(alle.begin(), alle.end(), [&](auto& v) {
      return v->phase != VerbindungsKern::Phase::Beendet && std::find(v->relays.begin(), v->relays.end(), url) != v->relays.end();
    });
    auto& f = it->second;
    if (gebraucht) {
      f.unbenutzt_seit_ns = 0;
    } else if (f.unbenutzt_seit_ns == 0) {
      f.unbenutzt_seit_ns = jetzt;
    } else if (jetzt - f.unbenutzt_seit_ns >= fremdrelay_nachlauf_ns) {
      pk::info(ziel_log, "Relay der Gegenseite nicht mehr gebraucht", {{"relay", url}});
      f.t->schliesse();
      it = fremde_relays.erase(it);
      continue;
    }
    ++it;
  }
}

// ---- address lookup ----

void EndpunktKern::veroeffentliche(bool dht_auch) {
  if (geschlossen) return;
  Knotenadresse a;
  a.id = schluessel.oeffentlich;
  if (relay) a.relay = relay->url();
  if (opt.direkte_pfade) a.direkt = eigene_kandidaten();
  naechste_veroeffentlichung_us = jetzt_us_aus(jetzt_ns()) + veroeffentlichung_abstand_us;
  if (opt.dht && dht_auch) opt.dht->veroeffentliche(schluessel, a);  // the DHT renews its items itself
  if (opt.verzeichnis && relay && !geschlossen) {
    // On our own I/O thread; the frame holds copies, so nothing refers back to the endpoint.
    asio::co_spawn(io, [](asio::any_io_executor ex, std::string url, Schluesselpaar s, Knotenadresse a) -> asio::awaitable<void> {
      auto r = co_await kivra_p2p::veroeffentliche(ex, url, s, a);
      if (!r) pk::warn(ziel_log, "Eintrag im Verzeichnis fehlt", {{"fehler", r.error().voll()}});
    }(io.get_executor(), relay->url(), schluessel, a), asio::detached);
  }
}

asio::awaitable<Suchergebnis> suche_adressen(std::shared_ptr<EndpunktKern> k, KnotenId id, std::vector<std::string> relays) {
  Suchergebnis aus;
  std::vector<std::string> verzeichnisse;
  std::shared_ptr<Dht> dht;
  {
    std::lock_guard l(k->m);
    if (k->opt.verzeichnis) {
      // Ours first; a peer on another relay publishes to that relay's directory.
      if (k->relay) verzeichnisse.push_back(k->relay->url());
      for (auto& r : relays)
        if (verzeichnisse.size() < 4 && std::find(verzeichnisse.begin(), verzeichnisse.end(), r) == verzeichnisse.end())
          verzeichnisse.push_back(r);
    }
    dht = k->opt.dht;
  }
  const auto ex = co_await asio::this_coro::executor;
  for (auto& url : verzeichnisse) {
    auto r = co_await loese_auf(ex, url, id);
    if (r && *r) {
      aus.direkt = (*r)->direkt;
      aus.relay = (*r)->relay;
      if (!aus.direkt.empty()) break;
    }
  }
  if (aus.direkt.empty() && dht) {
    // The DHT answers on its own thread: hand the result over through the endpoint lock.
    struct Antwort {
      std::optional<Knotenadresse> a;
      bool fertig = false;
      Warteliste w;
    };
    auto antwort = std::make_shared<Antwort>();
    dht->loese_auf(id, std::chrono::milliseconds(5000), [k, antwort](std::optional<Knotenadresse> a) {
      std::lock_guard l(k->m);
      antwort->a = std::move(a);
      antwort->fertig = true;
      antwort->w.wecke_alle();
    });
    co_await schlafe(k->m, antwort->w, [&] { return antwort->fertig; });
    std::lock_guard l(k->m);
    if (antwort->a) {
      aus.direkt = antwort->a->direkt;
      if (!aus.relay) aus.relay = antwort->a->relay;
    }
  }
  co_return aus;
}

// ---- Endpunkt ----

Ergebnis<std::shared_ptr<Endpunkt>> Endpunkt::binde(Endpunktoptionen optionen) {
  if (sodium_init() < 0) return fehler("Endpunkt: libsodium startet nicht");
  for (auto& a : optionen.alpns)
    if (a.empty() || a.size() > 31) return fehler("Endpunkt: ALPN muss 1 bis 31 Bytes lang sein");
  if (optionen.alpns.size() > 8) return fehler("Endpunkt: höchstens 8 ALPNs");
  if (!optionen.direkte_pfade && !optionen.relay_url && !optionen.relay_fabrik)
    return fehler("Endpunkt: ohne direkte Pfade braucht es ein Relay");
  auto k = std::make_shared<EndpunktKern>();
  k->opt = optionen;
  k->schluessel = optionen.schluessel ? *optionen.schluessel : Schluesselpaar::neu();
  k->alpns = optionen.alpns;
  randombytes_buf(k->reset_geheimnis.data(), k->reset_geheimnis.size());
  auto tls = TlsIdentitaet::aus(k->schluessel);
  if (!tls) return std::unexpected(std::move(tls.error()).mit_kontext("Endpunkt kann nicht starten"));
  k->tls = std::move(*tls);

  std::vector<asio::ip::address> adressen;
  if (optionen.bind_adresse.empty()) {
    adressen = {asio::ip::address_v4::any(), asio::ip::address_v6::any()};
  } else {
    std::error_code ec;
    auto a = asio::ip::make_address(optionen.bind_adresse, ec);
    if (ec) return fehler(fmt::format("Endpunkt kann nicht binden: keine IP-Adresse: {}", optionen.bind_adresse));
    adressen = {a};
  }
  for (auto& a : adressen) {
    auto s = std::make_unique<EndpunktKern::Sockel>(k->io);
    std::error_code ec;
    s->s.open(a.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec && a.is_v6()) s->s.set_option(asio::ip::v6_only(true), ec);
    uint16_t port = optionen.port;
    if (!ec && port == 0 && !k->sockel.empty()) port = k->sockel.front()->s.local_endpoint().port();  // same port on both
    if (!ec) s->s.bind({a, port}, ec);
    if (ec && a.is_v6() && optionen.bind_adresse.empty()) continue;  // no IPv6 on this machine
    if (ec) return fehler(Fehler::aus_system(fmt::format("Endpunkt kann nicht binden ({})", a.to_string()), ec));
    s->lokal = s->s.local_endpoint(ec);
    s->s.non_blocking(true, ec);
    // Room for bursts at full rate; the kernel caps these at its maximum.
    s->s.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
    s->s.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
    // Coalesced receive where the kernel has it; the segments are split again in lies_bereit.
    int ein = 1;
    ::setsockopt(s->s.native_handle(), SOL_UDP, UDP_GRO, &ein, sizeof ein);
    k->sockel.push_back(std::move(s));
  }

  EndpunktKern* roh = k.get();
  if (optionen.relay_url || optionen.relay_fabrik) {
    auto bei_empfang = [roh](const KnotenId& von, std::span<const uint8_t> p) {
      std::vector<uint8_t> kopie(p.begin(), p.end());
      asio::post(roh->io, [roh, von, kopie = std::move(kopie)] {
        std::lock_guard l(roh->m);
        roh->empfange(kopie, std::nullopt, von);
        if (roh->geschlossen) return;
        roh->schreibe_alle();
        roh->stelle_zeitgeber();
      });
    };
    auto bei_zustand = [roh](bool verbunden) {
      std::lock_guard l(roh->m);
      if (verbunden && !roh->relay_verbunden) {
        roh->veroeffentliche(true);
        // Perhaps another relay host or a new NAT mapping: ask the echo again at once.
        roh->stun.naechste_us = 0;
        roh->stun.versuche = 0;
      }
      roh->relay_verbunden = verbunden;
      for (auto& v : roh->alle)
        if (v->gegen_bekannt) v->pfade.relay_nutzbar(verbunden);
      roh->warte_relay.wecke_alle();
    };
    if (optionen.relay_fabrik) {
      k->relay = optionen.relay_fabrik(k->schluessel, bei_empfang, bei_zustand);
    } else {
      auto klient = RelayKlient::starte(k->io.get_executor(), *optionen.relay_url, k->schluessel, bei_empfang);
      klient->bei_zustand(bei_zustand);
      k->relay = std::make_shared<RelayKlientTransport>(std::move(klient));
    }
    k->heim_url = normale_url(k->relay->url());
  }

  k->arbeit.emplace(k->io.get_executor());
  for (auto& s : k->sockel) k->lies_weiter(*s);
  {
    std::lock_guard l(k->m);
    k->naechste_haushalt_ns = jetzt_ns() + haushalt_ns;
    k->stelle_zeitgeber();
  }
  k->faden = std::thread([roh] {
    kivra_laufzeit::benenne_faden("kivra-p2p");
    roh->io.run();
  });
  {
    std::lock_guard l(k->m);
    if (k->opt.dht) k->veroeffentliche(true);
  }
  pk::info(ziel_log, "Endpunkt gebunden", {{"id", als_hex(k->schluessel.oeffentlich)}});
  return std::make_shared<Endpunkt>(std::move(k));
}

Endpunkt::~Endpunkt() {
  if (!k_) return;
  {
    std::lock_guard l(k_->m);
    k_->beginne_schluss();
  }
  // Without the graceful wait: release at once on the I/O thread, then stop it.
  asio::post(k_->io, [k = k_.get()] {
    std::lock_guard l(k->m);
    k->gib_frei();
    k->io.stop();  // the relay client's pending work is dropped with the context
  });
  k_->arbeit.reset();
  if (k_->faden.joinable()) k_->faden.join();
  std::lock_guard l(k_->m);
  k_->gib_frei();
  k_->relay.reset();
  k_->fremde_relays.clear();
}

const KnotenId& Endpunkt::id() const { return k_->schluessel.oeffentlich; }
const Schluesselpaar& Endpunkt::schluessel() const { return k_->schluessel; }

std::vector<asio::ip::udp::endpoint> Endpunkt::gebundene_adressen() const {
  std::lock_guard l(k_->m);
  std::vector<asio::ip::udp::endpoint> v;
  for (auto& s : k_->sockel) {
    std::error_code ec;
    if (s->s.is_open()) v.push_back(s->s.local_endpoint(ec));
  }
  return v;
}

std::vector<asio::ip::udp::endpoint> Endpunkt::direkte_adressen() const {
  auto gebunden = gebundene_adressen();
  std::vector<asio::ip::udp::endpoint> v;
  for (auto& g : gebunden) {
    if (!g.address().is_unspecified()) {
      v.push_back(g);
      continue;
    }
    ifaddrs* liste = nullptr;
    if (getifaddrs(&liste) != 0) continue;
    for (auto* i = liste; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (g.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        v.emplace_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), g.port());
      } else if (g.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::copy(a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16, b.begin());
        asio::ip::address_v6 a6(b, a->sin6_scope_id);
        if (a6.is_link_local()) continue;  // needs a scope the peer cannot know
        v.emplace_back(a6, g.port());
      }
    }
    freeifaddrs(liste);
  }
  return v;
}

std::optional<asio::ip::udp::endpoint> Endpunkt::oeffentliche_adresse() const {
  std::lock_guard l(k_->m);
  if (!k_->stun_vom_echo) return std::nullopt;
  return k_->stun_adresse;
}

Knotenadresse Endpunkt::adresse() const {
  Knotenadresse a;
  a.id = id();
  a.direkt = direkte_adressen();
  std::lock_guard l(k_->m);
  if (k_->relay) a.relay = k_->relay->url();
  if (k_->stun_adresse && std::find(a.direkt.begin(), a.direkt.end(), *k_->stun_adresse) == a.direkt.end())
    a.direkt.push_back(*k_->stun_adresse);
  return a;
}

void Endpunkt::setze_alpns(std::vector<std::string> alpns) {
  std::lock_guard l(k_->m);
  k_->alpns = std::move(alpns);
}

std::vector<std::string> Endpunkt::alpns() const {
  std::lock_guard l(k_->m);
  return k_->alpns;
}

Relaystand Endpunkt::relaystand() const {
  std::lock_guard l(k_->m);
  Relaystand r;
  if (k_->relay) {
    r.url = k_->relay->url();
    r.fehlversuche = k_->relay->fehlversuche();
  }
  r.verbunden = k_->relay_verbunden && !k_->geschlossen;
  return r;
}

asio::awaitable<Relaystand> Endpunkt::warte_relaystand(Relaystand bisher) {
  auto k = k_;
  auto stand = [&] {
    Relaystand r;
    if (k->relay) {
      r.url = k->relay->url();
      r.fehlversuche = k->relay->fehlversuche();
    }
    r.verbunden = k->relay_verbunden && !k->geschlossen;
    return r;
  };
  for (;;) {
    {
      std::lock_guard l(k->m);
      auto r = stand();
      if (r != bisher || k->geschlossen) co_return r;
    }
    co_await schlafe(k->m, k->warte_relay, [&] { return stand() != bisher || k->geschlossen; });
  }
}

namespace {
bool handshake_vorbei(const std::shared_ptr<VerbindungsKern>& v) {
  return v->bestaetigt || v->phase != VerbindungsKern::Phase::Handshake;
}
}  // namespace

asio::awaitable<std::optional<Ankommend>> Endpunkt::naechster_versuch() {
  auto k = k_;
  for (;;) {
    co_await wirf_wenn_abgebrochen();
    {
      std::lock_guard l(k->m);
      if (k->schliessend || k->geschlossen) co_return std::nullopt;
      if (auto it = std::find_if(k->versuche.begin(), k->versuche.end(), handshake_vorbei); it != k->versuche.end()) {
        auto v = std::move(*it);
        k->versuche.erase(it);
        co_return Ankommend(std::move(v));
      }
    }
    co_await schlafe(k->m, k->warte_versuch, [&] {
      return k->schliessend || k->geschlossen || std::any_of(k->versuche.begin(), k->versuche.end(), handshake_vorbei);
    });
  }
}

asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> Endpunkt::verbinde(Knotenadresse ziel, std::string alpn) {
  auto k = k_;
  if (!ist_gueltiger_schluessel(ziel.id)) co_return fehler("Verbinden: ungültige Geräte-Id");
  if (alpn.empty() || alpn.size() > 31) co_return fehler("Verbinden: ungültiges ALPN");
  std::shared_ptr<VerbindungsKern> v;
  {
    std::lock_guard l(k->m);
    if (k->schliessend || k->geschlossen) co_return fehler("Verbinden: der Endpunkt ist geschlossen");
    std::vector<std::string> relays;
    if (ziel.relay) relays.push_back(*ziel.relay);
    relays.insert(relays.end(), ziel.weitere_relays.begin(), ziel.weitere_relays.end());
    // A hint may be wrong (a stale invitation, a mistyped relay): the home relay stays a candidate,
    // where a peer on the same relay is found.
    if (!relays.empty() && k->relay) {
      if (relays.size() >= max_relays_pro_verbindung) relays.resize(max_relays_pro_verbindung - 1);
      relays.push_back(k->heim_url);
    }
    bool relay_moeglich = k->relay != nullptr || !relays.empty();
    bool suche_moeglich = k->opt.direkte_pfade && (k->opt.dht || (k->opt.verzeichnis && k->relay));
    if (!k->opt.direkte_pfade) ziel.direkt.clear();  // only the relay carries this endpoint's packets
    if (ziel.direkt.empty() && !relay_moeglich && !suche_moeglich)
      co_return fehler("Verbinden: keine Adresse für die Gegenseite");
    v = k->neue_verbindung(false);
    k->alle.push_back(v);
    if (auto r = quic_starte_client(*v, ziel.id, alpn); !r) {
      k->vergiss(v);
      co_return std::unexpected(std::move(r.error()).mit_kontext("Verbinden"));
    }
    for (auto& c : v->cids) k->nach_cid[c] = v;
    for (auto& d : ziel.direkt) v->pfade.kandidat(d);
    if (!relays.empty()) k->nutze_relays(*v, relays);
    v->pfade.relay_nutzbar(k->relay_erreichbar(*v));
    v->angenommen = true;
    k->sende_probes(*v, jetzt_ns() / 1000);
    k->plane_schreiben(*v);
  }
  // Directory and DHT add direct candidates (and the peer's relay when no hint named it); the
  // connection starts at once on what it has.
  if (ziel.direkt.empty() && k->opt.direkte_pfade) {
    bool ohne_weg;
    std::vector<std::string> relays;
    {
      std::lock_guard l(k->m);
      ohne_weg = !k->relay && v->relays.empty();
      relays = v->relays;
    }
    auto suche = suche_adressen(k, ziel.id, std::move(relays));
    if (ohne_weg) {
      auto gefunden = co_await std::move(suche);
      std::lock_guard l(k->m);
      for (auto& d : gefunden.direkt) v->pfade.kandidat(d);
      nimm_gefundenes_relay(*k, *v, gefunden.relay);
      if (gefunden.direkt.empty() && v->relays.empty()) {
        quic_schliesse(*v, 0, "", jetzt_ns());
        co_return fehler("Verbinden: die Gegenseite ist nicht zu finden");
      }
      k->sende_probes(*v, jetzt_ns() / 1000);
      k->plane_schreiben(*v);
    } else {
      asio::co_spawn(co_await asio::this_coro::executor,
                     [](std::shared_ptr<VerbindungsKern> v, asio::awaitable<Suchergebnis> suche) -> asio::awaitable<void> {
                       auto gefunden = co_await std::move(suche);
                       std::lock_guard l(v->ep->m);
                       if (v->phase == VerbindungsKern::Phase::Beendet) co_return;
                       nimm_gefundenes_relay(*v->ep, *v, gefunden.relay);
                       for (auto& d : gefunden.direkt) v->pfade.kandidat(d);
                       v->ep->sende_probes(*v, jetzt_ns() / 1000);
                       v->ep->plane_schreiben(*v);
                     }(v, std::move(suche)),
                     asio::detached);
    }
  }
  // Abandoning the wait abandons the attempt.
  struct Aufgeben {
    std::shared_ptr<VerbindungsKern> v;
    bool fertig = false;
    ~Aufgeben() {
      if (fertig) return;
      std::lock_guard l(v->ep->m);
      quic_schliesse(*v, 0, "", jetzt_ns());
      v->ep->plane_schreiben(*v);
    }
  } aufgeben{v};
  for (;;) {
    {
      std::lock_guard l(k->m);
      if (v->bestaetigt) break;  // also when it ended right after the handshake
      if (v->phase == VerbindungsKern::Phase::Beendet || v->phase == VerbindungsKern::Phase::Schliessend) {
        aufgeben.fertig = true;
        Fehler f = v->handshake_fehler ? *v->handshake_fehler : v->ende ? v->ende->als_fehler() : Fehler("abgebrochen");
        co_return std::unexpected(std::move(f).mit_kontext("Handshake gescheitert"));
      }
    }
    co_await schlafe(k->m, v->warte_zustand, [&] { return v->bestaetigt || v->phase != VerbindungsKern::Phase::Handshake; });
  }
  aufgeben.fertig = true;
  co_return std::make_shared<Verbindung>(v);
}

asio::awaitable<void> Endpunkt::schliesse() {
  auto k = k_;
  {
    std::lock_guard l(k->m);
    k->beginne_schluss();
    if (!k->geschlossen) asio::post(k->io, [roh = k.get()] { roh->bei_flush(); });
  }
  co_await schlafe(k->m, k->warte_zu, [&] { return k->geschlossen; });
}

size_t Endpunkt::anzahl_verbindungen() const {
  std::lock_guard l(k_->m);
  return k_->alle.size();
}

bool Endpunkt::ist_geschlossen() const {
  std::lock_guard l(k_->m);
  return k_->geschlossen;
}

}  // namespace kivra_p2p
