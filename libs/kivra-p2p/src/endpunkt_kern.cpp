// The endpoint's work under its lock m: connections, paths, probes, the STUN echo and the
// packets beneath QUIC.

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

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/dht.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_url.hpp>
#include <kivra_p2p/stun.hpp>
#include <kivra_p2p/verzeichnis.hpp>

#include "endpunkt_intern.hpp"
#include "endpunkt_kern.hpp"
#include "probe.hpp"

namespace kivra_p2p {

using namespace endpunkt_intern;

namespace {

// The echo is asked again this often while the relay is up: NAT mappings change, and it keeps
// ours towards the relay host alive.
constexpr uint64_t stun_auffrischung_us = 25'000'000;
constexpr uint64_t stun_erste_wiederholung_us = 500'000;  // doubled per unanswered request
constexpr unsigned stun_max_versuche = 5;
// Call-me-maybe is repeated while no direct path answers: a NAT may let the peer's punch through
// only after our own packets towards it opened the way.
constexpr uint64_t ruf_abstand_us = 2'000'000;
constexpr unsigned max_rufe = 8;

std::array<uint8_t, 8> neue_transaktion() {
  std::array<uint8_t, 8> t;
  randombytes_buf(t.data(), t.size());
  return t;
}

bool ist_stun_paket(std::span<const uint8_t> p) {
  return p.size() >= 20 && (p[0] & 0xC0) == 0 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

}  // namespace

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
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)
      return;     // dropped, like a full queue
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
  auto austragen = [&](const std::string& k) {
    auto it = nach_cid.find(k);
    if (it != nach_cid.end() && (it->second == v || !it->second)) nach_cid.erase(it);
  };
  for (auto& k : v->cids) austragen(k);
  // The client's first DCID may be empty (the library allows that with a token): a key all the same.
  if (v->server) austragen(v->urspruengliche_dcid);
  std::erase(alle, v);
  std::erase(versuche, v);
}

void EndpunktKern::vergiss_beendete() {
  for (size_t i = 0; i < alle.size();) {
    auto v = alle[i];
    if (v->phase == VerbindungsKern::Phase::Beendet) vergiss(v);
    else ++i;
  }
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
    if (von_udp) empfange_probe(paket, normiert(*von_udp));
    else if (von_relay) empfange_probe_relay(paket, *von_relay);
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
  if (!v.gegen_bekannt || v.phase == VerbindungsKern::Phase::Beendet || v.phase == VerbindungsKern::Phase::Schliessend)
    return;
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
    if (s->lokal.address().is_unspecified()) unbestimmt = true;
    else dazu(s->lokal);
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
    bool fertig =
        std::none_of(alle.begin(), alle.end(), [](auto& v) { return v->phase == VerbindungsKern::Phase::Schliessend; });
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

}  // namespace kivra_p2p
