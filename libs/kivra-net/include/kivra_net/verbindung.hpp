#pragma once
// Connections of a device: reachability and the invitation, connecting, accepting, the one
// extra protocol, goodbye, and whether a connection runs directly or through the relay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include <kivra_net/geraet.hpp>

namespace kivra_net {

enum class Verbindungsweg : uint8_t { Direkt = 0, PerRelay = 1, Unklar = 2 };
// "direkt", "Relay", "…"
std::string_view weg_text(Verbindungsweg w);

inline constexpr std::string_view grund_tschuess = "tschuess";
inline constexpr std::string_view grund_unbekanntes_protokoll = "unbekanntes Protokoll";
inline constexpr std::string_view grund_kein_gastgeber = "kein Gastgeber";

// Waits (without a limit of its own) until the relay connection is up, then the full address.
Aufgabe<Ergebnis<Ticket>> volle_adresse(const Geraet& geraet);
// The invitation: the id and the host's relay, so a guest on any relay finds the host.
Aufgabe<Ergebnis<Ticket>> erstelle_ticket(const Geraet& geraet);
// The host's invitation and whether it had to do without the relay.
struct Einladung {
  Ticket ticket;
  bool ohne_relay = false;  // no relay answered: the ticket carries the device's direct addresses
};
// After this many failed attempts in a row the relay counts as not answering.
inline constexpr uint32_t relay_fehlversuche_bis_direkt = 3;
// erstelle_ticket's invitation once the relay is up; once the relay has failed
// relay_fehlversuche_bis_direkt attempts in a row, direkte_einladung's. No limit of its own.
Aufgabe<Ergebnis<Einladung>> erstelle_einladung(const Geraet& geraet);
// The id and the device's direct addresses (loopback only when there is nothing else), for guests
// whose network reaches this machine. None when the device has no address at all.
std::optional<Ticket> direkte_einladung(const Geraet& geraet);
// Connects with "kivra/2"; errors carry "Verbindung kam nicht zustande".
Aufgabe<Ergebnis<Verbindung>> stelle_verbindung_her(const Geraet& geraet, const Ticket& ticket);
// The next meeting connection; none once the endpoint is closed. Connections of the extra
// protocol go to its handler, unknown ALPNs are closed with "unbekanntes Protokoll".
// May be abandoned at any wait.
Aufgabe<Ergebnis<std::optional<Verbindung>>> naechste_verbindung(const Geraet& geraet);
// Replaces the extra protocol; the endpoint then accepts exactly ["kivra/2", alpn].
void registriere_protokoll(const Geraet& geraet, std::string alpn, Behandler behandler);
// Starts annahme_schleife on a copy of the device as a task on ex; not joined.
void starte_annahme(asio::any_io_executor ex, Geraet geraet);
// Serves a device that hosts no meeting: meeting connections get "kein Gastgeber".
Aufgabe<void> annahme_schleife(Geraet geraet);
// Closes with code 0 and "tschuess"; returns at once.
void verabschiede(kivra_p2p::Verbindung& verbindung);
// Asks the peer to stop sending with code 0; an error when already stopped or fully read.
Ergebnis<void> stoppe_empfang(kivra_p2p::Empfangsstrom& strom);
Verbindungsweg aktueller_weg(const kivra_p2p::Verbindung& verbindung);

}  // namespace kivra_net
