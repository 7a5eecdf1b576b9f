/*
 * Runs the fetching side against providers within one process, over in-memory connections on a
 * single io_context. A test puts blobs into `quelle` and releases their hashes; `hole` then builds
 * a Holer that writes into `ziel` and asks the listed devices, whose first id byte selects the
 * real Ausgabe, the Falschgeber or no connection. `antwort` computes the right bytes for a request
 * independently of the provider, as the expected result and as raw material for wrong answers. Two
 * tests skip the Holer and speak to the provider directly over a pipe. Coroutines make progress
 * only inside `fuehre_aus`, which runs the context until its work is done.
 */
#include "kivra_blobs/uebertragung.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <map>

#include "kivra_blobs/anfrage.hpp"
#include "kivra_blobs/baum.hpp"

using namespace kivra_blobs;
namespace fs = std::filesystem;
using kivra_laufzeit::fehler;

namespace {

// The i / 997 term shifts the pattern by one every 997 bytes, so longer stretches do not simply
// repeat with period 251.
std::vector<uint8_t> muster(size_t n, uint8_t saat = 0) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i * 13 + saat * 7 + i / 997) % 251);
  return d;
}

template <class T>
T fuehre_aus(asio::io_context& ctx, asio::awaitable<T> aufgabe) {
  // The future also carries an exception out of the coroutine, which get() throws again here.
  auto f = asio::co_spawn(ctx, std::move(aufgabe), asio::use_future);
  // A context that has run out of work stays stopped, and run() would return at once on the second
  // call in a test.
  ctx.restart();
  ctx.run();
  return f.get();
}

// The correct answer to a Get, built from the bytes themselves.
std::vector<uint8_t> antwort(const std::vector<uint8_t>& d, const Gruppenwahl& wahl) {
  Baumhasher h;
  h.dazu(d);
  auto baum = h.fertig();
  // One pair of child values per parent; the plan refers to them by index.
  auto eltern = elternknoten(baum.gruppen);
  std::vector<uint8_t> aus;
  // The size leads the answer as eight bytes, lowest first: 500 = 0x01F4 starts F4 01.
  for (int i = 0; i < 8; ++i) aus.push_back(static_cast<uint8_t>(uint64_t{d.size()} >> (8 * i)));
  Sendeplan plan(d.size(), wahl);
  // The plan sets the order: a parent pair comes before the data below it, so a receiver can check
  // each piece on arrival.
  for (Schritt s = plan.naechster(); s.art != Schritt::Art::Ende; s = plan.naechster()) {
    if (s.art == Schritt::Art::Paar) {
      aus.insert(aus.end(), eltern[s.eltern_index].links.begin(), eltern[s.eltern_index].links.end());
      aus.insert(aus.end(), eltern[s.eltern_index].rechts.begin(), eltern[s.eltern_index].rechts.end());
    } else {
      // The offset counts whole groups, while s.laenge gives the bytes to send, as the last group
      // may be shorter.
      auto von = d.begin() + static_cast<ptrdiff_t>(s.gruppe * gruppe_bytes);
      aus.insert(aus.end(), von, von + static_cast<ptrdiff_t>(s.laenge));
    }
  }
  return aus;
}

// A provider that misbehaves on purpose: flips a byte, cuts the answer short, lies about the size.
struct Falschgeber {
  std::vector<uint8_t> daten;
  std::optional<size_t> kippe;      // byte offset in the answer to flip
  std::optional<size_t> schneide;   // abort after this many bytes
  std::optional<uint64_t> groesse;  // claimed size instead of the real one
  // Kept over several streams, so a test can see what a second fetch asked for.
  std::vector<Anfrage> anfragen;

  // Answers one stream after the other until the connection yields no more. It sends its own data
  // whatever hash was asked for, and looks just at the ranges for index 0.
  asio::awaitable<void> bediene(std::shared_ptr<Verbindung> v) {
    for (;;) {
      auto s = co_await v->nimm_strom();
      if (!s) co_return;
      std::vector<uint8_t> alles, puffer(4096);
      for (;;) {
        auto n = co_await (*s)->lies(puffer);
        if (!n || *n == 0) break;
        alles.insert(alles.end(), puffer.begin(), puffer.begin() + static_cast<ptrdiff_t>(*n));
      }
      // The first byte of a request is its kind, the rest its body.
      auto a = dekodiere_anfrage(alles.at(0), std::span(alles).subspan(1)).value();
      anfragen.push_back(a);
      auto aus = antwort(daten, als_gruppen(*a.bereiche.fuer(0)));
      // Overwrites the size alone; pairs and data still follow the real length.
      if (groesse)
        for (int i = 0; i < 8; ++i) aus[i] = static_cast<uint8_t>(*groesse >> (8 * i));
      if (kippe) aus.at(*kippe) ^= 0x01;
      if (schneide) {
        // Offsets count from the start of the answer, size field included. The stream is then
        // aborted instead of ended, so the receiver sees a break and not a regular end.
        aus.resize(*schneide);
        (void)co_await (*s)->schreibe(aus);
        (*s)->breche_ab(99);
        continue;
      }
      (void)co_await (*s)->schreibe(aus);
      (void)co_await (*s)->beende();
    }
  }
};

struct UebertragungTest : ::testing::Test {
  fs::path ordner = fs::temp_directory_path() / ("kivra-uebertragung-" + std::to_string(getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  asio::io_context ctx;
  std::shared_ptr<Ablage> quelle, ziel;
  std::set<Hash> freigegeben;
  std::shared_ptr<Ausgabe> ausgabe;
  std::shared_ptr<Falschgeber> falsch;
  // Counts attempts, so the unreachable device adds to it as well.
  int verbindungen = 0;

  void SetUp() override {
    fs::remove_all(ordner);
    quelle = Ablage::oeffne(ordner / "a", ordner / "a" / "blobs.db").value();
    ziel = Ablage::oeffne(ordner / "b", ordner / "b" / "blobs.db").value();
    // The set is consulted at request time, so hashes released after SetUp count too.
    ausgabe = std::make_shared<Ausgabe>(quelle, [this](const Hash& h) { return freigegeben.contains(h); });
  }
  void TearDown() override {
    quelle.reset();
    ziel.reset();
    fs::remove_all(ordner);
  }

  // With frei = false the provider has the blob but must not hand it out.
  Hash lege_an(const std::vector<uint8_t>& d, bool frei = true) {
    Hash h = quelle->speichere(d, Format::Raw).value().hash;
    if (frei) freigegeben.insert(h);
    return h;
  }

  // Device 1 is the real provider, device 2 the misbehaving one, device 0 is unreachable.
  Holer holer() {
    return Holer(ziel, [this](const GeraeteId& id) -> asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> {
      ++verbindungen;
      if (id[0] == 0) co_return fehler("keine Route");
      // Two ends of one connection: the provider side runs as a detached coroutine, the other end
      // goes to the Holer. The coroutine for device 2 holds its own pointer to the Falschgeber, so
      // it stays valid if a test replaces `falsch`.
      auto [hier, dort] = speicherverbindung(ctx.get_executor());
      if (id[0] == 1) asio::co_spawn(ctx, ausgabe->bediene(dort), asio::detached);
      else
        asio::co_spawn(
            ctx, [f = falsch, dort = dort]() -> asio::awaitable<void> { co_await f->bediene(dort); }, asio::detached);
      co_return hier;
    });
  }
  static GeraeteId geraet(uint8_t n) {
    GeraeteId g{};
    g[0] = n;
    return g;
  }
  // Builds a new Holer for each call, so a later fetch can resume only from what `ziel` has
  // stored.
  Ergebnis<void> hole(const Hash& h, std::vector<GeraeteId> geraete, uint64_t grenze = 1 << 30,
                      Format format = Format::Raw) {
    auto hl = holer();
    return fuehre_aus(ctx, hl.hole(h, format, std::move(geraete), grenze));
  }
};

}  // namespace

TEST_F(UebertragungTest, viele_kleine_und_ein_grosser_blob) {
  std::vector<std::pair<Hash, std::vector<uint8_t>>> blobs;
  // Sizes on both sides of a 1024-byte chunk and of a group, where the shape of the tree changes.
  for (size_t n : {size_t{1}, size_t{1023}, size_t{1024}, gruppe_bytes, gruppe_bytes + 1, size_t{3 * 16384 + 5}})
    blobs.emplace_back(lege_an(muster(n, 1)), muster(n, 1));
  for (uint8_t i = 0; i < 40; ++i) blobs.emplace_back(lege_an(muster(100 + i, i)), muster(100 + i, i));
  auto gross = muster(6 * 1024 * 1024 + 777, 3);
  blobs.emplace_back(lege_an(gross), gross);
  for (auto& [h, d] : blobs) {
    ASSERT_TRUE(hole(h, {geraet(1)})) << d.size();
    EXPECT_EQ(ziel->lies(h, 1 << 30).value(), d);
  }
  // already complete: no connection at all
  int vorher = verbindungen;
  ASSERT_TRUE(hole(blobs[0].first, {geraet(1)}));
  EXPECT_EQ(verbindungen, vorher);
  EXPECT_TRUE(hole(blake3({}), {})) << "der leere Blob braucht kein Gerät";
}

TEST_F(UebertragungTest, geraete_der_reihe_nach_und_klarer_fehler) {
  Hash h = lege_an(muster(5000));
  // The first device fails with "keine Route", and the fetch has to move on to the second.
  ASSERT_TRUE(hole(h, {geraet(0), geraet(1)}));
  EXPECT_EQ(ziel->bestand(h).value(), Bestand::Vollstaendig);

  Hash fehlt = blake3(muster(77));
  auto r = hole(fehlt, {geraet(0), geraet(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().voll().starts_with("Kein Gerät konnte den Blob")) << r.error().voll();
  // The code with which the provider aborted the stream must still be in the message the caller
  // gets.
  EXPECT_NE(r.error().voll().find("Code 4"), std::string::npos) << r.error().voll();
  EXPECT_FALSE(hole(fehlt, {}));

  Hash gesperrt = lege_an(muster(300, 5), false);
  EXPECT_FALSE(hole(gesperrt, {geraet(1)})) << "nicht freigegeben";
  EXPECT_EQ(ziel->bestand(gesperrt).value(), Bestand::Fehlt);
}

TEST_F(UebertragungTest, gekipptes_byte_wird_nicht_gespeichert) {
  for (size_t groesse : {size_t{500}, gruppe_bytes * 5 + 3}) {
    auto d = muster(groesse, 9);
    Hash h = blake3(d);
    // 500 bytes form one group without a parent pair, so the answer is 508 bytes long and offset 8
    // is already data. The larger blob has six groups and five pairs: 8 + 5 * 64 + 81923 = 82251
    // bytes, with three pairs before group 0, which therefore starts at 200 and contains offset
    // 274. The last byte is tried last because groups kept from an earlier round would shorten the
    // next answer, and an offset counted in a full one could lie beyond its end.
    size_t laenge = antwort(d, Gruppenwahl::alle()).size();
    // in the first parent pair, in the first data group, in the very last byte
    for (size_t stelle : {size_t{8}, size_t{8 + 64 * 4 + 10}, laenge - 1}) {
      if (stelle >= laenge) continue;
      falsch = std::make_shared<Falschgeber>();
      falsch->daten = d;
      falsch->kippe = stelle;
      auto r = hole(h, {geraet(2)});
      EXPECT_FALSE(r) << groesse << " @ " << stelle;
      // Not necessarily Fehlt: groups verified before the wrong byte may stay as a partial.
      EXPECT_NE(ziel->bestand(h).value(), Bestand::Vollstaendig);
      EXPECT_FALSE(ziel->lies(h));
    }
  }
}

TEST_F(UebertragungTest, falsches_stueck_mitten_im_grossen_blob_behaelt_den_geprueften_anfang) {
  // runs after the broken one are already read (and queued for checking) when it fails
  auto d = muster((size_t{12} << 20) + 5, 8);
  Hash h = blake3(d);
  size_t laenge = antwort(d, Gruppenwahl::alle()).size();
  falsch = std::make_shared<Falschgeber>();
  falsch->daten = d;
  // The answer has 8 + 768 * 64 + 12582917 = 12632077 bytes, so the flip is at 6316038 and at most
  // 385 groups can lie wholly before it.
  falsch->kippe = laenge / 2;
  EXPECT_FALSE(hole(h, {geraet(2)}));
  auto stand = ziel->teilstand(h).value();
  ASSERT_TRUE(stand);
  EXPECT_GT(stand->gesicherte_gruppen, 0u);
  // every group before the broken byte takes at least its own size on the wire
  EXPECT_LE(stand->gesicherte_gruppen, laenge / 2 / gruppe_bytes);

  // The same Falschgeber goes on, now honest, so its list holds both requests.
  falsch->kippe.reset();
  ASSERT_TRUE(hole(h, {geraet(2)}));
  EXPECT_EQ(ziel->lies(h, 1 << 30).value(), d);
  ASSERT_EQ(falsch->anfragen.size(), 2u);
  // The request counts in chunks, sixteen to a group.
  EXPECT_EQ(*falsch->anfragen[1].bereiche.fuer(0), ab_chunk(stand->gesicherte_gruppen * gruppe_chunks));
}

TEST_F(UebertragungTest, gelogene_groesse_und_groessengrenze) {
  auto d = muster(gruppe_bytes * 3 + 100, 4);
  Hash h = blake3(d);
  // One byte less or more keeps four groups and the same tree, so the lie shows only at the last
  // chunk, whose length enters its hash. The other two claim a single group and an empty blob.
  for (uint64_t luege : {uint64_t{d.size() - 1}, uint64_t{d.size() + 1}, uint64_t{gruppe_bytes}, uint64_t{0}}) {
    falsch = std::make_shared<Falschgeber>();
    falsch->daten = d;
    falsch->groesse = luege;
    EXPECT_FALSE(hole(h, {geraet(2)})) << luege;
    EXPECT_NE(ziel->bestand(h).value(), Bestand::Vollstaendig);
  }
  // a size claim above the caller's limit is refused before anything is written
  falsch = std::make_shared<Falschgeber>();
  falsch->daten = d;
  // 2^50 is far above the default limit of 2^30.
  falsch->groesse = uint64_t{1} << 50;
  auto r = hole(h, {geraet(2)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().voll().find("grösser als erlaubt"), std::string::npos) << r.error().voll();
  lege_an(d);
  // The limit is inclusive: one byte below the size fails, the exact size passes.
  EXPECT_FALSE(hole(h, {geraet(1)}, d.size() - 1));
  EXPECT_TRUE(hole(h, {geraet(1)}, d.size()));
}

TEST_F(UebertragungTest, abgebrochenes_holen_wird_fortgesetzt) {
  auto d = muster(gruppe_bytes * 40 + 1234, 6);
  Hash h = blake3(d);
  falsch = std::make_shared<Falschgeber>();
  falsch->daten = d;
  // Half of 659162 bytes is 329581, enough for twenty whole groups of the 41. The bounds below are
  // wider, since fewer groups may be recorded than arrived.
  falsch->schneide = antwort(d, Gruppenwahl::alle()).size() / 2;
  EXPECT_FALSE(hole(h, {geraet(2)}));
  auto stand = ziel->teilstand(h).value();
  ASSERT_TRUE(stand);
  EXPECT_GT(stand->gesicherte_gruppen, 10u);
  EXPECT_LT(stand->gesicherte_gruppen, 40u);

  falsch->schneide.reset();
  ASSERT_TRUE(hole(h, {geraet(2)}));
  EXPECT_EQ(ziel->lies(h).value(), d);
  // the second request asked only from the verified prefix on
  ASSERT_EQ(falsch->anfragen.size(), 2u);
  EXPECT_EQ(*falsch->anfragen[1].bereiche.fuer(0), ab_chunk(stand->gesicherte_gruppen * gruppe_chunks));
}

TEST_F(UebertragungTest, hashfolge_mit_kindern) {
  Hash a = lege_an(muster(20000, 1)), b = lege_an(muster(7, 2));
  // The empty blob is neither stored at the provider nor released there; it has to be complete
  // without asking anyone.
  auto hs = baue_hashfolge(std::vector<Hash>{a, b, blake3({})});
  Hash w = quelle->speichere(hs, Format::HashSeq).value().hash;
  freigegeben.insert(w);
  // With this format one call fetches the sequence and then its children.
  ASSERT_TRUE(hole(w, {geraet(1)}, 1 << 30, Format::HashSeq));
  EXPECT_EQ(ziel->lies(a).value(), muster(20000, 1));
  EXPECT_EQ(ziel->lies(b).value(), muster(7, 2));
}

TEST_F(UebertragungTest, anbieter_lehnt_ab) {
  Hash h = lege_an(muster(100));
  struct Fall {
    std::vector<uint8_t> anfrage;
    uint64_t code;
  };
  std::vector<Fall> faelle;
  // Kinds 0 and 9 are left out of this list.
  for (uint8_t art : {1, 2, 3, 4, 5, 6, 7, 8, 10, 255}) faelle.push_back({{art, 0, 0}, code_art_abgelehnt});
  faelle.push_back({{0, 1, 2, 3}, code_ungueltig});                     // hash cut short
  auto get = kodiere_anfrage({Anfrageart::Get, {h}, {{{0, {5, 3}}}}});  // boundaries not ascending
  faelle.push_back({get, code_ungueltig});
  // One byte for the kind, so the body is one byte over the limit.
  std::vector<uint8_t> riesig(hoechste_anfrage_bytes + 2, 0);  // body above 1 MiB
  faelle.push_back({riesig, code_zu_gross});
  faelle.push_back({kodiere_anfrage({Anfrageart::Get, {blake3(muster(3))}, {{{0, {0}}}}}), code_nicht_da});
  std::vector<Hash> viele(5000, h);
  // 5000 hashes take 160000 bytes, well within the size limit, so it is their number that gets
  // refused. The blob itself is stored and released.
  faelle.push_back({kodiere_anfrage({Anfrageart::GetMany, viele, {{{0, {0}}}}}), code_zu_gross});
  for (auto& f : faelle) {
    auto [hier, dort] = speicherrohr(ctx.get_executor(), 2 << 20);
    // The closure lives until the end of this statement, and `fuehre_aus` finishes within it. The
    // coroutine reads its captures from the closure, so a lambda that ended earlier would leave it
    // with dangling ones.
    auto antwort = fuehre_aus(ctx, [&, hier = hier, dort = dort]() -> asio::awaitable<std::string> {
      asio::co_spawn(
          ctx, [&, dort]() -> asio::awaitable<void> { (void)co_await ausgabe->beantworte(*dort); }, asio::detached);
      (void)co_await hier->schreibe(f.anfrage);
      (void)co_await hier->beende();
      // Eight bytes are the size field that opens an answer; a refusal has to arrive before them.
      uint8_t b[8];
      auto r = co_await lies_genau(*hier, b);
      co_return r ? std::string("Antwort") : r.error().voll();
    }());
    EXPECT_EQ(antwort, fmt::format("Strom abgebrochen (Code {})", f.code)) << int(f.anfrage[0]);
  }
}

TEST_F(UebertragungTest, getmany_mit_bereichen) {
  auto d1 = muster(gruppe_bytes * 2 + 10, 1), d2 = muster(50, 2);
  // In the request below, the numbers of a range are boundaries in chunks that switch sending on
  // and off: {16, 32} sends chunks 16 to 31, and {0} sends from the start with no end. The same
  // hash may be listed twice with different ranges.
  Hash h1 = lege_an(d1), h2 = lege_an(d2);
  // index 0: only group 1 (chunks 16..31), index 2: all of it; index 1 is not sent
  Anfrage a{Anfrageart::GetMany, {h1, h1, h2}, {{{0, {16, 32}}, {2, {0}}}}};
  auto [hier, dort] = speicherrohr(ctx.get_executor(), 4 << 20);
  auto bytes = fuehre_aus(ctx, [&, hier = hier, dort = dort]() -> asio::awaitable<std::vector<uint8_t>> {
    asio::co_spawn(
        ctx, [&, dort]() -> asio::awaitable<void> { (void)co_await ausgabe->beantworte(*dort); }, asio::detached);
    (void)co_await hier->schreibe(kodiere_anfrage(a));
    (void)co_await hier->beende();
    std::vector<uint8_t> alles, p(4096);
    for (;;) {
      auto n = co_await hier->lies(p);
      if (!n || *n == 0) break;
      alles.insert(alles.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(*n));
    }
    co_return alles;
  }());
  auto erwartet = antwort(d1, Gruppenwahl{{{1, 2}}});
  auto zweite = antwort(d2, Gruppenwahl::alle());
  // The answers follow each other in request order with nothing between them, each with its own
  // size field.
  erwartet.insert(erwartet.end(), zweite.begin(), zweite.end());
  EXPECT_EQ(bytes, erwartet);
  // group 1 of three: root pair, left pair, group 1
  EXPECT_EQ(antwort(d1, Gruppenwahl{{{1, 2}}}).size(), 8 + 64 + 64 + gruppe_bytes);
}

// Many blobs in GetMany requests: what fits comes on one connection; one too large, one the
// provider does not have, one here already and the empty one are left to `hole`, and those after
// them still come.
TEST_F(UebertragungTest, viele_auf_einmal) {
  std::vector<std::vector<uint8_t>> inhalte;
  for (size_t n : {size_t{1}, size_t{2500}, gruppe_bytes, gruppe_bytes + 1, size_t{3 * 16384 + 5}, size_t{1} << 20})
    inhalte.push_back(muster(n, 4));
  for (uint8_t i = 0; i < 70; ++i) inhalte.push_back(muster(2000 + i, i));
  std::vector<Hash> hashes;
  for (auto& d : inhalte) hashes.push_back(lege_an(d));
  // One byte over 4 MiB: left out of the batch although the caller allows 1 GiB.
  auto gross = muster((4u << 20) + 1, 6);
  auto gesperrt = muster(300, 7);
  auto schon_da = muster(400, 8);
  ziel->speichere(schon_da, Format::Raw).value();
  std::vector<Hash> anfrage = hashes;
  // Inserted at rising positions, so a later insert does not move an earlier one and 3, 40, 50 and
  // 60 stay right.
  anfrage.insert(anfrage.begin() + 3, lege_an(gross));
  anfrage.insert(anfrage.begin() + 40, lege_an(gesperrt, false));
  // The provider could send this one, but `ziel` has it already, so it is not reported as fetched.
  anfrage.insert(anfrage.begin() + 50, lege_an(schon_da));
  anfrage.insert(anfrage.begin() + 60, blake3({}));

  auto hl = holer();
  auto geholt = fuehre_aus(ctx, hl.hole_viele(anfrage, geraet(1), 1 << 30));
  // One flag per requested hash, in the same order.
  ASSERT_EQ(geholt.size(), anfrage.size());
  EXPECT_EQ(verbindungen, 1);
  for (size_t i = 0; i < anfrage.size(); ++i) {
    bool erwartet = i != 3 && i != 40 && i != 50 && i != 60;
    EXPECT_EQ(geholt[i], erwartet) << i;
  }
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(ziel->lies(hashes[i], 1 << 30).value(), inhalte[i]) << i;
  // Fehlt and not Teilweise: a blob that was left out leaves no partial behind.
  EXPECT_EQ(ziel->bestand(blake3(gross)).value(), Bestand::Fehlt);
  EXPECT_EQ(ziel->bestand(blake3(gesperrt)).value(), Bestand::Fehlt);
  // a blob under the fetcher's own limit is left out as well; `hole` then names the limit
  auto klein = fuehre_aus(ctx, hl.hole_viele({blake3(gross)}, geraet(1), 1000));
  EXPECT_FALSE(klein.at(0));
  // The caller can tell this error from other failures without reading its text.
  EXPECT_TRUE(ist_zu_gross(hole(blake3(gross), {geraet(1)}, 1000).error()));
}

// A provider whose answers do not match the hashes gets nothing stored.
TEST_F(UebertragungTest, viele_mit_falscher_antwort) {
  auto d = muster(3000, 1), e = muster(3000, 2);
  // Offset 20 is byte 12 of the first blob's data, after the eight bytes of size.
  for (std::optional<size_t> kippe : {std::optional<size_t>{20}, std::optional<size_t>{}}) {
    falsch = std::make_shared<Falschgeber>();
    falsch->daten = d;
    falsch->kippe = kippe;
    // with a flipped byte the first is wrong; without, the second gets the first one's bytes
    std::vector<Hash> hashes =
        kippe ? std::vector<Hash>{blake3(d), blake3(e)} : std::vector<Hash>{blake3(e), blake3(e)};
    auto hl = holer();
    auto geholt = fuehre_aus(ctx, hl.hole_viele(hashes, geraet(2), 1 << 30));
    EXPECT_FALSE(geholt.at(0));
    // The Falschgeber sends bytes for index 0 alone, so the second hash must not count as fetched
    // either.
    EXPECT_FALSE(geholt.at(1));
    EXPECT_EQ(ziel->bestand(blake3(d)).value(), Bestand::Fehlt);
    EXPECT_EQ(ziel->bestand(blake3(e)).value(), Bestand::Fehlt);
  }
}
