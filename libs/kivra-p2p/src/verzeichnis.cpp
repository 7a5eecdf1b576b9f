// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <kivra_p2p/verzeichnis.hpp>

#include <chrono>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "http.hpp"
#include "verzeichnis_speicher.hpp"

namespace kivra_p2p {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;

namespace {
// Prefixed to the signed bytes, so that a signature the same key made for another purpose does not
// pass as a directory record.
constexpr std::string_view signatur_kontext = "kivra-verzeichnis v1";
constexpr uint8_t version = 1;
constexpr size_t max_antwort_bytes = 4096;
constexpr auto frist_ms = std::chrono::milliseconds(10'000);

// Builds the bytes to sign: context, a zero byte, the id, then the record without its signature.
// The record does not carry the id itself, so signing it here ties the record to its owner. Signer
// and checker both call this, and any change to it invalidates existing records.
std::vector<uint8_t> signierter_text(const KnotenId& id, std::span<const uint8_t> eintrag) {
  std::vector<uint8_t> m(signatur_kontext.begin(), signatur_kontext.end());
  m.push_back(0);
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), eintrag.begin(), eintrag.end());
  return m;
}
}  // namespace

// Uses the wall clock, not a steady one, because the value is compared with times taken on other
// machines.
uint64_t unix_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Record layout: version, 8-byte big-endian time, URL length and URL, address count, then family,
// raw address and port for each address, and last a 64-byte signature. With no relay and one IPv4
// address that is 1 + 8 + 1 + 1 + 7 + 64 = 82 bytes. pruefe_eintrag reads the same order, so both
// must change together.
Ergebnis<std::vector<uint8_t>> kodiere_eintrag(const Schluesselpaar& s, const Knotenadresse& a, uint64_t zeit_ms) {
  // The address count and the URL length each get a single byte in the record, so neither limit
  // may exceed 255.
  if (a.direkt.size() > max_eintrag_adressen) return fehler("zu viele Adressen für den Verzeichniseintrag");
  const std::string url = a.relay.value_or("");
  if (url.size() > max_eintrag_url_bytes) return fehler("Relay-Adresse zu lang für den Verzeichniseintrag");
  std::vector<uint8_t> v;
  v.push_back(version);
  for (int i = 7; i >= 0; --i) v.push_back(static_cast<uint8_t>(zeit_ms >> (8 * i)));
  v.push_back(static_cast<uint8_t>(url.size()));
  v.insert(v.end(), url.begin(), url.end());
  v.push_back(static_cast<uint8_t>(a.direkt.size()));
  for (const auto& ep : a.direkt) {
    if (ep.address().is_v4()) {
      v.push_back(4);
      auto b = ep.address().to_v4().to_bytes();
      v.insert(v.end(), b.begin(), b.end());
    } else {
      v.push_back(6);
      auto b = ep.address().to_v6().to_bytes();
      v.insert(v.end(), b.begin(), b.end());
    }
    v.push_back(static_cast<uint8_t>(ep.port() >> 8));
    v.push_back(static_cast<uint8_t>(ep.port()));
  }
  // Signs everything written so far, so fields must be added above this line.
  const Signatur sig = s.signiere(signierter_text(s.oeffentlich, v));
  v.insert(v.end(), sig.begin(), sig.end());
  return v;
}

// Checks the size and signature on the raw bytes before parsing, so only content signed by the key
// behind id is interpreted. The age tests come last because they need the parsed time. Each
// failure returns an error and never a half-filled entry.
Ergebnis<Verzeichniseintrag> pruefe_eintrag(const KnotenId& id, std::span<const uint8_t> e, uint64_t jetzt_ms,
                                            uint64_t max_alter_ms) {
  if (e.size() > max_eintrag_bytes) return fehler("Verzeichniseintrag zu groß");
  // 75 bytes is a record without URL or addresses. This minimum leaves at least 11 bytes in
  // inhalt, which covers the version, time and URL length read below without further checks.
  if (e.size() < 1 + 8 + 1 + 1 + 64) return fehler("Verzeichniseintrag zu kurz");
  const auto inhalt = e.first(e.size() - 64);
  Signatur sig;
  std::memcpy(sig.data(), e.data() + inhalt.size(), 64);
  if (!pruefe_signatur(id, signierter_text(id, inhalt), sig))
    return fehler("Signatur des Verzeichniseintrags ungültig");
  if (inhalt[0] != version) return fehler(fmt::format("Verzeichniseintrag in unbekannter Version {}", inhalt[0]));
  Verzeichniseintrag out;
  out.adresse.id = id;
  size_t pos = 1;
  // Shifts the bytes in from the most significant end: 0, 0, 0, 0, 0, 0, 1, 2 gives 258.
  for (int i = 0; i < 8; ++i) out.zeit_ms = (out.zeit_ms << 8) | inhalt[pos++];
  const size_t url_n = inhalt[pos++];
  // The extra 1 stands for the address count behind the URL. With pos at 10 and a URL of 5 bytes,
  // inhalt needs at least 16.
  if (pos + url_n + 1 > inhalt.size()) return fehler("Verzeichniseintrag abgeschnitten");
  if (url_n > 0) {
    std::string url(reinterpret_cast<const char*>(inhalt.data() + pos), url_n);
    // The parsed form is used only as a validity test; the entry keeps the URL as text.
    if (!zerlege_relay_url(url)) return fehler("Relay-Adresse im Verzeichniseintrag ungültig");
    out.adresse.relay = std::move(url);
  }
  pos += url_n;
  const size_t anzahl = inhalt[pos++];
  if (anzahl > max_eintrag_adressen) return fehler("zu viele Adressen im Verzeichniseintrag");
  for (size_t i = 0; i < anzahl; ++i) {
    if (pos >= inhalt.size()) return fehler("Verzeichniseintrag abgeschnitten");
    const uint8_t familie = inhalt[pos++];
    const size_t n = familie == 4 ? 4 : familie == 6 ? 16 : 0;
    // The address length follows from the family, so an unknown family cannot be skipped and ends
    // the parse.
    if (n == 0) return fehler("unbekannte Adressfamilie im Verzeichniseintrag");
    // The 2 covers the port, so the address copy and both port bytes are in bounds after this
    // test.
    if (pos + n + 2 > inhalt.size()) return fehler("Verzeichniseintrag abgeschnitten");
    asio::ip::address adr;
    if (n == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), inhalt.data() + pos, 4);
      adr = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), inhalt.data() + pos, 16);
      adr = asio::ip::address_v6(b);
    }
    pos += n;
    const uint16_t port = static_cast<uint16_t>((inhalt[pos] << 8) | inhalt[pos + 1]);
    pos += 2;
    out.adresse.direkt.emplace_back(adr, port);
  }
  // Leftover bytes are refused, so the count and the lengths must account for the whole signed
  // content.
  if (pos != inhalt.size()) return fehler("Verzeichniseintrag hat überzählige Bytes");
  // The tolerance allows for clocks that differ between machines. Coming first, this test also
  // turns away huge times that could wrap around in the sum on the next line.
  if (out.zeit_ms > jetzt_ms + verzeichnis_toleranz_ms) return fehler("Verzeichniseintrag liegt in der Zukunft");
  if (out.zeit_ms + max_alter_ms < jetzt_ms) return fehler("Verzeichniseintrag ist veraltet");
  return out;
}

// ---- the relay's store

VerzeichnisSpeicher::Antwort VerzeichnisSpeicher::lege_ab(const KnotenId& id, std::span<const uint8_t> eintrag,
                                                          uint64_t jetzt_ms, const Quelle& von) {
  // pruefe_eintrag tests the size as well, but failing there would answer 400 instead of 413.
  if (eintrag.size() > max_eintrag_bytes) return {413, "Eintrag zu groß"};
  auto geprueft = pruefe_eintrag(id, eintrag, jetzt_ms);
  if (!geprueft) return {400, geprueft.error().text()};
  // eintraege_ and buch_ must change in step: a stored id is listed in buch_ under the source kept
  // in its entry. The eviction code relies on this when it looks up ids from the book.
  auto it = eintraege_.find(id);
  if (it != eintraege_.end()) {
    // A replayed older record must not overwrite a newer one.
    if (geprueft->zeit_ms < it->second.zeit_ms) return {409, "älter als der gespeicherte Eintrag"};
    // With a stored time of 1000, a record from 1000 with the same bytes is accepted as a repeat,
    // one with other bytes is refused because neither is newer, and one from 1001 replaces it.
    if (geprueft->zeit_ms == it->second.zeit_ms &&
        !std::equal(eintrag.begin(), eintrag.end(), it->second.bytes.begin(), it->second.bytes.end()))
      return {409, "anderer Eintrag mit derselben Zeit"};
    it->second.zeit_ms = geprueft->zeit_ms;
    it->second.bytes.assign(eintrag.begin(), eintrag.end());
    // The same address keeps its count, so no room has to be made.
    if (it->second.quelle.adresse == von.adresse) return {204, ""};
    // The device moved: its record now counts for the new source.
    buch_.entferne(it->second.quelle, id);
    // The record leaves the map before mache_platz runs: its old slot counts as free, and an
    // eviction cannot pick it or leave the iterator dangling.
    Gespeichert g = std::move(it->second);
    eintraege_.erase(it);
    if (!mache_platz(von, jetzt_ms)) return {503, "Verzeichnis voll"};
    g.quelle = von;
    eintraege_.emplace(id, std::move(g));
    buch_.fuege_ein(von, id);
    return {204, ""};
  }
  if (!mache_platz(von, jetzt_ms)) return {503, "Verzeichnis voll"};
  eintraege_.emplace(id, Gespeichert{geprueft->zeit_ms, std::vector<uint8_t>(eintrag.begin(), eintrag.end()), von});
  buch_.fuege_ein(von, id);
  return {204, ""};
}

// Makes room for one more record in three steps: the writer's address limit, its network limit,
// then the total. The caller inserts afterwards, so each loop must end below its limit: at a limit
// of 3 with 3 held, one is evicted.
bool VerzeichnisSpeicher::mache_platz(const Quelle& von, uint64_t jetzt_ms) {
  // The test for more than zero ends the loop when the limit itself is 0; otherwise it would go on
  // to dereference a set for a source with no records.
  while (buch_.pro_adresse(von) > 0 && buch_.pro_adresse(von) >= max_pro_adresse_)
    verdraenge_aeltesten(*buch_.von_adresse(von));
  while (buch_.pro_netz(von) > 0 && buch_.pro_netz(von) >= max_pro_netz_) verdraenge_aeltesten(*buch_.von_netz(von));
  // Expired records first; the sweep walks the whole store, so at most once a second.
  if (eintraege_.size() >= max_ && jetzt_ms - std::min(jetzt_ms, letzte_raeumung_ms_) >= 1000) raeume_auf(jetzt_ms);
  if (eintraege_.size() < max_) return true;
  const auto* groesstes = buch_.groesstes_netz();
  // The largest network gives way only if it holds strictly more than the writer's: 6 against 5
  // evicts one, 5 against 5 refuses the write. Networks of equal size therefore cannot keep
  // pushing each other out.
  if (!groesstes || groesstes->size() <= buch_.pro_netz(von)) return false;
  verdraenge_aeltesten(*groesstes);
  return eintraege_.size() < max_;
}

// Scans the whole set for the smallest record time, which is the time the device signed and not
// when the record arrived. Among equal times the first one met is taken. An id missing from
// eintraege_ would make at() throw.
void VerzeichnisSpeicher::verdraenge_aeltesten(const Buch::Menge& aus) {
  const KnotenId* aeltester = nullptr;
  uint64_t zeit = UINT64_MAX;
  for (const auto& id : aus)
    if (auto& g = eintraege_.at(id); g.zeit_ms < zeit) {
      zeit = g.zeit_ms;
      aeltester = &id;
    }
  if (!aeltester) return;
  ++verdraengt_;
  // Passes a copy, because aeltester points into the set that entferne is about to shrink.
  entferne(KnotenId(*aeltester));
}

void VerzeichnisSpeicher::entferne(const KnotenId& id) {
  auto it = eintraege_.find(id);
  if (it == eintraege_.end()) return;
  // The book entry goes first, since erasing the record destroys the source needed to find it.
  buch_.entferne(it->second.quelle, id);
  eintraege_.erase(it);
}

// Finds or creates the bucket of the source and takes one token from it. Sources already tracked
// are served even when the table is full; only a new one can be refused for lack of space.
bool Schreibdrossel::darf(const asio::ip::address& quelle, uint64_t jetzt_us) {
  std::string schluessel = Quelle::von(quelle).adresse;
  auto it = eimer_.find(schluessel);
  if (it == eimer_.end()) {
    if (eimer_.size() >= max_) raeume_auf(jetzt_us);
    if (eimer_.size() >= max_) return false;
    // A new source starts with a full bucket and pays for this first write below like any other.
    it = eimer_.emplace(std::move(schluessel), Eimer::voll(regel_, Mikros(jetzt_us))).first;
  }
  return it->second.nimm(regel_, Mikros(jetzt_us));
}

void Schreibdrossel::raeume_auf(uint64_t jetzt_us) { kivra_laufzeit::vergiss_volle(eimer_, regel_, Mikros(jetzt_us)); }

// Expiry is also tested on reading, so an outdated record is not handed out even if no sweep has
// run since it expired.
std::optional<std::vector<uint8_t>> VerzeichnisSpeicher::hole(const KnotenId& id, uint64_t jetzt_ms) {
  auto it = eintraege_.find(id);
  if (it == eintraege_.end()) return std::nullopt;
  if (it->second.zeit_ms + verzeichnis_lebensdauer_ms < jetzt_ms) {
    // The copy keeps the id valid should the caller's reference point into the entry being erased.
    entferne(KnotenId(id));
    return std::nullopt;
  }
  return it->second.bytes;
}

void VerzeichnisSpeicher::raeume_auf(uint64_t jetzt_ms) {
  // Noted on each sweep, including those started from outside, because mache_platz measures its
  // one-second pause from here.
  letzte_raeumung_ms_ = jetzt_ms;
  for (auto it = eintraege_.begin(); it != eintraege_.end();) {
    if (it->second.zeit_ms + verzeichnis_lebensdauer_ms < jetzt_ms) {
      buch_.entferne(it->second.quelle, it->first);
      // erase returns the next entry, so the loop advances by itself only in the other branch.
      it = eintraege_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- the client

namespace {
struct HttpErgebnis {
  int status = 0;
  std::vector<uint8_t> koerper;
};

// Runs one HTTP exchange on a connection of its own: connect, send, read head, read body, close.
// The arguments are taken by value so that they live in the coroutine frame across its
// suspensions.
asio::awaitable<Ergebnis<HttpErgebnis>> frage(asio::any_io_executor ex, RelayUrl url, std::string methode,
                                              std::string pfad, std::vector<uint8_t> koerper) {
  // One absolute deadline covers the connect and everything after it, so a slow connect leaves
  // less time for the answer.
  const auto ende = std::chrono::steady_clock::now() + frist_ms;
  // Declared before strom and therefore destroyed after it, because the stream uses this context.
  // It stays null for a URL without TLS.
  std::unique_ptr<asio::ssl::context> tls = url.tls ? http::klient_tls() : nullptr;
  auto strom = co_await http::verbinde(ex, url, tls.get(), ende);
  if (!strom) co_return fehler(std::move(strom.error()));
  http::Strom& s = **strom;
  http::Frist frist(ex, s, ende);
  // Running out of time shows up as an ordinary I/O error in the interrupted call, so this adds
  // the real cause once the deadline has passed.
  auto zeit_um = [&](Fehler f) {
    if (frist.abgelaufen()) return fehler(std::move(f).mit_kontext("Zeit abgelaufen"));
    return fehler(std::move(f));
  };
  std::string kopf = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", methode, pfad, url.host_feld());
  if (methode == "PUT")
    kopf += fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n", koerper.size());
  kopf += "\r\n";
  kopf.append(koerper.begin(), koerper.end());
  if (auto ec = co_await s.schreibe(asio::buffer(kopf)))
    co_return zeit_um(Fehler::aus_system("Anfrage nicht gesendet", ec));
  // Body bytes that arrive together with the head are kept here, which is why lies_koerper gets
  // the same buffer.
  std::vector<uint8_t> rest;
  auto antwort_kopf = co_await http::lies_kopf(s, rest);
  if (!antwort_kopf) co_return zeit_um(std::move(antwort_kopf.error()));
  auto antwort = http::lies_antwort(*antwort_kopf);
  if (!antwort) co_return fehler(std::move(antwort.error()));
  // The announced length is checked against the limit before any of the body is read.
  auto n = http::inhalt_laenge(antwort->felder, max_antwort_bytes);
  if (!n) co_return fehler(std::move(n.error()));
  auto k = co_await http::lies_koerper(s, rest, *n);
  if (!k) co_return zeit_um(std::move(k.error()));
  s.schliesse();
  co_return HttpErgebnis{antwort->status, std::move(*k)};
}

// Runs one exchange on a strand of its own, so the timer that ends it never races the exchange.
asio::awaitable<Ergebnis<HttpErgebnis>> frage_mit_frist(asio::any_io_executor ex, const RelayUrl& url,
                                                        std::string methode, std::string pfad,
                                                        std::vector<uint8_t> koerper) {
  auto strang = asio::make_strand(ex);
  // The strand is both the executor to spawn on and the ex argument, so that the stream and timer
  // created inside frage use it too.
  co_return co_await asio::co_spawn(strang, frage(strang, url, std::move(methode), std::move(pfad), std::move(koerper)),
                                    asio::use_awaitable);
}
}  // namespace

// Signs the address with the current time and sends it to the relay with PUT. s and a are
// references held by a coroutine, so they must stay alive until it has finished.
asio::awaitable<Ergebnis<void>> veroeffentliche(asio::any_io_executor ex, std::string relay_url,
                                                const Schluesselpaar& s, const Knotenadresse& a) {
  constexpr std::string_view kontext = "Eintrag nicht im Verzeichnis veröffentlicht";
  // The record does not contain a.id, so without this test a foreign address would be published
  // under the id of s unnoticed.
  if (a.id != s.oeffentlich)
    co_return fehler(Fehler("Adresse gehört nicht zum Schlüssel").mit_kontext(std::string(kontext)));
  auto url = zerlege_relay_url(relay_url);
  if (!url) co_return fehler(std::move(url.error()).mit_kontext(std::string(kontext)));
  auto eintrag = kodiere_eintrag(s, a, unix_ms());
  if (!eintrag) co_return fehler(std::move(eintrag.error()).mit_kontext(std::string(kontext)));
  // The path is joined without a separator, so url->pfad has to end in a slash: "/" gives
  // "/directory/" followed by the hex id.
  auto r =
      co_await frage_mit_frist(ex, *url, "PUT", url->pfad + "directory/" + als_hex(s.oeffentlich), std::move(*eintrag));
  if (!r) co_return fehler(std::move(r.error()).mit_kontext(std::string(kontext)));
  if (r->status != 204 && r->status != 200) {
    std::string grund(r->koerper.begin(), r->koerper.end());
    co_return fehler(Fehler(fmt::format("Verzeichnis antwortet {}{}{}", r->status, grund.empty() ? "" : ": ", grund))
                         .mit_kontext(std::string(kontext)));
  }
  co_return Ergebnis<void>{};
}

// Fetches a record and returns its address, an empty optional or an error. The age limit passed to
// pruefe_eintrag is widened by the tolerance, so that a record the relay still counts as alive is
// not refused over a small clock difference. id is a reference and must outlive the coroutine.
asio::awaitable<Ergebnis<std::optional<Knotenadresse>>> loese_auf(asio::any_io_executor ex, std::string relay_url,
                                                                  const KnotenId& id) {
  const std::string kontext =
      fmt::format("Verzeichnis kennt {} nicht", als_hex(std::span<const uint8_t>(id.data(), 8)));
  auto url = zerlege_relay_url(relay_url);
  if (!url) co_return fehler(std::move(url.error()).mit_kontext(kontext));
  auto r = co_await frage_mit_frist(ex, *url, "GET", url->pfad + "directory/" + als_hex(id), {});
  if (!r) co_return fehler(std::move(r.error()).mit_kontext(kontext));
  // An unknown id is a successful lookup with an empty result, which lets callers tell it from a
  // relay that failed.
  if (r->status == 404) co_return std::optional<Knotenadresse>{};
  if (r->status != 200)
    co_return fehler(Fehler(fmt::format("Verzeichnis antwortet {}", r->status)).mit_kontext(kontext));
  // The relay is not trusted with the record: signature and age are checked here again.
  auto e = pruefe_eintrag(id, r->koerper, unix_ms(), verzeichnis_lebensdauer_ms + verzeichnis_toleranz_ms);
  if (!e) co_return fehler(std::move(e.error()).mit_kontext(kontext));
  co_return std::optional<Knotenadresse>(std::move(e->adresse));
}

}  // namespace kivra_p2p
