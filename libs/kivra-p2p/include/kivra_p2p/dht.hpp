#pragma once
// Address lookup through the Mainline DHT: a device publishes its Knotenadresse as a BEP 44 mutable
// item under its Ed25519 key, anyone resolves it by the id alone.
//
// The item: key = the device's public key, salt = "kivra1", seq = Unix time in milliseconds (raised
// past any seq already stored, so a put is never ignored and a restarted device never goes back),
// value = the bencoded record
//   d 1:a l <6 or 18 bytes: IPv4 or IPv6 address, then the port, big-endian> ... e
//     1:r <relay URL>            (left out when the device has no relay)
//     1:v i1e                    (record version)
//   e
// at most 1000 bytes; direct addresses that do not fit are left out, the last ones first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_p2p/identitaet.hpp>

namespace kivra_p2p {

struct DhtEinstellungen {
  std::vector<std::string> bootstrap;  // "host:port" routers; empty = none
  std::string bind_ip = "0.0.0.0";     // a literal IPv4 or IPv6 address
  // How often a published record is put again while the object lives.
  std::chrono::milliseconds auffrischen_alle{std::chrono::minutes(5)};
  // Many nodes on one IP (a swarm of our own, e.g. on loopback): lifts libtorrent's per-IP limits,
  // which otherwise ban the swarm's only address after 50 messages in 10 s. Unset = on when bind_ip
  // is a loopback address or the bootstrap list is not the public routers.
  std::optional<bool> eigener_schwarm;
};

class Dht {
 public:
  // bootstrap: "host:port" nodes (routers); bind_ip a literal IP ("127.0.0.1" in tests). Starts its own thread(s).
  // Returns once the DHT node listens; errors: bad bind address, the socket cannot be opened.
  static kivra_laufzeit::Ergebnis<std::shared_ptr<Dht>> starte(std::vector<std::string> bootstrap,
                                                               std::string bind_ip = "0.0.0.0");
  static kivra_laufzeit::Ergebnis<std::shared_ptr<Dht>> starte_mit(DhtEinstellungen einstellungen);
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  uint16_t port() const;  // the node's UDP port
  void fuege_knoten_hinzu(
      const asio::ip::udp::endpoint& knoten);  // a peer node (enters routing tables, unlike routers)
  void veroeffentliche(const Schluesselpaar& s,
                       const Knotenadresse& a);  // BEP 44 put, republished while alive; each put raises seq
  // Calls fertig exactly once: with the newest valid record found, or nullopt when none arrived within
  // frist, the record does not parse, or the object ends first. Callback on some thread (the DHT's own,
  // or the caller's after beende); it may call into this object.
  void loese_auf(const KnotenId& id, std::chrono::milliseconds frist,
                 std::function<void(std::optional<Knotenadresse>)> fertig);
  void beende();  // idempotent; destructor calls it

 private:
  struct Innen;
  explicit Dht(std::shared_ptr<Innen> innen);
  std::shared_ptr<Innen> innen_;
  friend struct DhtPruefzugang;  // tests: puts with a foreign signature or a broken value
};

std::vector<std::string>
dht_bootstrap_aus_umgebung();  // KIVRA_DHT_BOOTSTRAP (comma list; empty value = none) or the public routers
// The public Mainline DHT routers (the default bootstrap list).
std::vector<std::string> oeffentliche_dht_router();

}  // namespace kivra_p2p
