/*
 * Passes packets between clients that have proved ownership of a key, without doing any socket I/O
 * itself. The caller feeds in received bytes and the current time, learns through wecke_ that
 * output is waiting and through trenne_ that a connection was dropped, and collects output with
 * hole_ausgabe. A new connection is sent a random challenge, and its signed answer enters it in
 * nach_id_, after which it can send and be addressed by id. klienten_ owns the state per
 * connection number; a number in nach_id_ must also exist in klienten_, so both are updated
 * together.
 */
#include "relay_kern.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <kivra_laufzeit/protokoll.hpp>

namespace kivra_p2p {

namespace rp = relay_protokoll;
namespace log = kivra_laufzeit::protokoll;

namespace {
constexpr std::string_view kern_ziel = "kivra_relay";
// Senders beyond this cap still get their packets through, but they are not told when the
// recipient goes away.
constexpr size_t max_absender = 1024;
constexpr size_t max_ping_bytes = 64;

std::string kurz(const KnotenId& id) { return als_hex(std::span<const uint8_t>(id.data(), 8)); }
}  // namespace

RelayKern::RelayKern(RelayGrenzen grenzen, std::function<void(Nummer)> wecke,
                     std::function<void(Nummer, std::string_view)> trenne)
    : g_(grenzen), wecke_(std::move(wecke)), trenne_(std::move(trenne)) {
  // sodium_init returns 1 if the library was already initialised, so only negative values are
  // failures.
  if (sodium_init() < 0) throw std::runtime_error("libsodium startet nicht");
}

std::optional<RelayKern::Nummer> RelayKern::verbinde(uint64_t jetzt_us) {
  jetzt_us_ = jetzt_us;
  // Connections that have not logged in yet count towards this limit too.
  if (klienten_.size() >= g_.max_klienten) return std::nullopt;
  auto k = std::make_unique<Klient>();
  k->nummer = naechste_++;
  k->seit_us = k->letzter_empfang_us = k->letzter_versand_us = k->marken_zeit_us = k->kernel_bewegt_us = jetzt_us;
  k->marken = static_cast<double>(g_.rate_stoss_bytes);
  randombytes_buf(k->challenge.data(), k->challenge.size());
  Klient& ref = *k;
  klienten_.emplace(k->nummer, std::move(k));
  // This can call wecke_ before the caller has received the new number as the return value.
  stelle_ein(ref, rp::kodiere(rp::Typ::Challenge, ref.challenge), jetzt_us);
  return ref.nummer;
}

void RelayKern::empfange(Nummer n, std::span<const uint8_t> bytes, uint64_t jetzt_us) {
  jetzt_us_ = jetzt_us;
  auto it = klienten_.find(n);
  if (it == klienten_.end()) return;
  Klient& k = *it->second;
  k.letzter_empfang_us = jetzt_us;
  k.leser.fuettere(bytes);
  for (;;) {
    auto r = k.leser.naechster();
    // An error ends the connection, while an empty result only means that the next frame is still
    // incomplete.
    if (!r) return wirf_raus(n, r.error().text());
    if (!*r) return;
    bearbeite(k, std::move(**r), jetzt_us);
    // bearbeite may have removed the client.
    if (!klienten_.contains(n)) return;
  }
}

void RelayKern::bearbeite(Klient& k, rp::Rahmen&& r, uint64_t jetzt_us) {
  if (!k.angemeldet) {
    if (r.typ != rp::Typ::Anmeldung) return wirf_raus(k.nummer, "erwartete Anmeldung");
    return melde_an(k, r.nutzlast, jetzt_us);
  }
  switch (r.typ) {
    case rp::Typ::Senden: return leite_weiter(k, r.nutzlast, jetzt_us);
    // These need no action because empfange has already refreshed letzter_empfang_us, which holds
    // off the idle timeout.
    case rp::Typ::KeepAlive:
    case rp::Typ::Pong: return;
    case rp::Typ::Ping:
      if (r.nutzlast.size() > max_ping_bytes) return wirf_raus(k.nummer, "Ping zu groß");
      stelle_ein(k, rp::kodiere(rp::Typ::Pong, r.nutzlast), jetzt_us);
      return;
    case rp::Typ::Challenge:
    case rp::Typ::Anmeldung:
    case rp::Typ::Ok:
    case rp::Typ::Empfangen:
    case rp::Typ::Weg: return wirf_raus(k.nummer, "unerwarteter Rahmen");
  }
  // Unknown types: skipped, so later clients may add frames.
}

void RelayKern::melde_an(Klient& k, std::span<const uint8_t> nutzlast, uint64_t jetzt_us) {
  if (nutzlast.size() != rp::anmeldung_bytes) return wirf_raus(k.nummer, "Anmeldung falsch aufgebaut");
  KnotenId id;
  Signatur sig;
  std::memcpy(id.data(), nutzlast.data(), id.size());
  std::memcpy(sig.data(), nutzlast.data() + id.size(), sig.size());
  // The signature covers the challenge of this very connection, so one captured from another login
  // does not match.
  if (!ist_gueltiger_schluessel(id) || !pruefe_signatur(id, rp::anmelde_nachricht(k.challenge, id), sig)) {
    ++zaehler_.abgelehnt;
    return wirf_raus(k.nummer, "Signatur ungültig");
  }
  // The newest authenticated connection for an id wins: a device that reconnects before the
  // relay noticed its old connection dying must not be locked out by it.
  if (auto alt = nach_id_.find(id); alt != nach_id_.end()) {
    const Nummer alte = alt->second;
    auto& alter = *klienten_.at(alte);
    // The sender set moves over before entferne destroys the old client, so those devices still
    // get a Weg when the new connection ends. No Weg is sent now, since the device stays
    // reachable.
    k.absender = std::move(alter.absender);
    entferne(alte, false);
    log::debug(kern_ziel, "ältere Verbindung ersetzt", {{"id", kurz(id)}, {"klient", alte}});
    trenne_(alte, "ersetzt");
  }
  k.angemeldet = true;
  k.letzte_daten_us = jetzt_us;
  k.id = id;
  k.leser.setze_grenze(rp::max_nutzlast_bytes);
  nach_id_[id] = k.nummer;
  stelle_ein(k, rp::kodiere(rp::Typ::Ok, {}), jetzt_us);
  log::debug(kern_ziel, "Gerät angemeldet", {{"id", kurz(id)}, {"klient", k.nummer}});
}

void RelayKern::leite_weiter(Klient& k, std::span<const uint8_t> nutzlast, uint64_t jetzt_us) {
  auto m = rp::lies_mit_id(nutzlast);
  if (!m) return wirf_raus(k.nummer, "Senden ohne Ziel");
  // Token bucket: refill by elapsed time, drop what exceeds the budget.
  const double dt_s = static_cast<double>(jetzt_us - std::min(jetzt_us, k.marken_zeit_us)) / 1e6;
  // At 1000 bytes per second, half a second adds 500 tokens, capped at the burst size. If the
  // clock steps back, dt_s is 0 rather than a wrapped huge value.
  k.marken =
      std::min(static_cast<double>(g_.rate_stoss_bytes), k.marken + dt_s * static_cast<double>(g_.rate_bytes_pro_s));
  k.marken_zeit_us = jetzt_us;
  // Every frame costs at least a small packet's worth, so floods of empty sends are limited too.
  const double kosten = static_cast<double>(std::max<size_t>(m->paket.size(), 64));
  // The sender is not told about the drop and stays connected. An empty packet needs 64 tokens, a
  // 1000-byte packet 1000.
  if (k.marken < kosten) {
    ++verworfen_;
    return;
  }
  k.marken -= kosten;
  k.letzte_daten_us = jetzt_us;

  auto ziel_it = nach_id_.find(m->id);
  if (ziel_it == nach_id_.end()) {
    stelle_ein(k, rp::kodiere_mit_id(rp::Typ::Weg, m->id, {}), jetzt_us);
    return;
  }
  Klient& z = *klienten_.at(ziel_it->second);
  if (z.absender.size() < max_absender) z.absender.insert(k.id);
  z.letzte_daten_us = jetzt_us;
  // The recipient sees the id proved at login, not one claimed in the payload. If its queue is
  // full, the packet is lost without notice to the sender.
  stelle_ein(z, rp::kodiere_mit_id(rp::Typ::Empfangen, k.id, m->paket), jetzt_us);
}

bool RelayKern::stelle_ein(Klient& k, std::vector<uint8_t> rahmen, uint64_t jetzt_us) {
  // A client that does not read loses packets here instead of growing the relay's memory.
  if (k.ausgang_bytes + rahmen.size() > g_.warteschlange_bytes) {
    ++verworfen_;
    return false;
  }
  const bool war_leer = k.ausgang.empty();
  k.ausgang_bytes += rahmen.size();
  k.ausgang.push_back(std::move(rahmen));
  k.letzter_versand_us = jetzt_us;
  if (war_leer) {
    k.wartet_seit_us = jetzt_us;
    // Only the change from empty to non-empty wakes the caller, so it must keep fetching until
    // nothing is left. The callback must not remove clients, because callers still hold references
    // to them or are iterating klienten_.
    wecke_(k.nummer);
  }
  return true;
}

std::vector<uint8_t> RelayKern::hole_ausgabe(Nummer n, uint64_t jetzt_us, size_t max_bytes) {
  std::vector<uint8_t> aus;
  auto it = klienten_.find(n);
  if (it == klienten_.end()) return aus;
  Klient& k = *it->second;
  // Only whole frames are taken. With max_bytes 1000 and frames of 600, 300 and 200, the first two
  // go out and the third stays. The first frame is taken even if it is larger than max_bytes, or
  // it would block the queue forever.
  while (!k.ausgang.empty() && (aus.empty() || aus.size() + k.ausgang.front().size() <= max_bytes)) {
    auto& f = k.ausgang.front();
    aus.insert(aus.end(), f.begin(), f.end());
    k.ausgang_bytes -= f.size();
    k.ausgang.pop_front();
  }
  k.wartet_seit_us = jetzt_us;
  return aus;
}

void RelayKern::getrennt(Nummer n) {
  if (klienten_.contains(n)) entferne(n, true);
}

// Destroys the client, so references to it are invalid afterwards. It is removed before trenne_
// runs, so a callback that leads to getrennt finds nothing left to do.
void RelayKern::wirf_raus(Nummer n, std::string_view grund) {
  if (!klienten_.contains(n)) return;
  // Every cause here is the client's own (or a newcomer's, "verdrängt"): the server's load report
  // sums them up, a line each would let anyone fill the log.
  if (grund != "verdrängt") ++zaehler_.getrennt;
  log::debug(kern_ziel, "Klient getrennt", {{"klient", n}, {"grund", grund}});
  entferne(n, true);
  trenne_(n, grund);
}

void RelayKern::entferne(Nummer n, bool weg_melden) {
  auto it = klienten_.find(n);
  if (it == klienten_.end()) return;
  // Taking ownership keeps the id and sender set alive after the map entry is erased.
  std::unique_ptr<Klient> k = std::move(it->second);
  klienten_.erase(it);
  if (!k->angemeldet) return;
  // The number is compared so that an entry belonging to another connection with the same id
  // survives.
  if (auto i = nach_id_.find(k->id); i != nach_id_.end() && i->second == n) nach_id_.erase(i);
  log::debug(kern_ziel, "Gerät abgemeldet", {{"id", kurz(k->id)}, {"klient", n}});
  if (!weg_melden) return;
  // Senders that are no longer connected are skipped. jetzt_us_ holds the last time passed in, as
  // getrennt receives none.
  for (const KnotenId& a : k->absender) {
    auto z = nach_id_.find(a);
    if (z != nach_id_.end())
      stelle_ein(*klienten_.at(z->second), rp::kodiere_mit_id(rp::Typ::Weg, k->id, {}), jetzt_us_);
  }
}

void RelayKern::socket_stand(Nummer n, size_t im_kernel_bytes, uint64_t bestaetigt_bytes, uint64_t jetzt_us) {
  auto it = klienten_.find(n);
  if (it == klienten_.end()) return;
  Klient& k = *it->second;
  // An empty kernel buffer or a changed acknowledgement count is progress and restarts the stall
  // clock. This catches a client whose frames have left ausgang but are stuck in the kernel.
  if (im_kernel_bytes == 0 || bestaetigt_bytes != k.bestaetigt_bytes) k.kernel_bewegt_us = jetzt_us;
  k.im_kernel_bytes = im_kernel_bytes;
  k.bestaetigt_bytes = bestaetigt_bytes;
}

void RelayKern::pruefe_zeiten(uint64_t jetzt_us) {
  jetzt_us_ = jetzt_us;
  // Collected first, because wirf_raus erases from klienten_ and would invalidate the running
  // iteration. The times are unsigned, so jetzt_us must not lie before the stored ones, or the
  // differences wrap and count as expired.
  std::vector<std::pair<Nummer, std::string_view>> raus;
  for (auto& [n, k] : klienten_) {
    if (!k->angemeldet && jetzt_us - k->seit_us > g_.anmelde_frist_us)
      raus.emplace_back(n, "Anmeldung dauert zu lange");
    else if (jetzt_us - k->letzter_empfang_us > g_.leerlauf_frist_us) raus.emplace_back(n, "lange nichts empfangen");
    else if ((!k->ausgang.empty() && jetzt_us - k->wartet_seit_us > g_.stau_frist_us) ||
             (k->im_kernel_bytes > 0 && jetzt_us - k->kernel_bewegt_us > g_.stau_frist_us))
      raus.emplace_back(n, "liest nicht");
    else if (k->angemeldet && jetzt_us - k->letzter_versand_us > g_.keepalive_us)
      stelle_ein(*k, rp::kodiere(rp::Typ::KeepAlive, {}), jetzt_us);
  }
  for (auto& [n, grund] : raus) wirf_raus(n, grund);
}

size_t RelayKern::gepufferte_bytes() const {
  size_t s = 0;
  for (auto& [n, k] : klienten_) s += k->ausgang_bytes + k->leser.gepuffert();
  return s;
}

// For a logged-in client this is the time of login, of its last send within budget or of the last
// packet addressed to it, whichever came last; pings and keepalives do not count.
std::optional<uint64_t> RelayKern::letzte_daten_us(Nummer n) const {
  auto it = klienten_.find(n);
  if (it == klienten_.end()) return std::nullopt;
  return it->second->letzte_daten_us;
}

bool RelayKern::ist_angemeldet(Nummer n) const {
  auto it = klienten_.find(n);
  return it != klienten_.end() && it->second->angemeldet;
}

}  // namespace kivra_p2p
