#pragma once
// Both ends of the blob transfer protocol over `Verbindung`/`Strom`.
//
// Answer to a Get (per requested blob of a GetMany, in order): the size as u64
// little-endian, then the verified-streaming walk of its tree (baum.hpp). A request the
// provider does not serve ends with the stream aborted under one of the codes below.
//
// Threads: both ends are coroutines on the caller's executor; the provider answers each request
// on a task of its own there (at most `gleichzeitig` per connection). Neither side holds a lock of
// its own; the store (speicher.hpp) is thread-safe. The fetcher writes to the store on the
// runtime's blocking threads; the provider reads it, and calls `Freigabe`, on the executor, so a
// Freigabe must answer at once (the folder service's takes one short lock).
//
// Ownership: Ausgabe and Holer share the store with their owner. The provider's tasks hold the
// connection until it ends; the fetcher gets a connection per device from its `Verbinder` and
// closes it when it is done with that device.
//
// Errors: every `Ergebnis` carries German context texts; a blob above the caller's limit carries
// `text_zu_gross` (ist_zu_gross), a full disk the store's (ist_kein_platz). A refused request
// reaches the fetcher as the stream's abort code.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kivra_blobs/baum.hpp"
#include "kivra_blobs/speicher.hpp"
#include "kivra_blobs/strom.hpp"
#include "kivra_laufzeit/stoppsignal.hpp"

namespace kivra_blobs {

inline constexpr std::string_view blob_alpn = "kivra-blobs/1";

// Stream abort codes of the provider.
inline constexpr uint64_t code_art_abgelehnt = 1;  // reserved type, Observe, Push
inline constexpr uint64_t code_zu_gross = 2;       // body above 1 MiB or over a limit
inline constexpr uint64_t code_ungueltig = 3;      // body does not decode
inline constexpr uint64_t code_nicht_da = 4;       // not complete here, or not released

using GeraeteId = std::array<uint8_t, 32>;

// Stands in the error chain when a provider announces a blob above the fetcher's limit.
inline constexpr std::string_view text_zu_gross = "Blob grösser als erlaubt";
bool ist_zu_gross(const kivra_laufzeit::Fehler& f);

// Whether the owner lets this blob be served (the folder service allows what it publishes).
using Freigabe = std::function<bool(const Hash&)>;

struct Ausgabegrenzen {
  size_t hashes_je_anfrage = 4096;
  // Requests answered at once on one connection; after `anfragen_je_verbindung` it is closed.
  size_t gleichzeitig = 8;
  uint64_t anfragen_je_verbindung = 100'000;
};

class Ausgabe {
 public:
  Ausgabe(std::shared_ptr<Ablage> ablage, Freigabe freigabe, Ausgabegrenzen grenzen = {});
  // Answers the peer's requests until the connection ends.
  asio::awaitable<void> bediene(std::shared_ptr<Verbindung> verbindung);
  // One request on one stream; an error says why it was refused or broke off.
  asio::awaitable<Ergebnis<void>> beantworte(Strom& strom);

 private:
  asio::awaitable<void> beantworte_und_melde(std::shared_ptr<Strom> strom, kivra_laufzeit::Stoppsignal frei,
                                             std::shared_ptr<std::atomic<size_t>> offen);
  asio::awaitable<Ergebnis<void>> sende_blob(Strom& strom, const Hash& hash, uint64_t groesse, const Gruppenwahl& wahl);
  std::shared_ptr<Ablage> ablage_;
  Freigabe freigabe_;
  Ausgabegrenzen grenzen_;
};

// Connects to a device on the blob protocol (supplied by the caller's endpoint). The
// downloader closes each connection it gets once it is done with that device.
using Verbinder = std::function<asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>>(const GeraeteId&)>;

// Hashes in one GetMany request of `Holer::hole_viele`.
inline constexpr size_t viele_je_anfrage = 32;

class Holer {
 public:
  Holer(std::shared_ptr<Ablage> ablage, Verbinder verbinder);
  // Brings the blob (for HashSeq also every blob it names) into the store, trying the
  // devices in order; every piece is checked against the hash before it is written, and an
  // interrupted fetch resumes where the verified data ends. Blobs above
  // `hoechste_groesse` bytes are refused.
  asio::awaitable<Ergebnis<void>> hole(Hash hash, Format format, std::vector<GeraeteId> geraete,
                                       uint64_t hoechste_groesse);

  // Many single blobs from one device in GetMany requests of up to `viele_je_anfrage` each, so
  // small blobs cost a round trip per request, not per blob; each is checked like one of `hole`.
  // Per hash whether it is now complete here because of this call. One that did not come this way
  // (above 4 MiB or `hoechste_groesse`, missing there, broken off, already here, empty) is left
  // to `hole`, which streams it and names what went wrong.
  asio::awaitable<std::vector<bool>> hole_viele(std::vector<Hash> hashes, GeraeteId geraet, uint64_t hoechste_groesse);

 private:
  asio::awaitable<size_t> hole_viele_von(Verbindung& v, std::span<const Hash> hashes, uint64_t hoechste_groesse);
  asio::awaitable<Ergebnis<void>> hole_blob(Verbindung& v, const Hash& hash, Format format, uint64_t hoechste_groesse);
  asio::awaitable<Ergebnis<void>> hole_von(Verbindung& v, const Hash& hash, Format format, uint64_t hoechste_groesse);
  std::shared_ptr<Ablage> ablage_;
  Verbinder verbinder_;
};

}  // namespace kivra_blobs
