#pragma once
// The relay host's directory of signed endpoint records.
//
// A record (version 1, at most max_eintrag_bytes):
//   u8 version = 1 | u64 BE time (Unix ms) | u8 n + n bytes relay URL (n = 0: none)
//   | u8 count (≤ 16) | per address: u8 family (4 or 6), 4 or 16 bytes IP, u16 BE port
//   | 64 bytes Ed25519 signature over "kivra-verzeichnis v1\0" + id + all bytes before it.
// The relay keeps a record for verzeichnis_lebensdauer_ms after its time; a device republishes its
// record well within that (every few minutes) while it wants to be found.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_p2p/identitaet.hpp>

namespace kivra_p2p {

inline constexpr uint64_t verzeichnis_lebensdauer_ms = 10 * 60 * 1000;
// How far a record's time may lie ahead of the reader's clock, and how much older than the
// lifetime a client still accepts it (clocks of relay and devices differ a little).
inline constexpr uint64_t verzeichnis_toleranz_ms = 60 * 1000;
inline constexpr size_t max_eintrag_bytes = 1024;
inline constexpr size_t max_eintrag_adressen = 16;
inline constexpr size_t max_eintrag_url_bytes = 255;

uint64_t unix_ms();

struct Verzeichniseintrag {
  Knotenadresse adresse;
  uint64_t zeit_ms = 0;
};

// Signs the record of `a` (its id is taken from the key). Errors for more than 16 addresses or a
// relay URL over 255 bytes.
kivra_laufzeit::Ergebnis<std::vector<uint8_t>> kodiere_eintrag(const Schluesselpaar& s, const Knotenadresse& a,
                                                               uint64_t zeit_ms);
// Checks encoding, signature for `id` and freshness against `jetzt_ms`: refused when its time lies
// more than verzeichnis_toleranz_ms ahead or more than max_alter_ms behind.
kivra_laufzeit::Ergebnis<Verzeichniseintrag> pruefe_eintrag(const KnotenId& id, std::span<const uint8_t> eintrag,
                                                            uint64_t jetzt_ms,
                                                            uint64_t max_alter_ms = verzeichnis_lebensdauer_ms);

// The awaitables keep references to their arguments: keep s, a and id alive until they complete.
// PUT <relay_url>directory/<id>. Errors: a.id is not the key's, relay unreachable, record refused.
// Bounded by a 10 s time limit.
asio::awaitable<kivra_laufzeit::Ergebnis<void>> veroeffentliche(asio::any_io_executor ex, std::string relay_url,
                                                                const Schluesselpaar& s, const Knotenadresse& a);
// GET <relay_url>directory/<id>: the checked record, none when the directory has none (404).
// A record with a bad signature or too old is an error. Bounded by a 10 s time limit and 4 KiB.
asio::awaitable<kivra_laufzeit::Ergebnis<std::optional<Knotenadresse>>> loese_auf(asio::any_io_executor ex,
                                                                                  std::string relay_url,
                                                                                  const KnotenId& id);

}  // namespace kivra_p2p
