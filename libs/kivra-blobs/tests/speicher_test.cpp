/*
 * Exercises the blob store on a real directory: storing and importing, reading and exporting, tags
 * and cleaning, partial blobs, and what a new opening finds after a restart or a crash. Each test
 * has its own folder and opens the store through the fixture; closing a scope and calling oeffne
 * again stands for a restart. Contents come from muster, so a test can rebuild the expected bytes
 * and their hash at any point instead of keeping them. A stored result carries a tag that protects
 * its content from cleaning while it lives, which is why some tests keep results in variables and
 * others drop them at once.
 */
#include "kivra_blobs/speicher.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kivra_blobs/baum.hpp"

using namespace kivra_blobs;
namespace fs = std::filesystem;

namespace {

// 7 and 251 share no factor, so the bytes repeat after 251 steps and groups do not start alike.
// Seeds that are equal modulo 251 give the same bytes: 251 is the same as 0.
std::vector<uint8_t> muster(size_t n, uint8_t saat = 0) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i * 7 + saat) % 251);
  return d;
}

// The stream is a temporary and closes at the end of the statement, so the bytes are in the file
// before the next call looks at it.
void schreibe(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}
// A file that cannot be opened reads as an empty vector, not as an error.
std::vector<uint8_t> lies_datei(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct SpeicherTest : ::testing::Test {
  // Process id and test name keep test processes running side by side out of each other's folders.
  fs::path ordner = fs::temp_directory_path() / ("kivra-speicher-" + std::to_string(getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Built from ordner, so it has to be declared after it.
  fs::path wurzel = ordner / "speicher";
  void SetUp() override {
    fs::remove_all(ordner);
    fs::create_directories(ordner);
  }
  void TearDown() override { fs::remove_all(ordner); }
  std::shared_ptr<Ablage> oeffne() { return Ablage::oeffne(wurzel, wurzel / "blobs.db").value(); }
};

}  // namespace

TEST_F(SpeicherTest, import_lesen_export_und_bestand) {
  auto ablage = oeffne();
  // large files are read, hashed and written in overlapping blocks: exactly two blocks, and a
  // short last block after the ring of blocks has wrapped
  for (size_t n :
       {size_t{0}, size_t{5}, gruppe_bytes, gruppe_bytes * 3 + 17, size_t{2} << 20, (size_t{9} << 20) + 17}) {
    auto d = muster(n);
    schreibe(ordner / "quelle", d);
    // Source and target keep their names through the loop, so from the second round on the export
    // meets the file of the round before and has to replace it.
    auto g = ablage->importiere(ordner / "quelle");
    ASSERT_TRUE(g) << g.error().voll();
    EXPECT_EQ(g->hash, blake3(d));
    EXPECT_EQ(ablage->bestand(g->hash).value(), Bestand::Vollstaendig);
    EXPECT_EQ(ablage->lies(g->hash).value(), d);
    ASSERT_TRUE(ablage->exportiere(g->hash, ordner / "ziel"));
    EXPECT_EQ(lies_datei(ordner / "ziel"), d);
    // the outboard gives the same root as the data
    auto werte = ablage->gruppenwerte(g->hash, n).value();
    if (werte.size() >= 2) {
      EXPECT_EQ(wurzel_aus_gruppen(werte), g->hash);
    }
  }
  EXPECT_EQ(ablage->bestand(blake3(muster(3, 9))).value(), Bestand::Fehlt);
  EXPECT_FALSE(ablage->lies(blake3(muster(3, 9))));
  EXPECT_FALSE(ablage->importiere(ordner / "gibt-es-nicht"));
  // The blob is stored, but its 49169 bytes exceed the limit of 100.
  EXPECT_FALSE(ablage->lies(blake3(muster(gruppe_bytes * 3 + 17)), 100)) << "Grenze beim Lesen";
}

TEST_F(SpeicherTest, ueberlebt_neustart_und_speichert_hashfolgen) {
  Hash roh, folge;
  {
    auto ablage = oeffne();
    // Taking just the hash drops the tag with the temporary result; the content stays, as no
    // cleaning runs here.
    roh = ablage->speichere(muster(40000), Format::Raw).value().hash;
    auto hs = baue_hashfolge(std::vector<Hash>{roh, roh});
    folge = ablage->speichere(hs, Format::HashSeq).value().hash;
    // 33 bytes are no whole number of 32-byte hashes, so storing them as a sequence is refused.
    EXPECT_FALSE(ablage->speichere(std::vector<uint8_t>(33), Format::HashSeq));
    ablage->beende();
    // A second call must do no harm.
    ablage->beende();
    EXPECT_FALSE(ablage->bestand(roh)) << "nach dem Beenden";
  }
  auto ablage = oeffne();
  EXPECT_EQ(ablage->lies(roh).value(), muster(40000));
  // The format comes back from what the store recorded, since the hash covers the bytes alone.
  EXPECT_EQ(ablage->vollstaendig(folge).value()->format, Format::HashSeq);
}

TEST_F(SpeicherTest, sammlung_lesen) {
  auto ablage = oeffne();
  std::vector<std::string> namen = {"a.txt", "b/c.txt"};
  auto nb = ablage->speichere(baue_namensblob(namen), Format::Raw).value();
  auto a = ablage->speichere(muster(3), Format::Raw).value();
  // The names blob comes first, then one hash per name; two names may share the same content.
  auto w = ablage->speichere(baue_hashfolge(std::vector<Hash>{nb.hash, a.hash, a.hash}), Format::HashSeq).value();
  auto e = ablage->lies_sammlung(w.hash).value();
  EXPECT_EQ(e, (Eintraege{{"a.txt", a.hash}, {"b/c.txt", a.hash}}));
  // Zero bytes are a valid sequence of zero hashes, so storing succeeds and only reading it as a
  // collection fails.
  auto leer = ablage->speichere({}, Format::HashSeq).value();
  EXPECT_EQ(ablage->lies_sammlung(leer.hash).error().text(), "empty hash seq");
}

TEST_F(SpeicherTest, marken_halten_inhalt_und_kinder) {
  auto ablage = oeffne();
  Hash frei = ablage->speichere(muster(10, 1), Format::Raw).value().hash;  // tag dropped at once
  auto kind = ablage->speichere(muster(10, 2), Format::Raw).value();
  auto folge = ablage->speichere(baue_hashfolge(std::vector<Hash>{kind.hash}), Format::HashSeq).value();
  Hash kind_hash = kind.hash;
  kind.marke = Marke();  // only the sequence holds the child now
  EXPECT_TRUE(ablage->gehalten(kind_hash));
  EXPECT_FALSE(ablage->gehalten(frei));
  // Just `frei` goes: the sequence has its tag, and that tag reaches the child too.
  EXPECT_EQ(ablage->raeume_auf().value(), 1u);
  EXPECT_EQ(ablage->bestand(frei).value(), Bestand::Fehlt);
  EXPECT_EQ(ablage->bestand(kind_hash).value(), Bestand::Vollstaendig);
  // Taken before the first tag is released, so the sequence is never without one.
  Marke zweite = ablage->markiere(folge.hash);
  folge.marke = Marke();
  EXPECT_EQ(ablage->raeume_auf().value(), 0u) << "die zweite Marke hält noch";
  zweite = Marke();
  // With the last tag gone, the sequence and its child both go.
  EXPECT_EQ(ablage->raeume_auf().value(), 2u);
}

// A cleaning beside imports of content already stored: a tag taken while it runs keeps the
// content, also when the cleaning had found it untagged a moment before. And a partial that a
// tag holds stays, while one nobody holds goes.
TEST_F(SpeicherTest, aufraeumen_neben_laufender_arbeit) {
  auto ablage = oeffne();
  std::vector<std::vector<uint8_t>> inhalte;
  for (uint8_t i = 0; i < 8; ++i) inhalte.push_back(muster(200, i));
  // The tags end with each statement, so the cleaning thread starts with eight contents it may
  // delete.
  for (auto& d : inhalte) (void)ablage->speichere(d, Format::Raw).value();
  // a large tagged sequence makes every look at the tags take a while
  std::vector<Hash> glieder;
  // The cast wraps the seed, so the 20000 entries repeat 251 different hashes, none of them
  // stored; a sequence may name content that is not here.
  for (uint32_t i = 0; i < 20000; ++i) glieder.push_back(blake3(muster(8, static_cast<uint8_t>(i))));
  auto folge = ablage->speichere(baue_hashfolge(glieder), Format::HashSeq).value();
  std::atomic<bool> fertig{false};
  std::atomic<int> verloren{0};
  std::thread raeumer([&] {
    while (!fertig) ASSERT_TRUE(ablage->raeume_auf());
  });
  for (int runde = 0; runde < 500; ++runde) {
    // The result keeps its tag until the end of the round, so the check after it looks at content
    // that must not be deleted. The 500 rounds go through the eight contents in turn.
    auto g = ablage->speichere(inhalte[runde % inhalte.size()], Format::Raw);
    ASSERT_TRUE(g) << g.error().voll();
    if (ablage->bestand(g->hash).value() != Bestand::Vollstaendig) ++verloren;
  }
  // Set before the join, or the thread would go on cleaning and the join would wait forever.
  fertig = true;
  raeumer.join();
  EXPECT_EQ(verloren.load(), 0) << "markierter Inhalt ging beim Aufräumen verloren";

  auto d = muster(gruppe_bytes * 4);
  Baumhasher h;
  h.dazu(d);
  auto baum = h.fertig();
  Hash frei = blake3(muster(gruppe_bytes * 3, 9));
  {
    // One group of four is written and recorded; the second partial stays empty. Both writers are
    // closed at the end of the block, so from then on only a tag can protect a partial.
    auto teil = ablage->oeffne_teil(baum.wurzel, d.size(), Format::Raw).value();
    ASSERT_TRUE(teil->schreibe_gruppe(0, std::span(d).first(gruppe_bytes), baum.gruppen[0]));
    ASSERT_TRUE(teil->sichere(1));
    (void)ablage->oeffne_teil(frei, gruppe_bytes * 3, Format::Raw).value();
  }
  // A tag can be put on a hash whose content is still incomplete.
  Marke marke = ablage->markiere(baum.wurzel);
  ASSERT_TRUE(ablage->raeume_auf());
  EXPECT_EQ(ablage->bestand(baum.wurzel).value(), Bestand::Teilweise);
  EXPECT_EQ(ablage->teilstand(baum.wurzel).value()->gesicherte_gruppen, 1u);
  EXPECT_EQ(ablage->bestand(frei).value(), Bestand::Fehlt);
}

TEST_F(SpeicherTest, teil_wird_fortgesetzt_und_vollendet) {
  // Five groups, the last with 100 bytes.
  auto d = muster(gruppe_bytes * 4 + 100);
  Baumhasher h;
  h.dazu(d);
  auto baum = h.fertig();
  {
    auto ablage = oeffne();
    auto teil = ablage->oeffne_teil(baum.wurzel, d.size(), Format::Raw).value();
    EXPECT_FALSE(ablage->oeffne_teil(baum.wurzel, d.size(), Format::Raw)) << "nur ein Schreiber je Hash";
    for (uint64_t g = 0; g < 2; ++g)
      ASSERT_TRUE(teil->schreibe_gruppe(g, std::span(d).subspan(g * gruppe_bytes, gruppe_bytes), baum.gruppen[g]));
    // Records that the first two groups are safely written; the next opening resumes from this
    // count.
    ASSERT_TRUE(teil->sichere(2));
    EXPECT_EQ(ablage->bestand(baum.wurzel).value(), Bestand::Teilweise);
  }
  auto ablage = oeffne();
  EXPECT_EQ(ablage->bestand(baum.wurzel).value(), Bestand::Teilweise);
  auto teil = ablage->oeffne_teil(baum.wurzel, d.size(), Format::Raw).value();
  ASSERT_EQ(teil->gesicherte_gruppen(), 2u);
  for (uint64_t g = 2; g < 5; ++g) {
    // For g = 4 this is min(16384, 65636 - 65536) = 100 bytes.
    auto stueck = std::span(d).subspan(g * gruppe_bytes, std::min<size_t>(gruppe_bytes, d.size() - g * gruppe_bytes));
    ASSERT_TRUE(teil->schreibe_gruppe(g, stueck, baum.gruppen[g]));
  }
  ASSERT_TRUE(teil->vollende());
  EXPECT_EQ(ablage->lies(baum.wurzel).value(), d);
  EXPECT_EQ(ablage->gruppenwerte(baum.wurzel, d.size()).value(), baum.gruppen);
  // another size for the same hash starts over
  teil.reset();
  EXPECT_FALSE(ablage->oeffne_teil(baum.wurzel, d.size(), Format::Raw)) << "schon vollständig";
}

TEST_F(SpeicherTest, absturzreste_werden_verworfen) {
  Hash h;
  {
    auto ablage = oeffne();
    h = ablage->speichere(muster(5000), Format::Raw).value().hash;
    // a partial whose data file vanished, a complete one whose data was cut, stray files
    auto teil = ablage->oeffne_teil(blake3(muster(7)), 7, Format::Raw).value();
  }
  // The damage is done while the store is closed; the next opening has to notice it.
  fs::resize_file(wurzel / "daten" / als_hex(h), 10);
  fs::remove(wurzel / "teile" / als_hex(blake3(muster(7))));
  schreibe(wurzel / "neu" / "123-0.neu", muster(3));
  // Name and content fit together here, yet without an entry in the database the file is still a
  // leftover and has to go.
  schreibe(wurzel / "daten" / als_hex(blake3(muster(99))), muster(99));
  auto ablage = oeffne();
  EXPECT_EQ(ablage->bestand(h).value(), Bestand::Fehlt);
  EXPECT_EQ(ablage->bestand(blake3(muster(7))).value(), Bestand::Fehlt);
  EXPECT_FALSE(fs::exists(wurzel / "neu" / "123-0.neu"));
  EXPECT_FALSE(fs::exists(wurzel / "daten" / als_hex(blake3(muster(99)))));
  EXPECT_FALSE(fs::exists(wurzel / "daten" / als_hex(h)));
}

// Collected durability: a crash after `sichere_gesammelte` keeps what it recorded; everything
// stored after it (stored, imported, with an outboard, fetched) is gone as a whole after the
// crash: no entry, no file left at a final name, and it can be stored again.
TEST_F(SpeicherTest, absturz_vor_der_gesammelten_sicherung) {
  const auto gesichert = muster(3000, 1);
  // One content for each way in: stored, imported, stored with four groups, and written group by
  // group.
  const std::vector<std::vector<uint8_t>> verloren = {muster(2500, 2), muster(2500, 3), muster(gruppe_bytes * 3 + 5, 4),
                                                      muster(gruppe_bytes + 1, 5)};
  fs::create_directories(wurzel);
  schreibe(ordner / "quelle", verloren[1]);
  // The parent has no store open at this point, so the child inherits no handles or threads of
  // one.
  pid_t kind = ::fork();
  ASSERT_GE(kind, 0);
  if (kind == 0) {
    // the child stores, then dies like a killed process: no shutdown, no cleanup
    auto ablage = Ablage::oeffne(wurzel, wurzel / "blobs.db");
    // The child leaves through _exit with a number for the failed step. An ASSERT would merely
    // return from the test body, and the child would run on as a second test program.
    if (!ablage) ::_exit(1);
    (*ablage)->sammle_sicherungen(true);
    // The sync comes between the first content and the others, which draws the line between what
    // must survive and what must not.
    if (!(*ablage)->speichere(gesichert, Format::Raw) || !(*ablage)->sichere_gesammelte()) ::_exit(2);
    if (!(*ablage)->speichere(verloren[0], Format::Raw) || !(*ablage)->importiere(ordner / "quelle") ||
        !(*ablage)->speichere(verloren[2], Format::Raw))
      ::_exit(3);
    Baumhasher h;
    h.dazu(verloren[3]);
    auto baum = h.fertig();
    auto teil = (*ablage)->oeffne_teil(baum.wurzel, verloren[3].size(), Format::Raw);
    if (!teil) ::_exit(4);
    // gruppe_bytes + 1 makes two groups, the second with a single byte.
    for (uint64_t g = 0; g < 2; ++g) {
      auto stueck =
          std::span(verloren[3])
              .subspan(g * gruppe_bytes, std::min<size_t>(gruppe_bytes, verloren[3].size() - g * gruppe_bytes));
      if (!(*teil)->schreibe_gruppe(g, stueck, baum.gruppen[g])) ::_exit(5);
    }
    if (!(*teil)->vollende()) ::_exit(6);
    // usable in this process before the sync
    for (auto& d : verloren)
      if ((*ablage)->lies(blake3(d)).value_or(std::vector<uint8_t>{}) != d) ::_exit(7);
    ::kill(::getpid(), SIGKILL);
    ::_exit(8);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kind, &status, 0), kind);
  // Any exit code from 1 to 8 fails here, so a step that went wrong in the child cannot pass for
  // the crash.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "Kind endete mit " << status;

  auto ablage = oeffne();
  EXPECT_EQ(ablage->lies(blake3(gesichert)).value(), gesichert);
  for (auto& d : verloren) {
    EXPECT_EQ(ablage->bestand(blake3(d)).value(), Bestand::Fehlt) << d.size();
    EXPECT_FALSE(fs::exists(wurzel / "daten" / als_hex(blake3(d)))) << d.size();
  }
  std::vector<fs::path> reste;
  // The recorded content may keep its file; anything else in these folders counts as a leftover.
  for (auto* o : {"daten", "teile", "neu"})
    for (auto& e : fs::directory_iterator(wurzel / o))
      if (e.path().filename() != als_hex(blake3(gesichert))) reste.push_back(e.path());
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(reste.empty()) << reste.front();
  for (auto& d : verloren) {
    ASSERT_TRUE(ablage->speichere(d, Format::Raw));
    EXPECT_EQ(ablage->lies(blake3(d)).value(), d);
  }
}

// The same bytes stored raw and then as a hash sequence count as a hash sequence, with or without
// collected durability, also after reopening.
TEST_F(SpeicherTest, gleiche_bytes_roh_und_als_hashfolge) {
  const auto hs = baue_hashfolge(std::vector<Hash>{blake3(muster(1)), blake3(muster(2))});
  for (bool sammeln : {false, true}) {
    // Each round needs a fresh store, or the second would find the bytes already recorded as a
    // sequence.
    fs::remove_all(wurzel);
    Hash h;
    {
      auto ablage = oeffne();
      ablage->sammle_sicherungen(sammeln);
      h = ablage->speichere(hs, Format::Raw).value().hash;
      // Same bytes, same hash: the second call changes the recorded format and adds no second
      // blob.
      EXPECT_EQ(ablage->speichere(hs, Format::HashSeq).value().hash, h);
      EXPECT_EQ(ablage->vollstaendig(h).value()->format, Format::HashSeq) << sammeln;
      if (sammeln) {
        ASSERT_TRUE(ablage->sichere_gesammelte());
      }
    }
    auto ablage = oeffne();
    EXPECT_EQ(ablage->vollstaendig(h).value()->format, Format::HashSeq) << sammeln;
    EXPECT_EQ(ablage->lies(h).value(), hs);
  }
}
