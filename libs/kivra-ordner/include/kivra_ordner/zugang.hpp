#pragma once
// The service's side of the blob protocol: building the service over the persistent store,
// admitting only members' devices, serving them, and reaching members' devices for fetches.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <kivra_blobs/uebertragung.hpp>
#include <kivra_laufzeit/wecker.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_ordner/dienst.hpp>

namespace kivra_ordner {

inline constexpr uint64_t code_nicht_im_gespraech = 1;
inline constexpr std::string_view grund_nicht_im_gespraech = "nicht im Gespraech";

// Open connections to members' devices on the blob protocol, one per device, reused from fetch
// to fetch: a new handshake per file would cost more than a small file's transfer.
struct Verbindungskasten {
  struct Platz;  // one open connection and the fetches using it
  std::weak_ptr<kivra_p2p::Endpunkt> endpunkt;
  std::mutex sperre;
  std::map<GeraeteId, std::shared_ptr<Platz>> offen;

  // The handle lends the device's connection; the fetch's own close of it does nothing.
  kivra_laufzeit::Aufgabe<Ergebnis<std::shared_ptr<kivra_blobs::Verbindung>>> verbinde(GeraeteId id);
  // Gives up the connections to devices that are no longer in the list. One that a fetch still
  // uses is closed when the last such fetch lets it go: a round must not cut a running fetch.
  void behalte_nur(const std::vector<GeraeteId>& geraete);
  // Closes every connection at once, also those in use (the service ends).
  void schliesse_alle();
};

// Steps 2 to 5 of a service start: the data folder with all parents ("Datenordner fehlt"), the
// store in its "speicher" with "blobs.db" ("Ordner-Speicher lässt sich nicht öffnen"), the
// downloader over the device's endpoint and the serving side. The worker is not started.
Ergebnis<std::shared_ptr<OrdnerDienst>> baue_dienst(const kivra_net::Geraet& geraet,
                                                    const std::filesystem::path& datenordner,
                                                    std::function<void(const Ordnerstand&)> bei_stand,
                                                    std::function<void(const std::optional<Inhaltshash>&)> bei_angebot);

// Decides at once on an accepted blob-protocol connection: a member's device while a folder is
// chosen is served on a task of its own; any other is closed with code 1 "nicht im Gespraech".
// Must be called on a worker of the meeting's runtime.
void pruefe_zugang(std::shared_ptr<OrdnerDienst> dienst, kivra_net::Verbindung verbindung);

// Serves the peer until the connection ends; the outcome is not reported.
kivra_laufzeit::Aufgabe<void> liefere_blobs(kivra_net::Verbindung verbindung,
                                            std::shared_ptr<kivra_blobs::Ausgabe> ausgabe);

// Shuts the store down and closes the downloader's connections. Idempotent.
void beende_dienst(OrdnerDienst& dienst);

}  // namespace kivra_ordner
