// Folder sync between separate meeting processes: the real relay on loopback, a host driver on
// its own Xvfb and guest drivers, each process with its own data folder and home. Checked on the
// files themselves (BLAKE3 through b3sum) and on the folder status events.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <kivra_testhilfe/relay.hpp>
#include <kivra_testhilfe/xvfb.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Uhr = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto lange = 60s;

using kivra_testhilfe::Prozess;
using kivra_testhilfe::Xvfb;

// A driver's folder status event from line `ab` on that satisfies `passt`.
std::optional<json> ordner(Prozess& p, std::chrono::milliseconds dauer, const std::function<bool(const json&)>& passt,
                           size_t ab = 0) {
  auto e = p.ereignis("Ordner", dauer, ab, passt);
  if (!e) return std::nullopt;
  return e->second;
}

void schreibe(const fs::path& p, const std::string& inhalt) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << inhalt;
}

std::string lies(const fs::path& p) {
  std::ifstream ein(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(ein), {});
}

// BLAKE3 of a file through the b3sum tool, or empty when it cannot be read.
std::string b3(const fs::path& p) {
  std::string befehl = "b3sum --no-names '" + p.string() + "' 2>/dev/null";
  FILE* f = ::popen(befehl.c_str(), "r");
  if (!f) return {};
  char zeile[128] = {};
  std::string r;
  if (std::fgets(zeile, sizeof zeile, f)) r = zeile;
  ::pclose(f);
  while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
  return r;
}

// Relative path → BLAKE3 of every regular file below a folder.
std::map<std::string, std::string> inhalt(const fs::path& ordner) {
  std::map<std::string, std::string> r;
  for (auto& e : fs::recursive_directory_iterator(ordner))
    if (e.is_regular_file()) r[fs::relative(e.path(), ordner).string()] = b3(e.path());
  return r;
}

std::vector<std::string> reste(const fs::path& ordner) {
  std::vector<std::string> r;
  if (!fs::exists(ordner)) return r;
  for (auto& e : fs::recursive_directory_iterator(ordner)) {
    auto n = e.path().filename().string();
    if (n.starts_with(".kivra-") || n.ends_with(".json.neu")) r.push_back(e.path().string());
  }
  return r;
}

// Whether the participant's state file records a shared version of the path: only a version both
// sides have seen counts as shared, and only over a shared version is a member's change fetched.
bool geteilt(const fs::path& daten, const std::string& pfad) {
  if (!fs::exists(daten)) return false;
  for (auto& e : fs::directory_iterator(daten)) {
    auto n = e.path().filename().string();
    if (!n.starts_with("ordner-") || !n.ends_with(".json")) continue;
    auto j = json::parse(lies(e.path()), nullptr, false);
    if (j.is_discarded() || !j.contains("pfade") || !j["pfade"].contains(pfad)) continue;
    if (!j["pfade"][pfad]["geteilt"].is_null()) return true;
  }
  return false;
}

bool warte_bis(const std::function<bool()>& bedingung, std::chrono::seconds grenze = lange) {
  auto ende = Uhr::now() + grenze;
  while (Uhr::now() < ende) {
    if (bedingung()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return bedingung();
}

// Today's UTC date as the conflict copies name it.
std::string heute() {
  auto t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

struct Ordnersync : ::testing::Test {
  static inline kivra_testhilfe::Relay* relay = nullptr;
  static inline Xvfb* xvfb = nullptr;
  static inline bool anzeige_fehlt = false;
  static inline std::string relay_url;
  static void SetUpTestSuite() {
    relay = new kivra_testhilfe::Relay();
    relay_url = relay->url(10s);
    xvfb = new Xvfb();
    anzeige_fehlt = !xvfb->starte("640x480x24");
  }
  static void TearDownTestSuite() {
    delete relay;
    delete xvfb;
  }

  fs::path basis = fs::temp_directory_path() / ("kivra-ordner-e2e-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    ASSERT_FALSE(relay_url.empty()) << "kivra-relay startet nicht";
    ASSERT_FALSE(anzeige_fehlt) << "Xvfb startet nicht";
    fs::remove_all(basis);
  }
  void TearDown() override { fs::remove_all(basis); }

  // Each participant has its own home and data folder, so its state file and store are its own.
  // One still running at the end gets SIGINT and 5 s to leave its meeting.
  kivra_testhilfe::Prozessvorgabe umgebung(const std::string& wer) {
    fs::create_directories(basis / wer / "home");
    return {.umgebung = {{"KIVRA_RELAY", relay_url},
                         {"KIVRA_BIND", "127.0.0.1"},
                         {"KIVRA_DHT_BOOTSTRAP", ""},
                         {"KIVRA_OHNE_TON", ""},
                         {"DISPLAY", xvfb->anzeige()},
                         {"HOME", (basis / wer / "home").string()},
                         {"XDG_DATA_HOME", (basis / wer / "daten").string()}},
            .abbausignal = SIGINT,
            .abbaufrist = 5s};
  }
  fs::path daten(const std::string& wer) { return basis / wer / "daten" / "Kivra" / "ordner"; }

  std::unique_ptr<Prozess> gastgeber(std::string& einladung) {
    ::unsetenv("LOCALAPPDATA");
    auto p = std::make_unique<Prozess>(std::vector<std::string>{KIVRA_ORDNER_PROGRAMM, "teilen", "Hanna"},
                                       umgebung("hanna"));
    auto e = p->ereignis("Einladung", lange);
    if (e) einladung = e->second["text"];
    return p;
  }
  std::unique_ptr<Prozess> gast(const std::string& name, const std::string& einladung) {
    auto p = std::make_unique<Prozess>(std::vector<std::string>{KIVRA_ORDNER_PROGRAMM, "schauen", name, einladung},
                                       umgebung(name));
    p->ereignis("Zuschauen", lange);
    return p;
  }
};

}  // namespace

TEST_F(Ordnersync, zwei_mitglieder_gleichen_ab_und_behalten_beide_fassungen) {
  fs::path h = basis / "h-ordner", g = basis / "g-ordner";
  std::string gross(3 << 20, '\0');
  for (size_t i = 0; i < gross.size(); ++i) gross[i] = static_cast<char>((i * 131 + i / 8191) % 251);
  schreibe(h / "a.txt", "abc");
  schreibe(h / "sub/tief/gross.bin", gross);
  schreibe(h / "Fall.txt", "gross geschrieben");
  schreibe(h / "notiz.tmp", "bleibt hier");
  schreibe(h / "~$brief.docx", "bleibt hier");
  schreibe(g / "fall.txt", "klein geschrieben");
  schreibe(g / "eigen.txt", "vom Gast");

  std::string einladung;
  auto host = gastgeber(einladung);
  ASSERT_FALSE(einladung.empty());
  host->tippe("ORDNER " + h.string());
  auto gerd = gast("gerd", einladung);
  gerd->tippe("ORDNER " + g.string());

  ASSERT_TRUE(warte_bis([&] { return fs::exists(g / "sub/tief/gross.bin") && fs::exists(h / "eigen.txt"); }));
  ASSERT_TRUE(warte_bis([&] { return inhalt(g).size() == 5 && inhalt(h).size() == 7; }));
  // byte-identical; names that differ only in case are two files here
  EXPECT_EQ(b3(g / "sub/tief/gross.bin"), b3(h / "sub/tief/gross.bin"));
  EXPECT_EQ(lies(g / "a.txt"), "abc");
  EXPECT_EQ(lies(g / "Fall.txt"), "gross geschrieben");
  EXPECT_EQ(lies(g / "fall.txt"), "klein geschrieben");
  EXPECT_EQ(lies(h / "fall.txt"), "klein geschrieben");
  EXPECT_FALSE(fs::exists(g / "notiz.tmp"));
  EXPECT_FALSE(fs::exists(g / "~$brief.docx"));
  EXPECT_TRUE(ordner(*host, lange, [](const json& j) { return j["empfangen"] == 2 && j["ordnername"] == "h-ordner"; }));
  EXPECT_TRUE(ordner(*gerd, lange, [](const json& j) { return j["empfangen"] == 3; }));

  // a change on one side reaches the other
  ASSERT_TRUE(warte_bis([&] { return geteilt(daten("hanna"), "a.txt"); }));
  schreibe(g / "a.txt", "vom Gast geaendert");
  ASSERT_TRUE(warte_bis([&] { return lies(h / "a.txt") == "vom Gast geaendert"; }));

  // changed on both sides between two rounds: both versions kept, counted on both sides
  size_t ab_h = host->sammle(), ab_g = gerd->sammle();
  schreibe(h / "eigen.txt", "Hanna war hier");
  schreibe(g / "eigen.txt", "Gerd war hier");
  auto bei_h = h / ("eigen (von gerd " + heute() + ").txt");
  auto bei_g = g / ("eigen (von Hanna " + heute() + ").txt");
  ASSERT_TRUE(warte_bis([&] { return fs::exists(bei_h) && fs::exists(bei_g); }));
  EXPECT_EQ(lies(bei_h), "Gerd war hier");
  EXPECT_EQ(lies(bei_g), "Hanna war hier");
  EXPECT_EQ(lies(h / "eigen.txt"), "Hanna war hier");
  EXPECT_EQ(lies(g / "eigen.txt"), "Gerd war hier");
  EXPECT_TRUE(ordner(
      *host, lange, [](const json& j) { return j["doppelt"] == 1; }, ab_h));
  EXPECT_TRUE(ordner(
      *gerd, lange, [](const json& j) { return j["doppelt"] == 1; }, ab_g));

  // a deletion is not passed on, and the file is not fetched back
  fs::remove(g / "a.txt");
  std::this_thread::sleep_for(8s);
  EXPECT_FALSE(fs::exists(g / "a.txt"));
  EXPECT_TRUE(fs::exists(h / "a.txt"));

  // a device outside the meeting is turned away on the blob protocol
  Prozess fremd({KIVRA_ORDNER_PROGRAMM, "fremd", einladung}, umgebung("fremd"));
  auto zu = fremd.meldung("GESCHLOSSEN", lange);
  ASSERT_TRUE(zu) << (fremd.zeilen.empty() ? "" : fremd.zeilen.back());
  EXPECT_EQ(zu->second["code"], 1);
  EXPECT_EQ(zu->second["grund"], "nicht im Gespraech");

  for (auto* o : {&h, &g}) EXPECT_TRUE(reste(*o).empty()) << o->string();
  EXPECT_TRUE(reste(daten("hanna")).empty());
  EXPECT_TRUE(reste(daten("gerd")).empty());
}

// A guest killed while it fetches leaves no partial file; in its next meeting the same folder
// reuses its state file, so what it deleted before stays deleted.
TEST_F(Ordnersync, abgebrochener_gast_und_zweites_gespraech) {
  fs::path h = basis / "h-ordner", g = basis / "g-ordner";
  schreibe(h / "klein.txt", "klein");
  fs::create_directories(g);
  std::string einladung;
  auto host = gastgeber(einladung);
  ASSERT_FALSE(einladung.empty());
  host->tippe("ORDNER " + h.string());
  {
    auto gerd = gast("gerd", einladung);
    gerd->tippe("ORDNER " + g.string());
    ASSERT_TRUE(warte_bis([&] { return fs::exists(g / "klein.txt"); }));
    fs::remove(g / "klein.txt");
    std::this_thread::sleep_for(4s);  // a round records the deletion as the guest's own doing
    std::string gross(96u << 20, '\0');
    for (size_t i = 0; i < gross.size(); i += 4096) gross[i] = static_cast<char>(i / 4096);
    size_t ab = gerd->sammle();
    // In place at once: a file still being written would be shared as whatever a scan saw of it,
    // and the guest below must be fetching the whole file, the one the host keeps.
    schreibe(basis / "gross.bin.neu", gross);
    fs::rename(basis / "gross.bin.neu", h / "gross.bin");
    ASSERT_TRUE(ordner(
        *gerd, lange, [](const json& j) { return j["kommen_noch"] >= 1; }, ab));
    gerd->toete();
    EXPECT_FALSE(fs::exists(g / "gross.bin"));
    EXPECT_TRUE(reste(g).empty());
    EXPECT_TRUE(reste(daten("gerd")).empty());
  }
  auto zustaende = [&] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(daten("gerd"))) n += e.path().filename().string().starts_with("ordner-");
    return n;
  };
  ASSERT_EQ(zustaende(), 1u);

  auto gerd = gast("gerd", einladung);
  gerd->tippe("ORDNER " + g.string());
  ASSERT_TRUE(warte_bis([&] { return fs::exists(g / "gross.bin"); }));
  EXPECT_EQ(b3(g / "gross.bin"), b3(h / "gross.bin"));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(g / "klein.txt"));
  EXPECT_EQ(zustaende(), 1u);
  EXPECT_TRUE(reste(g).empty());
}

// Three members: a late sharer (also the host) gets the offers made before, the lower participant
// id wins a path offered twice, and a member that gives its folder up gets nothing more.
TEST_F(Ordnersync, drei_mitglieder) {
  fs::path h = basis / "h-ordner", a = basis / "a-ordner", b = basis / "b-ordner";
  schreibe(a / "gleich.txt", "von Anna");
  schreibe(a / "nur-anna.txt", "Anna");
  schreibe(a / "x.tmp", "bleibt");
  schreibe(b / "gleich.txt", "von Ben");
  fs::create_directories(h);
  std::string einladung;
  auto host = gastgeber(einladung);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("anna", einladung);  // participant 1
  auto ben = gast("ben", einladung);    // participant 2
  anna->tippe("ORDNER " + a.string());
  ben->tippe("ORDNER " + b.string());
  auto kopie_bei_anna = a / ("gleich (von ben " + heute() + ").txt");
  auto kopie_bei_ben = b / ("gleich (von anna " + heute() + ").txt");
  ASSERT_TRUE(warte_bis(
      [&] { return fs::exists(b / "nur-anna.txt") && fs::exists(kopie_bei_anna) && fs::exists(kopie_bei_ben); }));
  // Each has all four files (its own, the other's new one, both conflict copies) only after it
  // fetched the other's copy, and offers them one round later; after that the offers stay.
  auto fertig = [](const json& j) { return j["dateien"] == 4 && j["kommen_noch"] == 0; };
  ASSERT_TRUE(ordner(*anna, lange, fertig));
  ASSERT_TRUE(ordner(*ben, lange, fertig));

  // The host shares last. Its first round may still hold an offer that was replaced in flight:
  // the member refuses the old collection, that member is skipped for the round and only the
  // other is applied. So Ben's version may be there for a round; the lower id wins once both
  // collections are read, and Ben's version, known by then, is never fetched back.
  host->tippe("ORDNER " + h.string());
  ASSERT_TRUE(warte_bis([&] { return lies(h / "gleich.txt") == "von Anna" && fs::exists(h / "nur-anna.txt"); }))
      << lies(h / "gleich.txt");
  EXPECT_FALSE(fs::exists(h / "x.tmp"));
  EXPECT_FALSE(fs::exists(b / "x.tmp"));

  // Ben gives his folder up: a new file of the host reaches Anna, not Ben
  ben->tippe("ORDNER");
  ASSERT_TRUE(ordner(*ben, lange, [](const json& j) { return j["ordnername"].is_null(); }));
  schreibe(h / "spaet.txt", "spaet");
  ASSERT_TRUE(warte_bis([&] { return fs::exists(a / "spaet.txt"); }));
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(fs::exists(b / "spaet.txt"));
  // several rounds later every member still has its own version of the contested path
  EXPECT_EQ(lies(h / "gleich.txt"), "von Anna");
  EXPECT_EQ(lies(a / "gleich.txt"), "von Anna");
  EXPECT_EQ(lies(b / "gleich.txt"), "von Ben");
  for (auto* o : {&h, &a, &b}) EXPECT_TRUE(reste(*o).empty()) << o->string();
}
