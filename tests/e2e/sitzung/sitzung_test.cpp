// A meeting between separate processes: the real relay on loopback, a host driver sharing the
// screen of its own Xvfb and guest drivers, checked by their console lines, session events, the
// stage lines and the measured sound.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <kivra_testhilfe/relay.hpp>
#include <kivra_testhilfe/maler.hpp>
#include <kivra_testhilfe/xvfb.hpp>
#include <kivra_testhilfe/zeitfarbe.hpp>
#include <xcb/xcb.h>

namespace {

using namespace std::chrono_literals;
// Exits are waited for 30 s: a sanitized build unregistering its globals in exit() took more
// than 10 s on a loaded machine (after main had returned 0).
using nlohmann::json;
using Uhr = std::chrono::steady_clock;
using kivra_testhilfe::Prozess;
using kivra_testhilfe::Xvfb;

// Paints the host's 1280 × 720 screen.
using kivra_testhilfe::Maler;
// A block around the point the guest's stage report probes (a quarter in from the top left).
constexpr xcb_rectangle_t probenort{320 - 80, 180 - 60, 160, 120};

struct Sitzung : ::testing::Test {
  static inline kivra_testhilfe::Relay* relay = nullptr;
  static inline Xvfb* xvfb = nullptr;
  static inline bool anzeige_fehlt = false;
  static inline std::string relay_url;

  static void SetUpTestSuite() {
    relay = new kivra_testhilfe::Relay();
    relay_url = relay->url(10s);
    ::setenv("KIVRA_RELAY", relay_url.c_str(), 1);
    ::setenv("KIVRA_BIND", "127.0.0.1", 1);
    ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
    ::setenv("KIVRA_OHNE_TON", "", 1);
    xvfb = new Xvfb();
    ::unsetenv("WAYLAND_DISPLAY");  // the host shares its Xvfb screen, also on a Wayland desktop
    ::unsetenv("XDG_SESSION_TYPE");
    if (xvfb->starte("1280x720x24")) ::setenv("DISPLAY", xvfb->anzeige().c_str(), 1);
    else anzeige_fehlt = true;
    ::unsetenv("KIVRA_NUR_DHT");
    ::unsetenv("KIVRA_LANGE_EINLADUNG");
  }
  static void TearDownTestSuite() {
    delete relay;
    relay = nullptr;
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(relay_url.empty()) << "kivra-relay startet nicht";
    ASSERT_FALSE(anzeige_fehlt) << "Xvfb startet nicht";
  }

  static std::unique_ptr<Prozess> gastgeber(const std::string& name, std::vector<std::string> mehr = {}) {
    std::vector<std::string> a{KIVRA_SITZUNG_PROGRAMM, "teilen", name};
    a.insert(a.end(), mehr.begin(), mehr.end());
    return std::make_unique<Prozess>(std::move(a));
  }
  static std::unique_ptr<Prozess> gast(const std::string& name, const std::string& einladung,
                                       std::vector<std::string> mehr = {}) {
    std::vector<std::string> a{KIVRA_SITZUNG_PROGRAMM, "schauen", name, einladung};
    a.insert(a.end(), mehr.begin(), mehr.end());
    return std::make_unique<Prozess>(std::move(a));
  }
  // The host's invitation from its console line "  kivra schauen kivra1:…".
  static std::string einladung_von(Prozess& host) {
    auto i = host.warte_text("  kivra schauen kivra1:", 30s);
    if (!i) return {};
    const auto& z = host.zeilen[*i];
    return z.substr(z.find("kivra1:"));
  }
  static bool hat_zeile(const json& kacheln, uint16_t id, const std::string& name) {
    for (const auto& r : kacheln["teilnehmer"])
      if (r["id"] == id && r["name"] == name) return true;
    return false;
  }
};

TEST_F(Sitzung, gastgeber_gaeste_kommen_gehen_und_das_ende) {
  auto host = gastgeber("Gastgeberin");
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  ASSERT_TRUE(
      host->warte_text("Warte auf Gäste … Tasten im Fenster: M Mikrofon, K Kamera, B Kacheln. Ctrl-C beendet.", 10s));
  auto geraete = host->ereignis("Geraete", 1s);
  auto einl = host->ereignis("Einladung", 1s);
  ASSERT_TRUE(geraete && einl);
  EXPECT_LT(geraete->first, einl->first) << "erst Geraete, dann Einladung";
  EXPECT_EQ(geraete->second["kamera"], false);
  EXPECT_EQ(einl->second["text"], einladung);
  EXPECT_TRUE(host->warte_text("Ton aus (KIVRA_OHNE_TON)", 1s));

  // Anna joins and is participant 1.
  // The first line of a sanitized process that starts beside the other meetings can take more
  // than 10 s on a busy machine; what counts is that it comes, and before "Bei".
  auto anna = gast("Anna", einladung);
  ASSERT_TRUE(anna->warte_text("Verbinde …", 30s));
  auto bei = anna->warte_text("Bei Gastgeberin (", 30s);
  ASSERT_TRUE(bei);
  EXPECT_NE(anna->zeilen[*bei].find("). Tasten im Fenster: M Mikrofon, K Kamera, B Kacheln."), std::string::npos);
  auto zu = anna->ereignis("Zuschauen", 1s);
  ASSERT_TRUE(zu);
  EXPECT_EQ(zu->second["gastgeber"], "Gastgeberin");
  auto ag = anna->ereignis("Geraete", 1s, zu->first);
  ASSERT_TRUE(ag);
  EXPECT_EQ(ag->second["mikro"], false);
  EXPECT_TRUE(anna->warte_text("Gastgeberin ist da", 10s));
  auto anna_sieht_host =
      anna->ereignis("Kacheln", 10s, 0, [&](const json& j) { return hat_zeile(j, 0, "Gastgeberin"); });
  ASSERT_TRUE(anna_sieht_host);
  for (const auto& r : anna_sieht_host->second["teilnehmer"]) EXPECT_NE(r["id"], 1) << "nie die eigene Zeile";
  EXPECT_TRUE(anna->ereignis("Statistik", 5s));

  ASSERT_TRUE(host->warte_text("Anna ist da (", 10s));
  auto zeile_anna = host->ereignis("Kacheln", 10s, 0, [&](const json& j) { return hat_zeile(j, 1, "Anna"); });
  ASSERT_TRUE(zeile_anna);
  for (const auto& r : zeile_anna->second["teilnehmer"]) {
    EXPECT_NE(r["id"], 0) << "nie die eigene Zeile";
    if (r["id"] == 1) {
      EXPECT_TRUE(r["weg"].is_string());
      EXPECT_TRUE(r["status"] == "hinkt" || r["status"] == "a jour");
    }
  }
  EXPECT_TRUE(host->warte_text("  Anna · ", 10s)) << "Statuszeile je Gast";

  // The host's keys reach the guest as its new switches; the camera cannot run here and stays off.
  const size_t vor_taste = host->zeilen.size();
  host->tippe("M");
  EXPECT_TRUE(host->warte_text("Du: Kamera aus, Mikrofon an", 10s, vor_taste));
  EXPECT_TRUE(anna->warte_text("Gastgeberin: Kamera aus, Mikrofon an", 10s));

  // Anna leaves.
  anna->signal(SIGINT);
  EXPECT_TRUE(anna->warte_text("Tschüss", 10s));
  EXPECT_TRUE(anna->endet(30s, "anna"));
  ASSERT_TRUE(host->warte_text("Anna ist gegangen", 10s));

  // Bert gets the next id.
  auto bert = gast("Bert", einladung);
  ASSERT_TRUE(bert->warte_text("Bei Gastgeberin (", 30s));
  ASSERT_TRUE(host->ereignis("Kacheln", 10s, 0, [&](const json& j) { return hat_zeile(j, 2, "Bert"); }));
  EXPECT_FALSE(host->ereignis("Kacheln", 0ms, 0, [&](const json& j) { return hat_zeile(j, 2, "Anna"); }));

  // The host ends; Bert learns it within 3 s.
  host->signal(SIGINT);
  const auto gesendet = Uhr::now();
  auto ende = bert->ereignis("Ende", 3s);
  ASSERT_TRUE(ende);
  EXPECT_LE(Uhr::now() - gesendet, 3s);
  EXPECT_EQ(ende->second["beendet"], true);
  EXPECT_TRUE(bert->warte_text("Gastgeberin hat das Teilen beendet", 1s));
  EXPECT_TRUE(host->warte_text("Teilen beendet", 10s));
  EXPECT_TRUE(host->endet(30s, "host"));
  EXPECT_TRUE(bert->endet(30s, "bert"));
  EXPECT_FALSE(host->ereignis("Ende", 0ms)) << "der Gastgeber meldet kein Ende";
}

bool hat_kachel(const json& buehne, int id) {
  for (const auto& k : buehne["kacheln"])
    if (k == id) return true;
  return false;
}

// The guest's screen picture shows the colour (after H.264 and back, within 40).
bool zeigt_farbe(const json& buehne, uint32_t rgb) {
  const auto& m = buehne["probe"];
  if (!m.is_array()) return false;
  const int soll[3] = {int(rgb >> 16 & 0xff), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
  for (int i = 0; i < 3; ++i)
    if (std::abs(m[i].get<int>() - soll[i]) > 40) return false;
  return true;
}

// A tile that went away (camera off, participant gone) must stay away: three further stage
// reports without it, while units of that camera may still be on their way.
void bleibt_weg(Prozess& p, int id, const std::string& wer, size_t ab) {
  auto weg = p.meldung("BUEHNE", 10s, ab, [&](const json& b) { return !hat_kachel(b, id); });
  ASSERT_TRUE(weg) << wer << " sieht die Kachel " << id << " noch";
  ab = weg->first + 1;
  for (int i = 0; i < 3; ++i) {
    auto naechste = p.meldung("BUEHNE", 5s, ab, [](const json&) { return true; });
    ASSERT_TRUE(naechste);
    EXPECT_FALSE(hat_kachel(naechste->second, id)) << wer << ": Kachel " << id << " kam wieder";
    ab = naechste->first + 1;
  }
}

// The levels of the first sound report whose levels satisfy `passt`.
std::optional<json> ton(Prozess& p, const std::function<bool(const json&)>& passt) {
  auto t = p.meldung("TON", 20s, 0, [&](const json& j) { return passt(j["pegel"]); });
  if (!t) return std::nullopt;
  return t->second["pegel"];
}

TEST_F(Sitzung, bildschirm_kacheln_und_ton_gehen_ueber_den_gastgeber) {
  Maler maler(xvfb->anzeige());
  ASSERT_TRUE(maler.bereit());
  maler.flaeche(0x000000);
  auto host = gastgeber("Gastgeberin", {"--mikro", "--testton", "440", "--warnungen"});
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung, {"--kamera", "--testkamera", "--mikro", "--testton", "660", "--warnungen"});
  ASSERT_TRUE(anna->warte_text("Bei Gastgeberin (", 30s));
  auto bert = gast("Bert", einladung, {"--mikro", "--testton", "880", "--warnungen"});
  ASSERT_TRUE(bert->warte_text("Bei Gastgeberin (", 30s));

  // The picture size is the host's screen.
  auto groesse = bert->ereignis("Bildgroesse", 10s);
  ASSERT_TRUE(groesse);
  EXPECT_EQ(groesse->second["breite"], 1280);
  EXPECT_EQ(groesse->second["hoehe"], 720);
  auto bild = bert->meldung("BUEHNE", 15s, 0, [](const json& b) { return b["bildschirm"][2].get<uint64_t>() > 0; });
  ASSERT_TRUE(bild) << "kein Bild beim Gast";
  EXPECT_EQ(bild->second["bildschirm"][0], 1280);
  EXPECT_EQ(bild->second["bildschirm"][1], 720);

  // What is drawn on the host's screen reaches both guests' stages.
  for (uint32_t farbe : {0xff0000u, 0x00ff00u, 0x0000ffu}) {
    const size_t ab_a = anna->zeilen.size(), ab_b = bert->zeilen.size();
    maler.flaeche(farbe);
    EXPECT_TRUE(bert->meldung("BUEHNE", 10s, ab_b, [&](const json& b) { return zeigt_farbe(b, farbe); }))
        << std::hex << farbe;
    EXPECT_TRUE(anna->meldung("BUEHNE", 10s, ab_a, [&](const json& b) { return zeigt_farbe(b, farbe); }))
        << std::hex << farbe;
  }

  // A screen changing 30 times a second arrives as a steady picture stream: the guest's
  // statistics count well above the one-per-second repeat of a still screen.
  {
    const size_t ab = bert->zeilen.size();
    const auto ende = Uhr::now() + 5s;
    for (int i = 0; Uhr::now() < ende; ++i) {
      maler.flaeche(i % 2 ? 0x303030 : 0x606060);
      std::this_thread::sleep_for(33ms);
    }
    // Reads what came meanwhile, up to the report of the last painted period.
    (void)bert->ereignis("Statistik", 5s, bert->zeilen.size());
    double beste = 0;
    for (size_t i = ab; i < bert->zeilen.size(); ++i)
      if (auto j = Prozess::als_ereignis(bert->zeilen[i]); j && (*j)["art"] == "Statistik")
        beste = std::max(beste, (*j)["fps"].get<double>());
    std::printf("Bilder je Sekunde beim Gast bei 30 Änderungen je Sekunde: %.1f\n", beste);
    // Well above the still screen's one repeat a second; the sanitized build on a small CI
    // machine reaches less than the 25 or so a quiet machine shows, and under a load of 30 on
    // 8 cores about 4.
    EXPECT_GE(beste, 3.0);
  }
  // The Pongs give a ping.
  EXPECT_TRUE(bert->warte(
      [](const std::string& z) {
        const auto i = z.find("· Ping ");
        return i != std::string::npos && std::isdigit(static_cast<unsigned char>(z[i + std::string("· Ping ").size()]));
      },
      10s));
  // The host rates Bert by the delay his reports carry: "a jour" up to 300 ms, above it "hinkt".
  // Which of the two depends on the machine's load (a sanitized build under load cannot hold
  // 300 ms); that the rating follows the reports does not.
  auto bewertet = host->ereignis("Kacheln", 20s, 0, [](const json& j) {
    for (const auto& r : j["teilnehmer"])
      if (r["id"] == 2 && r["ms"].is_number()) return true;
    return false;
  });
  ASSERT_TRUE(bewertet) << "Berts Zeile zeigt nie eine Verzögerung";
  for (size_t i = 0; i < host->zeilen.size(); ++i) {
    auto j = Prozess::als_ereignis(host->zeilen[i]);
    if (!j || (*j)["art"] != "Kacheln") continue;
    for (const auto& r : (*j)["teilnehmer"]) {
      if (r["id"] != 2 || !r["ms"].is_number() || r["status"] == "still") continue;  // "still": no report for 6 s
      EXPECT_EQ(r["status"], r["ms"].get<int>() <= 300 ? "a jour" : "hinkt") << r.dump();
    }
  }

  // Anna's camera: a tile at the host and at Bert; Anna's own stage holds only her preview.
  auto bert_sieht_anna = bert->meldung("BUEHNE", 15s, 0, [](const json& b) { return hat_kachel(b, 1); });
  ASSERT_TRUE(bert_sieht_anna);
  EXPECT_TRUE(host->meldung("BUEHNE", 15s, 0, [](const json& b) { return hat_kachel(b, 1); }));
  auto anna_buehne = anna->meldung("BUEHNE", 5s, 0, [](const json& b) { return hat_kachel(b, 1); });
  ASSERT_TRUE(anna_buehne);
  EXPECT_EQ(anna_buehne->second["kacheln"], json::array({1}));

  // Sound: everybody hears the other two, nobody hears itself.
  const double hoerbar = 1e-3, still = 1e-4;
  auto hoert = [&](Prozess& p, int a, int b, int eigen, const std::string& wer) {
    auto pegel = ton(p, [&](const json& g) {
      return g[std::to_string(a)].get<double>() > hoerbar && g[std::to_string(b)].get<double>() > hoerbar;
    });
    ASSERT_TRUE(pegel) << wer << " hört die anderen nicht";
    std::printf("%s hört %s\n", wer.c_str(), pegel->dump().c_str());
    EXPECT_LT((*pegel)[std::to_string(eigen)].get<double>(), still) << wer << " hört sich selbst";
  };
  hoert(*host, 660, 880, 440, "Gastgeberin");
  hoert(*anna, 440, 880, 660, "Anna");
  hoert(*bert, 440, 660, 880, "Bert");

  // Anna switches her camera off: her tile goes at the host and at Bert and stays away.
  size_t ab_b = bert->zeilen.size(), ab_h = host->zeilen.size();
  anna->tippe("K");
  ASSERT_TRUE(anna->warte_text("Du: Kamera aus, Mikrofon an", 10s));
  bleibt_weg(*bert, 1, "Bert", ab_b);
  bleibt_weg(*host, 1, "Gastgeberin", ab_h);

  // On again, then Anna leaves: the tile comes back, then goes for good.
  const size_t vor_an = bert->zeilen.size(), vor_an_h = host->zeilen.size();
  anna->tippe("K");
  ASSERT_TRUE(bert->meldung("BUEHNE", 15s, vor_an, [](const json& b) { return hat_kachel(b, 1); }));
  // At the host too, before she leaves: a loaded host may decode the tile's first picture later.
  ASSERT_TRUE(host->meldung("BUEHNE", 15s, vor_an_h, [](const json& b) { return hat_kachel(b, 1); }));
  ab_b = bert->zeilen.size();
  ab_h = host->zeilen.size();
  anna->signal(SIGINT);
  // A sanitized process under load takes seconds to exit (the leak check at exit among them).
  EXPECT_TRUE(anna->endet(30s, "anna"));
  ASSERT_TRUE(bert->warte_text("Anna ist gegangen", 10s));
  bleibt_weg(*bert, 1, "Bert", ab_b);
  bleibt_weg(*host, 1, "Gastgeberin", ab_h);

  for (auto* p : {host.get(), anna.get(), bert.get()})
    for (const auto& z : p->zeilen) EXPECT_EQ(z.find("fremde Quelle abgewiesen"), std::string::npos) << z;

  host->signal(SIGINT);
  EXPECT_TRUE(bert->ereignis("Ende", 5s));
  EXPECT_TRUE(host->endet(30s, "host"));
  EXPECT_TRUE(bert->endet(30s, "bert"));
}

// Paints the host's screen in two alternating greys 30 times a second while it lives.
struct Dauermaler : kivra_testhilfe::Malfaden {
  explicit Dauermaler(const std::string& anzeige)
      : Malfaden(anzeige, 0, 0, 33ms, [](Maler& m, uint64_t i) { m.flaeche(i % 2 ? 0x303030 : 0x606060); }) {}
};

// Keeps the host's screen busy (20 random rectangles, 30 times a second) and shows the current
// step in the probed block, one step every 500 ms, so a guest's picture can be dated.
class Zeitmaler {
 public:
  static constexpr auto schritt = std::chrono::milliseconds(500);
  explicit Zeitmaler(const std::string& anzeige)
      : beginn_(Uhr::now()),
        maler_(kivra_testhilfe::male_zeitfarben(anzeige, 0, 0, probenort, [this] { return jetzt(); })) {}
  uint64_t jetzt() const { return static_cast<uint64_t>((Uhr::now() - beginn_) / schritt); }
  // The step (modulo 64) whose picture a stage report shows; none without a dated one.
  static std::optional<int> gezeigt(const json& buehne) {
    const auto& m = buehne["probe"];
    if (!m.is_array()) return std::nullopt;
    return kivra_testhilfe::zeitschritt(m[0].get<int>(), m[1].get<int>(), m[2].get<int>());
  }
  // How many steps behind the present the picture of a stage report is.
  std::optional<int> rueckstand(const json& buehne) const {
    auto g = gezeigt(buehne);
    if (!g) return std::nullopt;
    return kivra_testhilfe::schritte_zurueck(jetzt(), *g);
  }

 private:
  const Uhr::time_point beginn_;
  std::unique_ptr<kivra_testhilfe::Malfaden> maler_;
};

// The stage's picture counter of the next stage report from line `ab` on, and that line.
std::optional<std::pair<size_t, uint64_t>> bildzaehler(Prozess& p, size_t ab) {
  auto b = p.meldung("BUEHNE", 5s, ab, [](const json&) { return true; });
  if (!b) return std::nullopt;
  return std::pair{b->first, b->second["bildschirm"][2].get<uint64_t>()};
}

// Over `dauer`, every span of three stage reports shows new pictures. The number of spans
// without any, and of all spans.
std::pair<int, int> stillstaende(Prozess& p, std::chrono::seconds dauer) {
  const auto ende = Uhr::now() + dauer;
  auto vorher = bildzaehler(p, p.zeilen.size());
  int still = 0, spannen = 0;
  while (vorher && Uhr::now() < ende) {
    auto z = vorher;
    for (int i = 0; i < 3 && z; ++i) z = bildzaehler(p, z->first + 1);
    if (!z) return {still + 1, spannen + 1};
    ++spannen;
    if (z->second <= vorher->second) ++still;
    vorher = z;
  }
  return {still, spannen};
}

std::unique_ptr<Prozess> stoerer(const std::string& art, const std::string& einladung, int zahl) {
  return std::make_unique<Prozess>(
      std::vector<std::string>{KIVRA_STOERER_PROGRAMM, art, einladung, std::to_string(zahl)});
}

TEST_F(Sitzung, schluesselbildflut_eines_gastes_haelt_die_bilder_des_anderen_nicht_an) {
  Dauermaler maler(xvfb->anzeige());
  auto host = gastgeber("Gastgeberin", {"--warnungen"});
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung);
  ASSERT_TRUE(anna->warte_text("Bei Gastgeberin (", 30s));
  ASSERT_TRUE(anna->meldung("BUEHNE", 15s, 0, [](const json& b) { return b["bildschirm"][2].get<uint64_t>() > 0; }));

  // Keyframe requests and switch changes every 10 ms, for longer than the peer's 100 streams last
  // (the encoder makes a keyframe of the next picture only, so they come at the picture rate).
  auto boese = stoerer("flut", einladung, 25);
  ASSERT_TRUE(boese->warte_text("BEREIT", 30s));
  auto [still, spannen] = stillstaende(*anna, 22s);
  EXPECT_EQ(still, 0) << "von " << spannen << " Spannen zu je drei Bühnenmeldungen ohne neues Bild";
  ASSERT_TRUE(boese->warte_text("FERTIG", 15s));
  auto danach = stillstaende(*anna, 3s);
  EXPECT_EQ(danach.first, 0) << "nach der Flut";
  EXPECT_FALSE(host->warte_text("Gastgeberin ist gegangen", 0ms));
}

// What a guest saw of the host's screen over a span of stage reports: pictures and keyframes per
// second, the keyframes' share, and how many 500 ms steps the shown picture was behind (median).
struct Bildlage {
  double bilder_je_s = 0;
  double schluessel_je_s = 0;
  double schluesselanteil = 0;
  int rueckstand = 0;
  std::string text() const {
    return fmt::format("{:.1f} Bilder/s, {:.1f} Schlüsselbilder/s ({:.0f} %), {} Schritte zurück", bilder_je_s,
                       schluessel_je_s, 100 * schluesselanteil, rueckstand);
  }
};

std::optional<Bildlage> bildlage(Prozess& p, const Zeitmaler& maler, Uhr::duration dauer) {
  auto erste = p.meldung("BUEHNE", 5s, p.zeilen.size(), [](const json&) { return true; });
  if (!erste) return std::nullopt;
  const auto beginn = Uhr::now();
  auto letzte = erste;
  std::vector<int> rueckstaende;
  while (Uhr::now() - beginn < dauer) {
    auto b = p.meldung("BUEHNE", 5s, letzte->first + 1, [](const json&) { return true; });
    if (!b) return std::nullopt;
    letzte = b;
    if (auto r = maler.rueckstand(b->second)) rueckstaende.push_back(*r);
  }
  const auto ende = Uhr::now();
  Bildlage l;
  const double bilder =
      double(letzte->second["bildschirm"][2].get<uint64_t>() - erste->second["bildschirm"][2].get<uint64_t>());
  const double schluessel =
      double(letzte->second["schluesselbilder"].get<uint64_t>() - erste->second["schluesselbilder"].get<uint64_t>());
  l.bilder_je_s = bilder / std::chrono::duration<double>(ende - beginn).count();
  l.schluessel_je_s = schluessel / std::chrono::duration<double>(ende - beginn).count();
  l.schluesselanteil = bilder > 0 ? schluessel / bilder : 1.0;
  if (rueckstaende.empty()) l.rueckstand = 64;
  else {
    std::nth_element(rueckstaende.begin(), rueckstaende.begin() + rueckstaende.size() / 2, rueckstaende.end());
    l.rueckstand = rueckstaende[rueckstaende.size() / 2];
  }
  return l;
}

// A guest that misbehaves (the parameter: its mode) must not make the picture of another,
// normal guest worse than it was before it came.
struct Stoerer : Sitzung, ::testing::WithParamInterface<const char*> {};

TEST_P(Stoerer, der_andere_gast_sieht_den_bildschirm_wie_vorher) {
  Zeitmaler maler(xvfb->anzeige());
  auto host = gastgeber("Gastgeberin");
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung, {"--buehne-ms", "200"});
  ASSERT_TRUE(anna->warte_text("Bei Gastgeberin (", 30s));
  ASSERT_TRUE(anna->meldung("BUEHNE", 20s, 0, [&](const json& b) {
    auto r = maler.rueckstand(b);
    return r && *r <= 2;
  })) << "Anna sieht nie ein aktuelles Bild";
  // Past the start's keyframes.
  std::this_thread::sleep_for(2s);
  auto vorher = bildlage(*anna, maler, 8s);
  ASSERT_TRUE(vorher);

  auto boese = stoerer(GetParam(), einladung, 40);
  ASSERT_TRUE(boese->warte_text("BEREIT", 30s));
  ASSERT_TRUE(host->warte_text("Stoerer ist da", 10s));
  std::this_thread::sleep_for(2s);
  auto dabei = bildlage(*anna, maler, 8s);
  ASSERT_TRUE(dabei);
  std::printf("%s – vorher: %s; mit dem Störer: %s\n", GetParam(), vorher->text().c_str(), dabei->text().c_str());

  // A loaded machine shifts both; a guest that costs everybody keyframes or bandwidth shifts them
  // far more (a third of all pictures keyframes, ten a second). Keyframes are limited per second,
  // not per picture, so they are judged per second: the intruder's limit of one a second, and one
  // more for the requests of Anna's own that a loaded machine may add. Their share would grow as a
  // loaded machine's picture rate falls. How old the picture is follows the load alone too closely
  // to be judged here; it is printed.
  EXPECT_LE(dabei->schluessel_je_s, vorher->schluessel_je_s + 2.0) << dabei->text();
  EXPECT_GE(dabei->bilder_je_s, 0.6 * vorher->bilder_je_s) << dabei->text();
  boese->signal(SIGKILL);
  (void)boese->warte_auf_ende(30s);
  EXPECT_FALSE(anna->warte_text("Gastgeberin hat das Teilen beendet", 0ms));
}

// A guest that stops every stream it gets: the keyframe each stop makes the send loop ask for
// counts against that guest's limit of one a second, as its messages do. That one a second is all
// it adds to the other guest's keyframes.
INSTANTIATE_TEST_SUITE_P(Arten, Stoerer, ::testing::Values("stoppt"));
// A camera of nothing but keyframes or of oversized units: the host stops its streams where they
// come in, an oversized camera's once a unit exceeds the byte bound, a camera of small keyframes
// (one stream each) beyond two new streams a second. Read and decoded in full, the latter had
// halved the other guest's pictures in 2 of 5 runs; bounded, both held in 5 of 5 runs at a load
// of 17-22 on 8 cores (at worst 23.4 → 17.9 a second) and in 5 more at 4-6.
INSTANTIATE_TEST_SUITE_P(Kameras, Stoerer, ::testing::Values("schluesselbilder", "gross"));

// The screen keyframes the host's encoder makes per second over `dauer` (its log tells each one).
double schluesselbilder_je_s(Prozess& host, std::chrono::milliseconds dauer) {
  const size_t ab = host.sammle();
  const auto beginn = Uhr::now();
  (void)host.warte([](const std::string&) { return false; }, dauer, ab);
  const size_t bis = host.sammle();
  const double sekunden = std::chrono::duration<double>(Uhr::now() - beginn).count();
  int n = 0;
  for (size_t i = ab; i < bis; ++i) n += host.zeilen[i].find("Schlüsselbild nr=") != std::string::npos;
  return n / sekunden;
}

// Three guests asking for the host's screen keyframe as often as each one's limit lets them: all
// guests' requests together cause at most one a second, where each guest's own limit alone let
// through one per guest, two to three a second here. Counted where they are made, since a loaded
// guest catching up on a backlog shows more or fewer of them in a second.
TEST_F(Sitzung, schluesselbildfluten_mehrerer_gaeste_machen_zusammen_hoechstens_eines_je_sekunde) {
  Dauermaler maler(xvfb->anzeige());
  auto host = gastgeber("Gastgeberin", {"--protokoll", "--genau", "kivra::teilen"});
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung);
  ASSERT_TRUE(anna->warte_text("Bei Gastgeberin (", 30s));
  ASSERT_TRUE(anna->meldung("BUEHNE", 20s, 0, [](const json& b) { return b["bildschirm"][2].get<uint64_t>() > 0; }));
  (void)host->warte([](const std::string&) { return false; }, 2s);  // past the start's keyframes
  const double vorher = schluesselbilder_je_s(*host, 10s);
  std::vector<std::unique_ptr<Prozess>> fluten;
  for (int i = 0; i < 3; ++i) fluten.push_back(stoerer("flut", einladung, 40));
  for (auto& f : fluten) ASSERT_TRUE(f->warte_text("BEREIT", 30s));
  (void)host->warte([](const std::string&) { return false; }, 2s);
  const double dabei = schluesselbilder_je_s(*host, 10s);
  std::printf("Schlüsselbilder je Sekunde vorher %.2f, mit drei Fluten %.2f\n", vorher, dabei);
  // One a second from all requests, beside the periodic ones (which forced ones put off), and a
  // tenth for the span's edges.
  EXPECT_LE(dabei, std::max(vorher, 0.5) + 1.1);
  EXPECT_GE(dabei, 0.7) << "die Bitten bleiben bedient";
}

// The largest packet count a guest's log gives for one sender of sound (it tells every 50th).
uint64_t tonpakete(const Prozess& p) {
  uint64_t n = 0;
  for (const auto& z : p.zeilen) {
    if (z.find("Ton empfangen") == std::string::npos) continue;
    const auto i = z.find("pakete=");
    if (i != std::string::npos) n = std::max<uint64_t>(n, std::strtoull(z.c_str() + i + 7, nullptr, 10));
  }
  return n;
}

// A guest sending sound at ten times a microphone's rate: the host passes on at most its bound
// (100 a second with a store of 50), drops the rest and says so.
TEST_F(Sitzung, ton_ueber_der_grenze_eines_gastes_erreicht_die_anderen_nicht) {
  auto host = gastgeber("Gastgeberin", {"--warnungen"});
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung, {"--protokoll", "--genau", "kivra::schauen"});
  ASSERT_TRUE(anna->warte_text("Bei Gastgeberin (", 30s));
  // From before the intruder starts to after its end: a span no shorter than its sending.
  const auto beginn = Uhr::now();
  auto boese = stoerer("ton", einladung, 8);
  ASSERT_TRUE(boese->warte_text("BEREIT", 30s));
  const auto fertig = boese->warte_text("FERTIG ", 30s);
  ASSERT_TRUE(fertig);
  const uint64_t gesendet = std::strtoull(boese->zeilen[*fertig].c_str() + 7, nullptr, 10);
  // What is still under way arrives.
  (void)anna->warte([](const std::string&) { return false; }, 2s);
  const double sekunden = std::chrono::duration<double>(Uhr::now() - beginn).count();
  const uint64_t empfangen = tonpakete(*anna);
  std::printf("Störer sendete %llu Tonpakete, Anna empfing %llu in %.1f s\n", (unsigned long long)gesendet,
              (unsigned long long)empfangen, sekunden);
  EXPECT_GE(gesendet, 8u * 200) << "der Störer sendet nicht weit über der Grenze";
  EXPECT_LE(double(empfangen), 50 + 100 * sekunden);
  EXPECT_GE(empfangen, 200u) << "der Ton des Störers kommt gar nicht an";
  EXPECT_TRUE(host->warte_text("Ton des Gastes über der Grenze verworfen", 5s));
}

TEST_F(Sitzung, viele_kommen_und_gehen_halten_die_bilder_nicht_an) {
  Dauermaler maler(xvfb->anzeige());
  auto host = gastgeber("Gastgeberin");
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung);
  ASSERT_TRUE(anna->warte_text("Bei Gastgeberin (", 30s));
  ASSERT_TRUE(anna->meldung("BUEHNE", 15s, 0, [](const json& b) { return b["bildschirm"][2].get<uint64_t>() > 0; }));

  // Every join makes the host's encoder start over at a keyframe, so a new stream to Anna.
  auto gaeste = stoerer("kommen", einladung, 120);
  ASSERT_TRUE(gaeste->warte_text("BEREIT", 30s));
  const auto fertig = gaeste->warte_text("FERTIG ", 50s);
  ASSERT_TRUE(fertig);
  const auto& zeile = gaeste->zeilen[*fertig];
  EXPECT_GE(std::atoi(zeile.c_str() + 7), 110) << zeile;
  ASSERT_TRUE(host->warte_text("Gast 110 ist gegangen", 10s));
  auto [still, spannen] = stillstaende(*anna, 6s);
  EXPECT_EQ(still, 0) << "von " << spannen << " Spannen zu je drei Bühnenmeldungen ohne neues Bild";
}

TEST_F(Sitzung, angehaltener_gast_zeigt_nach_dem_weiterlaufen_bald_aktuelle_bilder) {
  Zeitmaler maler(xvfb->anzeige());
  auto host = gastgeber("Gastgeberin");
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung, {"--buehne-ms", "100", "--protokoll"});
  ASSERT_TRUE(anna->warte_text("Bei Gastgeberin (", 30s));
  auto aktuell = [&](const json& b) {
    auto r = maler.rueckstand(b);
    return r && *r <= 2;
  };
  ASSERT_TRUE(anna->meldung("BUEHNE", 20s, 0, aktuell)) << "Anna sieht nie ein aktuelles Bild";

  // Anna's process stands still while the host goes on sending, as on a machine that sleeps.
  constexpr auto halt = 10s;
  anna->signal(SIGSTOP);
  const uint64_t halt_beginn = maler.jetzt();
  std::this_thread::sleep_for(halt);
  // Reports written before the stop are no news of the time after it.
  (void)anna->warte([](const std::string&) { return false; }, 200ms);
  const size_t ab = anna->zeilen.size();
  const auto weiter = Uhr::now();
  const uint64_t weiter_schritt = maler.jetzt();
  anna->signal(SIGCONT);
  // Her stage reports from then on: how far behind each picture is, until the first current one.
  // Up to then she may show her last picture from before the stop. A picture painted in the halt
  // up to about a second before it ended is the present she skips to: the keyframe she takes may
  // be half a second older than her present, and a colour step is half a second. Any picture
  // painted earlier in the halt is a playback of what she missed. A loaded machine may show the
  // present late, but never that.
  std::optional<Uhr::duration> bis_aktuell;
  std::set<uint64_t> aus_dem_halt;
  std::string verlauf;
  // A resumed process on a loaded machine may take seconds before its first report; the 25 s
  // hold for the wait as well.
  for (size_t i = ab; Uhr::now() - weiter < 25s && !bis_aktuell;) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(25s - (Uhr::now() - weiter));
    auto b = anna->meldung("BUEHNE", std::max(rest, 100ms), i, [](const json&) { return true; });
    if (!b) break;
    i = b->first + 1;
    const double t = std::chrono::duration<double>(Uhr::now() - weiter).count();
    const uint64_t jetzt = maler.jetzt();
    auto g = Zeitmaler::gezeigt(b->second);
    if (!g) {
      verlauf += fmt::format(" {:.1f}s:-", t);
      continue;
    }
    const int r = kivra_testhilfe::schritte_zurueck(jetzt, *g);
    verlauf += fmt::format(" {:.1f}s:{}", t, r);
    const uint64_t gemalt = jetzt - static_cast<uint64_t>(r);
    if (r <= 2) bis_aktuell = Uhr::now() - weiter;
    else if (gemalt > halt_beginn && gemalt + 2 < weiter_schritt) aus_dem_halt.insert(gemalt);
  }
  std::printf("Rückstand nach dem Weiterlaufen (Zeit: Schritte zu 500 ms):%s\n", verlauf.c_str());
  ASSERT_TRUE(bis_aktuell) << "nach 25 s noch keine aktuellen Bilder:" << verlauf;
  std::printf("aktuelle Bilder %.1f s nach dem Weiterlaufen, dazwischen %zu Bilder aus dem Halt gezeigt\n",
              std::chrono::duration<double>(*bis_aktuell).count(), aus_dem_halt.size());
  // Her receive side's log from the resume on says why, should it fail.
  std::string protokoll;
  for (size_t i = ab; i < anna->zeilen.size(); ++i)
    if (anna->zeilen[i].rfind("PROTOKOLL ", 0) == 0) protokoll += "\n  " + anna->zeilen[i];
  // The time itself depends on the machine's load; what she missed is not played back under any.
  EXPECT_TRUE(aus_dem_halt.empty()) << verlauf << protokoll;
  EXPECT_LE(*bis_aktuell, 10s) << verlauf << protokoll;
}

// Reads both processes for `dauer`; the screen's bit rate that arrived at the guest over it,
// from its stage reports.
std::optional<double> empfangene_bildschirmrate(Prozess& gast, Prozess& host, std::chrono::seconds dauer) {
  const size_t ab = gast.zeilen.size();
  for (const auto ende = Uhr::now() + dauer; Uhr::now() < ende;) {
    (void)gast.warte([](const std::string&) { return false; }, 200ms);
    host.sammle();  // its log, so that it never waits on a full pipe
  }
  std::optional<json> erste, letzte;
  for (size_t i = ab; i < gast.zeilen.size(); ++i)
    if (auto b = Prozess::als_meldung(gast.zeilen[i], "BUEHNE"); b && b->contains("bildschirm_bytes")) {
      if (!erste) erste = b;
      letzte = b;
    }
  if (!erste) return std::nullopt;
  const double s = double((*letzte)["uhr_ms"].get<int64_t>() - (*erste)["uhr_ms"].get<int64_t>()) / 1000;
  if (s < 0.5 * double(dauer.count())) return std::nullopt;  // too few reports to tell
  return double((*letzte)["bildschirm_bytes"].get<uint64_t>() - (*erste)["bildschirm_bytes"].get<uint64_t>()) * 8 / s /
         1e6;
}

// The screen rates the host set, from its log lines "Bildschirmrate 4.50 Mbit/s" from line `ab` on.
std::vector<double> gesetzte_bildschirmraten(const Prozess& host, size_t ab) {
  std::vector<double> r;
  for (size_t i = ab; i < host.zeilen.size(); ++i)
    if (const auto k = host.zeilen[i].find("Bildschirmrate "); k != std::string::npos)
      r.push_back(std::atof(host.zeilen[i].c_str() + k + 15));
  return r;
}

// One guest's own path is the bottleneck when its process stands still: the host's send loop
// gives up its units, and the other guest's picture keeps the rate the encoder had.
TEST_F(Sitzung, angehaltener_gast_senkt_die_bildschirmrate_des_anderen_nicht) {
  // Fine detail in every change, so the encoder needs its whole rate; 15 changes a second, so a
  // sanitized guest on a loaded machine still decodes them all.
  auto zufall = std::make_shared<std::mt19937>(35);
  kivra_testhilfe::Malfaden maler(
      xvfb->anzeige(), 0, 0, 66ms,
      [zufall](Maler& m, uint64_t) {
        m.rechtecke(*zufall, 20);
        m.koernung(*zufall, 3000);
      },
      200ms);
  auto host = gastgeber("Gastgeberin", {"--protokoll"});
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung, {"--buehne-ms", "500"});
  auto bert = gast("Bert", einladung, {"--buehne-ms", "500"});
  for (auto* g : {anna.get(), bert.get()}) {
    ASSERT_TRUE(g->warte_text("Bei Gastgeberin (", 30s));
    ASSERT_TRUE(g->meldung("BUEHNE", 20s, 0, [](const json& b) { return b["bildschirm"][2].get<uint64_t>() > 0; }));
  }
  (void)empfangene_bildschirmrate(*bert, *host, 3s);  // the start's keyframes pass
  const auto vorher = empfangene_bildschirmrate(*anna, *host, 10s);
  ASSERT_TRUE(vorher);
  const auto bis_jetzt = gesetzte_bildschirmraten(*host, 0);
  const double rate_vorher = bis_jetzt.empty() ? 6.0 : bis_jetzt.back();
  const size_t ab = host->zeilen.size();
  bert->signal(SIGSTOP);
  const auto halt = empfangene_bildschirmrate(*anna, *host, 20s);
  bert->signal(SIGCONT);
  // Bert's catching up (his backlog dropped, his keyframe, his decoding) takes the loaded machine's
  // CPU from the host's encoder for a moment; the old rule stayed low for 15 s.
  (void)empfangene_bildschirmrate(*anna, *host, 3s);
  const auto danach = empfangene_bildschirmrate(*anna, *host, 10s);
  ASSERT_TRUE(halt && danach);
  const auto raten = gesetzte_bildschirmraten(*host, ab);
  const std::string werte = fmt::format(
      "Anna empfängt vorher {:.2f}, im Halt {:.2f}, danach {:.2f} Mbit/s; Bildschirmrate vorher {:.2f}, dann {}",
      *vorher, *halt, *danach, rate_vorher, fmt::join(raten, " "));
  std::printf("%s\n", werte.c_str());
  // Following the stopped guest's path would bring both to the floor.
  EXPECT_GE(*halt, 0.8 * *vorher) << werte;
  EXPECT_GE(*danach, 0.8 * *vorher) << werte;
  for (double r : raten) EXPECT_GE(r, 0.8 * rate_vorher) << werte;
}

// The longest span from `beginn` on in which participant id's tile showed no new picture (absent
// or its counter unchanged), from the stage reports this process has written since line `ab`;
// only spans that began before `begann_bis` count.
Uhr::duration laengste_kachelpause(Prozess& p, int id, size_t ab, Uhr::time_point beginn,
                                   Uhr::time_point begann_bis = Uhr::time_point::max()) {
  (void)p.warte([](const std::string&) { return false; }, 300ms);  // reads what is there
  auto ms = [](Uhr::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  int64_t letzte_neuheit = ms(beginn), laengste = 0, letzte_meldung = ms(beginn);
  std::optional<uint64_t> zuletzt;
  for (size_t i = ab; i < p.zeilen.size(); ++i) {
    auto b = Prozess::als_meldung(p.zeilen[i], "BUEHNE");
    if (!b) continue;
    const int64_t t = (*b)["uhr_ms"].get<int64_t>();
    if (t < ms(beginn)) continue;
    letzte_meldung = t;
    const auto& zaehler = (*b)["kachelbilder"];
    const std::string schluessel = std::to_string(id);
    std::optional<uint64_t> jetzt;
    if (zaehler.contains(schluessel)) jetzt = zaehler[schluessel].get<uint64_t>();
    if (jetzt && *jetzt > 0 && jetzt != zuletzt) letzte_neuheit = t;
    if (letzte_neuheit < ms(begann_bis)) laengste = std::max(laengste, t - letzte_neuheit);
    if (jetzt) zuletzt = jetzt;
  }
  if (letzte_meldung - ms(beginn) < 5000) return 1h;  // too few reports to tell
  return std::chrono::milliseconds(laengste);
}

// No SpurWeg reaches anybody here: the receivers know the new encoder by its first keyframe's
// time going back on a new stream (Spurtakt).
TEST_F(Sitzung, kamera_aus_und_gleich_wieder_an_zeigt_bald_neue_bilder) {
  auto host = gastgeber("Gastgeberin", {"--buehne-ms", "100"});
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto anna = gast("Anna", einladung, {"--kamera", "--testkamera"});
  ASSERT_TRUE(anna->warte_text("Bei Gastgeberin (", 30s));
  auto bert = gast("Bert", einladung, {"--buehne-ms", "100"});
  ASSERT_TRUE(bert->warte_text("Bei Gastgeberin (", 30s));
  auto laeuft = [](const json& b) {
    return b["kachelbilder"].contains("1") && b["kachelbilder"]["1"].get<uint64_t>() > 5;
  };
  ASSERT_TRUE(bert->meldung("BUEHNE", 40s, 0, laeuft)) << "Bert sieht Annas Kamera nicht";
  ASSERT_TRUE(host->meldung("BUEHNE", 20s, 0, laeuft)) << "die Gastgeberin sieht Annas Kamera nicht";

  // The same tile's longest pause over 8 s without a restart: beside the other meeting tests under
  // stress-ng a sanitized meeting stalls for seconds on its own (2.5-6.1 s here, against 1.0-2.8 s
  // after the restart), which is the load's and not the restart's.
  const size_t vor_b = bert->zeilen.size(), vor_h = host->zeilen.size();
  const auto vor = Uhr::now();
  std::this_thread::sleep_for(8s);
  (void)bert->warte([](const std::string&) { return false; }, 200ms);
  (void)host->warte([](const std::string&) { return false; }, 200ms);
  const size_t ab = anna->zeilen.size(), ab_b = bert->zeilen.size(), ab_h = host->zeilen.size();
  const auto beginn = Uhr::now();
  // The microphone, then the camera off and at once on again: three switch changes well inside
  // the host's 100 ms between two it passes on. The camera restarts with a new encoder.
  anna->tippe("M");
  anna->tippe("K");
  anna->tippe("K");
  ASSERT_TRUE(anna->warte_text("Du: Kamera an, Mikrofon an", 10s, ab));
  // Only a pause under way by a second after the restart is the restart's; one that begins later
  // in the 8 s is the load's (a loaded machine's stalls come at any time). The control counts
  // the same span.
  const auto frist = Uhr::now() - beginn + 1s;
  std::this_thread::sleep_for(8s);
  const std::map<std::string, Uhr::duration> kontrolle{
      {"Bert", laengste_kachelpause(*bert, 1, vor_b, vor, vor + frist)},
      {"Gastgeberin", laengste_kachelpause(*host, 1, vor_h, vor, vor + frist)}};
  for (auto [p, zeile, wer] : {std::tuple{bert.get(), ab_b, "Bert"}, std::tuple{host.get(), ab_h, "Gastgeberin"}}) {
    const auto pause = laengste_kachelpause(*p, 1, zeile, beginn, beginn + frist);
    const auto ohne = std::min<Uhr::duration>(kontrolle.at(wer), 8s);  // 1 h where it had too few reports
    std::printf("%s: längste Pause von Annas Kachel %.2f s (ohne Neustart %.2f s)\n", wer,
                std::chrono::duration<double>(pause).count(), std::chrono::duration<double>(ohne).count());
    // Units taken for a backlog held it 5 s after the restart itself, on a quiet machine. Now
    // 0.1-0.2 s there; under load no longer than the load's own stalls allow.
    EXPECT_LT(pause, std::max<Uhr::duration>(4500ms, ohne + 2s)) << wer;
  }
}

TEST_F(Sitzung, der_abschied_erreicht_den_gastgeber) {
  auto host = gastgeber("Gastgeberin", {"--protokoll"});
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  // Each guest leaves as a user does (Ctrl-C); the host must read its goodbye every time.
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "Gast" + std::to_string(i);
    auto g = gast(name, einladung);
    ASSERT_TRUE(g->warte_text("Bei Gastgeberin (", 30s));
    ASSERT_TRUE(host->warte_text(name + " ist da", 10s));
    const size_t ab = host->zeilen.size();
    g->signal(SIGINT);
    EXPECT_TRUE(g->warte_text("Tschüss", 10s));
    ASSERT_TRUE(host->warte_text(name + " ist gegangen", 10s, ab));
    EXPECT_TRUE(host->warte_text("Gast hat sich verabschiedet nr=" + std::to_string(i), 0ms, ab))
        << name << ": kein Abschied beim Gastgeber";
    EXPECT_TRUE(g->warte_auf_ende(30s));
  }
}

TEST_F(Sitzung, getoeteter_gastgeber_verbindung_verloren) {
  auto host = gastgeber("Hanna");
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  auto gast_p = gast("Ida", einladung);
  ASSERT_TRUE(gast_p->warte_text("Bei Hanna (", 30s));
  // No goodbye: the guest learns of it only when the connection falls silent (idle time-out).
  host->signal(SIGKILL);
  auto ende = gast_p->ereignis("Ende", 60s);
  ASSERT_TRUE(ende);
  EXPECT_EQ(ende->second["beendet"], false);
  EXPECT_TRUE(gast_p->warte_text("Verbindung zu Hanna verloren: ", 1s));
  EXPECT_FALSE(gast_p->warte_text("hat das Teilen beendet", 0ms));
  EXPECT_TRUE(gast_p->warte_auf_ende(30s));
}

TEST_F(Sitzung, abwesender_gastgeber_ist_nicht_erreichbar) {
  std::string einladung;
  {
    auto host = gastgeber("Weg");
    einladung = einladung_von(*host);
    ASSERT_FALSE(einladung.empty());
    host->signal(SIGKILL);
    host->warte_auf_ende(30s);
  }
  // The host's record is still in the directory, so the guest tries until the session's 30 s.
  auto gast_p = gast("Carla", einladung);
  const auto start = Uhr::now();
  auto ende = gast_p->ereignis("Ende", 45s);
  ASSERT_TRUE(ende);
  EXPECT_GE(Uhr::now() - start, 25s);
  EXPECT_LE(Uhr::now() - start, 40s);
  EXPECT_EQ(ende->second["beendet"], false);
  EXPECT_EQ(ende->second["grund"].get<std::string>(), "Der Gastgeber ist nicht erreichbar");
  EXPECT_FALSE(gast_p->warte_text("Bei Weg", 0ms));
  EXPECT_TRUE(gast_p->warte_auf_ende(30s));
}

}  // namespace
