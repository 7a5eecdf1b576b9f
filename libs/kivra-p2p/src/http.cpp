// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kivra_p2p {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;

namespace {
// The size check comes first because std::equal reads b for as long as a lasts. The casts keep
// bytes from 0x80 up out of std::tolower as negative values, which would be undefined.
bool gleich_ohne_gross(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
// The token characters of HTTP: no space, colon or control character passes, so a name cannot
// swallow a separator.
bool ist_token_zeichen(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
}  // namespace

// lies_relay_url yields either the parsed address or the reason as a string. The reason becomes
// the error, and {:?} escapes the rejected input so that control characters do not reach the
// message raw.
Ergebnis<RelayUrl> zerlege_relay_url(std::string_view url) {
  auto r = lies_relay_url(url);
  if (auto* warum = std::get_if<std::string>(&r))
    return fehler(Fehler(std::move(*warum)).mit_kontext(fmt::format("keine gültige Relay-Adresse: {:?}", url)));
  return std::move(std::get<RelayUrl>(r));
}

namespace http {

namespace {
// Returns the first match, or null when the name is absent. The pointer leads into `felder` and
// dangles once that vector changes. Duplicates stay unnoticed here, which is why inhalt_laenge
// walks the fields itself.
const std::string* suche(const std::vector<Feld>& felder, std::string_view name) {
  for (auto& f : felder)
    if (gleich_ohne_gross(f.name, name)) return &f.wert;
  return nullptr;
}

// Splits a head into its first line and its header fields; strict: CRLF only, no folding,
// token names, no control characters in values.
Ergebnis<std::string_view> lies_felder(std::string_view kopf, std::vector<Feld>& felder) {
  if (kopf.size() > max_kopf_bytes) return fehler("HTTP-Kopf zu groß");
  if (!kopf.ends_with("\r\n\r\n")) return fehler("HTTP-Kopf unvollständig");
  // Drops only the blank line's CRLF, so the last remaining line still ends in its own: "GET /
  // HTTP/1.1\r\nHost: a\r\n". Every find("\r\n") below therefore succeeds and needs no npos check.
  kopf.remove_suffix(2);
  size_t pos = kopf.find("\r\n");
  const std::string_view erste = kopf.substr(0, pos);
  pos += 2;
  while (pos < kopf.size()) {
    const size_t ende = kopf.find("\r\n", pos);
    std::string_view zeile = kopf.substr(pos, ende - pos);
    pos = ende + 2;
    const size_t dp = zeile.find(':');
    // Also catches an empty line in the middle of the head, which has no colon.
    if (dp == std::string_view::npos || dp == 0) return fehler("HTTP-Kopfzeile ohne Namen");
    std::string_view name = zeile.substr(0, dp);
    // A folded line starts with a blank and "Host : a" has one before the colon; both fail here,
    // since a blank is no token character.
    if (!std::all_of(name.begin(), name.end(), ist_token_zeichen)) return fehler("HTTP-Feldname falsch");
    std::string_view wert = zeile.substr(dp + 1);
    // A lone CR or LF can still be inside the line, because lines are split at the pair only; it
    // is refused here. Tab and bytes from 0x80 up pass.
    for (char c : wert)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return fehler("HTTP-Feldwert falsch");
    while (!wert.empty() && (wert.front() == ' ' || wert.front() == '\t')) wert.remove_prefix(1);
    while (!wert.empty() && (wert.back() == ' ' || wert.back() == '\t')) wert.remove_suffix(1);
    if (felder.size() >= 64) return fehler("zu viele HTTP-Felder");
    felder.push_back({std::string(name), std::string(wert)});
  }
  for (char c : erste)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fehler("HTTP-Startzeile falsch");
  // A view into the caller's buffer, unlike the fields, which were copied: it is valid only as
  // long as that buffer.
  return erste;
}
}  // namespace

const std::string* Anfrage::feld(std::string_view name) const { return suche(felder, name); }
const std::string* Antwort::feld(std::string_view name) const { return suche(felder, name); }

// Gives the offset just past the blank line, so the head is the first that many bytes:
// "ab\r\n\r\nxy" gives 6. nullopt means the head is not complete yet.
std::optional<size_t> kopf_ende(std::string_view puffer) {
  const size_t p = puffer.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p + 4;
}

Ergebnis<Anfrage> lies_anfrage(std::string_view kopf) {
  Anfrage a;
  auto erste = lies_felder(kopf, a.felder);
  if (!erste) return fehler(std::move(erste.error()));
  const size_t l1 = erste->find(' ');
  // With no first space the search starts at npos and finds nothing; npos + 1 would wrap to 0 and
  // search from the front.
  const size_t l2 = erste->find(' ', l1 == std::string_view::npos ? l1 : l1 + 1);
  if (l1 == std::string_view::npos || l2 == std::string_view::npos ||
      erste->find(' ', l2 + 1) != std::string_view::npos)
    return fehler("HTTP-Anfragezeile falsch");
  a.methode = std::string(erste->substr(0, l1));
  // For "GET /x HTTP/1.1", l1 is 3 and l2 is 6, so the path is the 2 characters from index 4. Two
  // adjacent spaces give an empty path, which the '/' check below refuses.
  a.pfad = std::string(erste->substr(l1 + 1, l2 - l1 - 1));
  const std::string_view version = erste->substr(l2 + 1);
  if (a.methode.empty() || !std::all_of(a.methode.begin(), a.methode.end(), ist_token_zeichen))
    return fehler("HTTP-Methode falsch");
  // Only paths are accepted; "*" and absolute addresses as request target fail.
  if (!a.pfad.starts_with('/')) return fehler("HTTP-Pfad falsch");
  if (version != "HTTP/1.1") return fehler("nur HTTP/1.1");
  return a;
}

Ergebnis<Antwort> lies_antwort(std::string_view kopf) {
  Antwort a;
  auto erste = lies_felder(kopf, a.felder);
  if (!erste) return fehler(std::move(erste.error()));
  // "HTTP/1.1 200 OK"
  if (!erste->starts_with("HTTP/1.1 ") || erste->size() < 12 || (erste->size() > 12 && (*erste)[12] != ' '))
    return fehler("HTTP-Statuszeile falsch");
  int status = 0;
  // The three digits sit at index 9 to 11. from_chars must consume all of them, so "20x" fails; it
  // would accept a minus sign, but "-12" and "099" fall to the lower bound of 100.
  auto [p, ec] = std::from_chars(erste->data() + 9, erste->data() + 12, status);
  if (ec != std::errc() || p != erste->data() + 12 || status < 100) return fehler("HTTP-Status falsch");
  a.status = status;
  return a;
}

// Determines the body length from exactly one source: Transfer-Encoding is refused, and a second
// Content-Length is an error even if both agree. Without the field the length is 0.
Ergebnis<size_t> inhalt_laenge(const std::vector<Feld>& felder, size_t grenze) {
  if (suche(felder, "Transfer-Encoding")) return fehler("Transfer-Encoding nicht unterstützt");
  const std::string* gefunden = nullptr;
  for (auto& f : felder) {
    if (!gleich_ohne_gross(f.name, "Content-Length")) continue;
    if (gefunden) return fehler("Content-Length doppelt");
    gefunden = &f.wert;
  }
  if (!gefunden) return size_t{0};
  size_t n = 0;
  const std::string& t = *gefunden;
  // Digits only, so "+5" and "-1" fail. Twelve digits fit a 64-bit size_t, which is why the
  // from_chars result below goes unchecked.
  if (t.empty() || t.size() > 12 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fehler("Content-Length falsch");
  std::from_chars(t.data(), t.data() + t.size(), n);
  if (n > grenze) return fehler(fmt::format("Inhalt zu groß ({} Bytes, höchstens {})", n, grenze));
  return n;
}

// Compares whole list items, not substrings: "keep-alive, Upgrade" contains "upgrade", but
// "upgrade-x" does not.
bool enthaelt_wort(std::string_view liste, std::string_view wort) {
  while (!liste.empty()) {
    const size_t k = liste.find(',');
    std::string_view teil = liste.substr(0, k);
    while (!teil.empty() && teil.front() == ' ') teil.remove_prefix(1);
    while (!teil.empty() && teil.back() == ' ') teil.remove_suffix(1);
    if (gleich_ohne_gross(teil, wort)) return true;
    // Needed for termination: k + 1 would wrap to 0 and the list would never get shorter.
    if (k == std::string_view::npos) break;
    liste.remove_prefix(k + 1);
  }
  return false;
}

std::string status_text(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Builds the complete response as one string. Content-Length counts the body's bytes and is
// written even for an empty body; `typ` is used only when there is a body.
std::string antwort(int status, std::string_view koerper, std::string_view typ) {
  std::string s = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\n", status,
                              status_text(status), koerper.size());
  if (!koerper.empty()) s += fmt::format("Content-Type: {}\r\n", typ);
  s += "\r\n";
  s += koerper;
  return s;
}

namespace {
// Makes asio operations return their error code as a value instead of throwing it, hence the `auto
// [ec, ...]` bindings below.
constexpr auto als_tupel = asio::experimental::as_tuple(asio::use_awaitable);
}

// A plain connection has no tls_ and reports success at once, so callers need not tell the two
// kinds apart.
asio::awaitable<std::error_code> Strom::handschlag_server() {
  if (!tls_) co_return std::error_code{};
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, als_tupel);
  co_return ec;
}

asio::awaitable<std::error_code> Strom::handschlag_klient(const std::string& host) {
  if (!tls_) co_return std::error_code{};
  std::error_code adr_ec;
  // Parsed only to learn whether the host is an IP literal; the address itself is discarded.
  asio::ip::make_address(host, adr_ec);
  // SNI only for names; certificate check against the name (or the IP literal).
  if (adr_ec) SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
  // Mode and callback must be set before the handshake, which then fails if the certificate chain
  // or the host name does not match.
  tls_->set_verify_mode(asio::ssl::verify_peer);
  tls_->set_verify_callback(asio::ssl::host_name_verification(host));
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, als_tupel);
  co_return ec;
}

// May deliver fewer bytes than the buffer holds, so lies_kopf and lies_koerper call it in a loop.
// The end of the stream arrives as an error code.
asio::awaitable<std::pair<std::error_code, size_t>> Strom::lies_etwas(asio::mutable_buffer b) {
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(b, als_tupel);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await tcp_->async_read_some(b, als_tupel);
  co_return std::pair{ec, n};
}

// async_write continues until the whole buffer is out or an error occurs. The buffer owns nothing:
// its memory must stay valid until the await is over.
asio::awaitable<std::error_code> Strom::schreibe(asio::const_buffer b) {
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, b, als_tupel);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(*tcp_, b, als_tupel);
  co_return ec;
}

// Can be called repeatedly; a closed socket is left alone. Errors are dropped because the peer may
// already be gone. Closing makes pending operations on the socket finish with an error, which is
// how Frist ends a stuck read or handshake.
void Strom::schliesse() {
  std::error_code ec;
  auto& s = socket();
  if (!s.is_open()) return;
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// Has three outcomes: an error, an empty optional when more bytes are needed, or the finished
// head. The head is moved out of puffer_, so the reader is used up afterwards.
Ergebnis<std::optional<std::string>> KopfLeser::fuettere(std::span<const uint8_t> bytes) {
  // Only the new bytes (and three before them) can complete the terminator.
  const size_t ab = puffer_.size() < 3 ? 0 : puffer_.size() - 3;
  puffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t p = std::string_view(puffer_).find("\r\n\r\n", ab);
  if (p != std::string_view::npos) {
    const size_t e = p + 4;
    if (e > grenze_) return fehler("HTTP-Kopf zu groß");
    // Bytes behind the head already belong to what follows; they are saved before the resize cuts
    // them off.
    rest_.assign(puffer_.begin() + static_cast<std::ptrdiff_t>(e), puffer_.end());
    puffer_.resize(e);
    return std::optional<std::string>(std::move(puffer_));
  }
  // A head of exactly grenze_ bytes is allowed, but without a terminator by then it can only
  // become longer than that.
  if (puffer_.size() >= grenze_) return fehler("HTTP-Kopf zu groß");
  return std::optional<std::string>();
}

// `rest` goes in and out: bytes left from an earlier read are used first, and on success it holds
// whatever arrived behind the head. A head already complete in `rest` needs no read at all.
asio::awaitable<Ergebnis<std::string>> lies_kopf(Strom& s, std::vector<uint8_t>& rest, size_t grenze) {
  KopfLeser leser(grenze);
  auto r = leser.fuettere(rest);
  rest.clear();
  std::array<uint8_t, 2048> stueck;
  for (;;) {
    if (!r) co_return fehler(std::move(r.error()));
    if (*r) {
      rest = std::move(leser.rest());
      co_return std::move(**r);
    }
    const size_t frei = std::min(stueck.size(), leser.platz());
    auto [ec, n] = co_await s.lies_etwas(asio::buffer(stueck.data(), frei));
    if (ec) co_return fehler(Fehler::aus_system("HTTP-Kopf nicht gelesen", ec));
    r = leser.fuettere(std::span<const uint8_t>(stueck.data(), n));
  }
}

// With n = 10 and 4 bytes in `rest`, those 4 are taken and 6 are read; with 15 in `rest`, 5 stay
// there and nothing is read. It never reads past n. The full n bytes are allocated up front, so
// the caller has to bound n, as inhalt_laenge does with `grenze`.
asio::awaitable<Ergebnis<std::vector<uint8_t>>> lies_koerper(Strom& s, std::vector<uint8_t>& rest, size_t n) {
  std::vector<uint8_t> k;
  const size_t vorrat = std::min(n, rest.size());
  k.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(vorrat));
  rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(vorrat));
  k.resize(n);
  size_t da = vorrat;
  while (da < n) {
    auto [ec, m] = co_await s.lies_etwas(asio::buffer(k.data() + da, n - da));
    if (ec) co_return fehler(Fehler::aus_system("HTTP-Inhalt unvollständig", ec));
    da += m;
  }
  co_return k;
}

Frist::Frist(const asio::any_io_executor& ex, Strom& s, std::chrono::steady_clock::time_point ende) : timer_(ex, ende) {
  // The handler owns copies of the shared flags but only a reference to the stream, so `aktiv`
  // must be false before the stream goes away.
  timer_.async_wait([&s, zustand = abgelaufen_, aktiv = aktiv_](std::error_code ec) {
    // Cancelling alone is not enough: a handler already queued when the timer is cancelled still
    // runs without an error, and only the flag stops it.
    if (ec || !*aktiv) return;
    *zustand = true;
    s.schliesse();
  });
}

// Resolving and connecting run under `uhr`, the TLS handshake under a Frist with the same `ende`,
// so all steps share one deadline. `tls` may be null for an address without TLS.
asio::awaitable<Ergebnis<std::unique_ptr<Strom>>> verbinde(asio::any_io_executor ex, const RelayUrl& url,
                                                           asio::ssl::context* tls,
                                                           std::chrono::steady_clock::time_point ende) {
  // Resolver and socket live beside the timer, which cancels them when the time is up.
  struct Teile {
    asio::ip::tcp::resolver aufloeser;
    asio::ip::tcp::socket sock;
    bool aktiv = true;
    explicit Teile(const asio::any_io_executor& e) : aufloeser(e), sock(e) {}
  };
  auto t = std::make_shared<Teile>(ex);
  asio::steady_timer uhr(ex, ende);
  // Holding `t` by shared_ptr keeps resolver and socket alive until the handler has run, even if
  // the coroutine is gone by then.
  uhr.async_wait([t](std::error_code ec) {
    if (ec || !t->aktiv) return;
    t->aufloeser.cancel();
    std::error_code egal;
    t->sock.close(egal);
  });
  // Disarms the timer on every way out, early returns and exceptions included. It is declared
  // after `uhr` and so destroyed before it, which keeps the reference valid.
  struct Ende {
    std::shared_ptr<Teile> t;
    asio::steady_timer& uhr;
    ~Ende() {
      t->aktiv = false;
      uhr.cancel();
    }
  } ende_wache{t, uhr};

  auto [rec, ziele] = co_await t->aufloeser.async_resolve(url.host, std::to_string(url.port), als_tupel);
  if (rec) co_return fehler(Fehler::aus_system(fmt::format("{} nicht gefunden", url.host), rec));
  auto [cec, ep] = co_await asio::async_connect(t->sock, ziele, als_tupel);
  // The timer can close the socket just after the connect succeeded; cec is then clear, and the
  // closed socket is reported as timed_out.
  if (cec || !t->sock.is_open())
    co_return fehler(
        Fehler::aus_system(fmt::format("keine Verbindung zu {}", url.host_feld()), cec ? cec : asio::error::timed_out));
  std::error_code egal;
  // Small writes go out without waiting to be merged. A failure is ignored, as the connection
  // works without the option.
  t->sock.set_option(asio::ip::tcp::no_delay(true), egal);
  std::unique_ptr<Strom> s;
  if (url.tls) {
    if (!tls) co_return fehler("kein TLS-Kontext");
    s = std::make_unique<Strom>(std::move(t->sock), *tls);
    // The socket has moved into `s`, so `uhr`, which closes t->sock, no longer reaches it; the
    // handshake needs its own timer.
    Frist frist(ex, *s, ende);
    if (auto hec = co_await s->handschlag_klient(url.host))
      co_return fehler(Fehler::aus_system(fmt::format("TLS mit {} gescheitert", url.host_feld()), hec));
  } else {
    s = std::make_unique<Strom>(std::move(t->sock));
  }
  co_return s;
}

// Leaves TLS 1.2 and newer enabled and uses OpenSSL's default locations for root certificates. If
// none are found there, the peer check makes handshakes fail. The host name is checked per
// connection, in handschlag_klient.
std::unique_ptr<asio::ssl::context> klient_tls() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  return ctx;
}

}  // namespace http
}  // namespace kivra_p2p
