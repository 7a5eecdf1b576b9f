#pragma once
// The byte streams the transfer protocol runs on. The store speaks to this small interface
// only; the peer-to-peer endpoint binds its QUIC connections and bidirectional streams to
// it, and the in-memory pair below stands in for them in tests and benchmarks.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kivra_laufzeit/fehler.hpp"

namespace kivra_blobs {

using kivra_laufzeit::Ergebnis;

// One bidirectional stream. Not for concurrent use by several tasks at once.
class Strom {
 public:
  virtual ~Strom() = default;
  // Up to puffer.size() bytes; 0 once the peer has finished its sending half.
  // Fails when the peer aborted the stream or the connection ended.
  virtual asio::awaitable<Ergebnis<size_t>> lies(std::span<uint8_t> puffer) = 0;
  // Waits while the peer's receive window is full.
  virtual asio::awaitable<Ergebnis<void>> schreibe(std::span<const uint8_t> daten) = 0;
  // Finishes the sending half; what was written still arrives.
  virtual asio::awaitable<Ergebnis<void>> beende() = 0;
  // Ends both directions at once with an application code; the peer's reads and writes fail.
  virtual void breche_ab(uint64_t code) = 0;
};

class Verbindung {
 public:
  virtual ~Verbindung() = default;
  virtual asio::awaitable<Ergebnis<std::shared_ptr<Strom>>> oeffne_strom() = 0;
  // The next stream the peer opened; fails once the connection has ended.
  virtual asio::awaitable<Ergebnis<std::shared_ptr<Strom>>> nimm_strom() = 0;
  virtual void schliesse(uint64_t code, std::string grund) = 0;
};

// Reads exactly puffer.size() bytes ("Strom endet zu früh" when the peer finishes before).
asio::awaitable<Ergebnis<void>> lies_genau(Strom& s, std::span<uint8_t> puffer);

// Two connected in-memory streams; each direction buffers at most `puffer_bytes`.
std::pair<std::shared_ptr<Strom>, std::shared_ptr<Strom>> speicherrohr(const asio::any_io_executor& ex,
                                                                       size_t puffer_bytes = 256 * 1024);
// Two connected in-memory connections whose streams are `speicherrohr` pairs.
std::pair<std::shared_ptr<Verbindung>, std::shared_ptr<Verbindung>> speicherverbindung(const asio::any_io_executor& ex);

}  // namespace kivra_blobs
