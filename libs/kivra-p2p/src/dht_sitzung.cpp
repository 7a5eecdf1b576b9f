// libtorrent's DHT alone, without BitTorrent. Settings found in trials with libtorrent 2.0.8: without
// them lookups on a swarm of our own stall for 15 s.

#include "dht_sitzung.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <fmt/format.h>

namespace kivra_p2p::dht_intern {

namespace lt = libtorrent;
using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;
using kivra_laufzeit::fehler;
using Uhr = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sitzung::Lt {
  lt::session sitzung;
  explicit Lt(lt::session_params p) : sitzung(std::move(p)) {}
};

namespace {

std::array<char, 32> als_lt(const Schluessel& k) {
  std::array<char, 32> a;
  std::copy(k.begin(), k.end(), reinterpret_cast<uint8_t*>(a.data()));
  return a;
}

Schluessel aus_lt(const std::array<char, 32>& a) {
  Schluessel k;
  std::copy(a.begin(), a.end(), reinterpret_cast<char*>(k.data()));
  return k;
}

lt::settings_pack einstellungen_fuer(const Sitzungseinstellung& e) {
  lt::settings_pack p;
  // A literal address: a device name such as "lo" keeps the DHT from starting.
  p.set_str(lt::settings_pack::listen_interfaces, e.schnittstelle);
  // Always set: libtorrent's own default names a public router. Routers never enter routing
  // tables; the nodes of a swarm of our own are added with fuege_knoten_hinzu.
  p.set_str(lt::settings_pack::dht_bootstrap_nodes, e.router);
  p.set_bool(lt::settings_pack::enable_dht, true);
  // The DHT alone: no local discovery, no port mapping, no peer connections.
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_bool(lt::settings_pack::enable_ip_notifier, false);
  p.set_bool(lt::settings_pack::enable_incoming_tcp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
  p.set_bool(lt::settings_pack::enable_incoming_utp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  p.set_int(lt::settings_pack::alert_mask,
            lt::alert_category::dht | lt::alert_category::error | lt::alert_category::status);
  if (e.eigener_schwarm) {
    // All nodes share one address: otherwise libtorrent keeps one of them per IP in its routing
    // table, bans the address after 50 messages in 10 s, and at 8000 B/s drops requests unseen.
    p.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
    p.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
    p.set_int(lt::settings_pack::dht_block_ratelimit, 1'000'000);
    p.set_int(lt::settings_pack::dht_upload_rate_limit, 10'000'000);
  }
  return p;
}

// The UDP socket's port is the DHT's.
Ergebnis<uint16_t> warte_auf_socket(lt::session& s) {
  auto ende = Uhr::now() + 10s;
  while (Uhr::now() < ende) {
    s.wait_for_alert(lt::milliseconds(100));
    std::vector<lt::alert*> alerts;
    s.pop_alerts(&alerts);
    for (auto* a : alerts) {
      if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
        if (ok->socket_type == lt::socket_type_t::utp) return static_cast<uint16_t>(ok->port);
      } else if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a)) {
        if (f->socket_type == lt::socket_type_t::utp)
          return fehler(Fehler(f->error.message()).mit_kontext("DHT-Socket lässt sich nicht öffnen"));
      }
    }
  }
  return fehler("DHT-Socket lässt sich nicht öffnen: keine Antwort in 10 s");
}

}  // namespace

std::string signaturtext(std::string_view salt, int64_t seq, std::string_view wert) {
  std::string aus;
  if (!salt.empty()) aus += fmt::format("4:salt{}:{}", salt.size(), salt);
  aus += fmt::format("3:seqi{}e1:v", seq);
  aus += wert;
  return aus;
}

Sitzung::Sitzung(std::unique_ptr<Lt> lt, uint16_t port) : lt_(std::move(lt)), port_(port) {}

Sitzung::~Sitzung() {
  if (lt_) lt_->sitzung.set_alert_notify([] {});
}

Ergebnis<std::unique_ptr<Sitzung>> Sitzung::starte(const Sitzungseinstellung& e) {
  std::unique_ptr<Lt> lt;
  try {
    lt = std::make_unique<Lt>(lt::session_params(einstellungen_fuer(e)));
  } catch (const std::exception& x) {
    return fehler(Fehler(x.what()));
  }
  auto port = warte_auf_socket(lt->sitzung);
  if (!port) return fehler(std::move(port.error()));
  // Puts and gets made before the DHT runs are dropped without a report.
  auto ende = Uhr::now() + 5s;
  while (!lt->sitzung.is_dht_running()) {
    if (Uhr::now() >= ende) return fehler("die DHT läuft nicht an");
    std::this_thread::sleep_for(5ms);
  }
  return std::unique_ptr<Sitzung>(new Sitzung(std::move(lt), *port));
}

void Sitzung::bei_meldung(std::function<void()> f) { lt_->sitzung.set_alert_notify(std::move(f)); }

void Sitzung::fuege_knoten_hinzu(const std::string& ip, uint16_t port) { lt_->sitzung.add_dht_node({ip, port}); }

void Sitzung::put(const Schluessel& k, std::string_view salt, std::string wert, int64_t seq,
                  Unterzeichner unterzeichner) {
  // Runs on libtorrent's network thread with what the DHT holds now; must not throw.
  auto fuelle = [wert = std::move(wert), seq, unterzeichner = std::move(unterzeichner)](
                    lt::entry& v, std::array<char, 64>& sig, std::int64_t& alt_seq, std::string const& s) {
    try {
      // Raised past what is stored: a put with an equal or lower seq is silently ignored.
      int64_t neu = std::max(seq, alt_seq + 1);
      lt::error_code ec;
      auto knoten = lt::bdecode(lt::span<char const>(wert.data(), static_cast<std::ptrdiff_t>(wert.size())), ec);
      if (ec) return;
      v = lt::entry(knoten);
      auto unterschrift = unterzeichner(signaturtext(s, neu, wert));
      std::copy(unterschrift.begin(), unterschrift.end(), reinterpret_cast<uint8_t*>(sig.data()));
      alt_seq = neu;
    } catch (...) {
    }
  };
  lt_->sitzung.dht_put_item(als_lt(k), std::move(fuelle), std::string(salt));
}

void Sitzung::get(const Schluessel& k, std::string_view salt) {
  lt_->sitzung.dht_get_item(als_lt(k), std::string(salt));
}

std::vector<Meldung> Sitzung::hole_meldungen() {
  std::vector<lt::alert*> alerts;
  lt_->sitzung.pop_alerts(&alerts);
  std::vector<Meldung> aus;
  for (auto* a : alerts) {
    if (auto* p = lt::alert_cast<lt::dht_put_alert>(a)) {
      aus.push_back(PutMeldung{aus_lt(p->public_key), p->salt, p->seq, p->num_success});
    } else if (auto* m = lt::alert_cast<lt::dht_mutable_item_alert>(a)) {
      // libtorrent has checked the signature and that key and salt give the target asked for.
      ItemMeldung i{aus_lt(m->key), m->salt, m->seq, std::nullopt, m->authoritative};
      if (m->item.type() != lt::entry::undefined_t) {
        std::string wert;
        lt::bencode(std::back_inserter(wert), m->item);
        i.wert = std::move(wert);
      }
      aus.push_back(std::move(i));
    }
  }
  return aus;
}

}  // namespace kivra_p2p::dht_intern
