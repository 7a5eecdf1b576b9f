#pragma once
// A small, strict HTTP/1.1 helper for the relay and its clients: bounded heads, Content-Length
// bodies only, and one stream type over plain TCP or TLS.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_p2p/relay.hpp>

namespace kivra_p2p::http {

inline constexpr size_t max_kopf_bytes = 8 * 1024;

struct Feld {
  std::string name;  // as sent; compared case-insensitively
  std::string wert;
};

struct Anfrage {
  std::string methode;
  std::string pfad;
  std::vector<Feld> felder;
  const std::string* feld(std::string_view name) const;
};

struct Antwort {
  int status = 0;
  std::vector<Feld> felder;
  const std::string* feld(std::string_view name) const;
};

// Offset just past the "\r\n\r\n" that ends a head, or none.
std::optional<size_t> kopf_ende(std::string_view puffer);
kivra_laufzeit::Ergebnis<Anfrage> lies_anfrage(std::string_view kopf);
kivra_laufzeit::Ergebnis<Antwort> lies_antwort(std::string_view kopf);
// Content-Length of a head: 0 when absent, an error when malformed, repeated or above grenze,
// or when the message uses Transfer-Encoding (not spoken here).
kivra_laufzeit::Ergebnis<size_t> inhalt_laenge(const std::vector<Feld>& felder, size_t grenze);
bool enthaelt_wort(std::string_view liste, std::string_view wort);  // comma list, case-insensitive

std::string status_text(int status);
// A whole response with "Connection: close" and Content-Length.
std::string antwort(int status, std::string_view koerper = {}, std::string_view typ = "text/plain; charset=utf-8");

// A byte stream over TCP, with or without TLS.
class Strom {
 public:
  explicit Strom(asio::ip::tcp::socket s) : tcp_(std::move(s)) {}
  Strom(asio::ip::tcp::socket s, asio::ssl::context& ctx)
      : tls_(std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(s), ctx)) {}

  asio::awaitable<std::error_code> handschlag_server();
  asio::awaitable<std::error_code> handschlag_klient(const std::string& host);
  asio::awaitable<std::pair<std::error_code, size_t>> lies_etwas(asio::mutable_buffer b);
  asio::awaitable<std::error_code> schreibe(asio::const_buffer b);
  // Closes the socket; pending reads and writes end with an error. Safe to call twice.
  void schliesse();
  asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *tcp_; }
  bool tls() const { return tls_ != nullptr; }

 private:
  std::optional<asio::ip::tcp::socket> tcp_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

// Collects a head from the pieces a stream delivers, at most `grenze` bytes of it.
class KopfLeser {
 public:
  explicit KopfLeser(size_t grenze = max_kopf_bytes) : grenze_(grenze) {}
  // The head once it is complete (what followed it is then in rest()), none while it is not, or
  // "HTTP-Kopf zu groß"; nothing more may be fed after either.
  kivra_laufzeit::Ergebnis<std::optional<std::string>> fuettere(std::span<const uint8_t> bytes);
  std::vector<uint8_t>& rest() { return rest_; }
  // How much one read may take: a head that has reached its limit without an end is refused.
  size_t platz() const { return grenze_ + 4 - std::min(grenze_ + 4, puffer_.size()); }

 private:
  size_t grenze_;
  std::string puffer_;
  std::vector<uint8_t> rest_;
};

// Reads until the end of a head (at most grenze bytes); what came after it stays in `rest`.
asio::awaitable<kivra_laufzeit::Ergebnis<std::string>> lies_kopf(Strom& s, std::vector<uint8_t>& rest,
                                                                 size_t grenze = max_kopf_bytes);
// Reads exactly n bytes, starting with what is in `rest`.
asio::awaitable<kivra_laufzeit::Ergebnis<std::vector<uint8_t>>> lies_koerper(Strom& s, std::vector<uint8_t>& rest,
                                                                             size_t n);

// Closes the stream when the time is up, so every pending operation on it ends.
class Frist {
 public:
  // All work on the stream must run on ex (a strand or a one-thread context).
  Frist(const asio::any_io_executor& ex, Strom& s, std::chrono::steady_clock::time_point ende);
  ~Frist() {
    *aktiv_ = false;
    timer_.cancel();
  }
  bool abgelaufen() const { return *abgelaufen_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> abgelaufen_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> aktiv_ = std::make_shared<bool>(true);
};

// Resolves, connects and (for https) runs the TLS handshake with certificate checks against the
// system store, all before `ende`. The TLS context must outlive the stream; ex must be a strand
// (or a one-thread context).
asio::awaitable<kivra_laufzeit::Ergebnis<std::unique_ptr<Strom>>> verbinde(asio::any_io_executor ex,
                                                                           const RelayUrl& url, asio::ssl::context* tls,
                                                                           std::chrono::steady_clock::time_point ende);
// A client context that checks server certificates against the system store.
std::unique_ptr<asio::ssl::context> klient_tls();

}  // namespace kivra_p2p::http
