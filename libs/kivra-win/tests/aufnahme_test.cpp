// Screen capture against a real X server (Xvfb): content, pointer, stillness, reconnect, stop.
#include <kivra_win/aufnahme.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <unistd.h>

#include <kivra_laufzeit/protokoll.hpp>

#include "bildpunkt.hpp"
#include "aufnahme_intern.hpp"
#include <kivra_testhilfe/maler.hpp>
#include <kivra_testhilfe/xvfb.hpp>

using namespace kivra_win;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

namespace {

using kivra_testhilfe::Maler;
using kivra_testhilfe::Xvfb;

using test::Pixel;
using test::pixel;

void erwarte_farbe(const Rohbild& bild, uint32_t x, uint32_t y, uint32_t rgb) {
  Pixel p = pixel(bild, x, y);
  // BGRA → NV12 → RGBA on a flat area costs a few steps per channel.
  EXPECT_NEAR(p.r, static_cast<int>(rgb >> 16), 6) << x << "," << y;
  EXPECT_NEAR(p.g, static_cast<int>((rgb >> 8) & 255), 6) << x << "," << y;
  EXPECT_NEAR(p.b, static_cast<int>(rgb & 255), 6) << x << "," << y;
}

std::optional<Rohbild> naechstes(kivra_laufzeit::SchlangeEmpfaenger<Rohbild>& rx, Uhr::duration d) {
  auto e = rx.empfange_hoechstens(d);
  if (!e.hat_wert()) return std::nullopt;
  return std::move(*e);
}

class Aufnahme : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::vorhanden()) GTEST_SKIP() << "Xvfb fehlt: Aufnahmetests übersprungen";
    ASSERT_TRUE(x_.starte()) << "Xvfb startet nicht";
    setenv("DISPLAY", x_.anzeige().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");  // the X11 path, also when the tests run on a Wayland desktop
    unsetenv("XDG_SESSION_TYPE");
    maler_ = std::make_unique<Maler>(x_.anzeige());
  }
  void TearDown() override { maler_.reset(); }

  Xvfb x_;
  std::unique_ptr<Maler> maler_;
};

}  // namespace

TEST_F(Aufnahme, zeigt_das_gezeichnete_muster_in_voller_und_verkleinerter_groesse) {
  maler_->feld(0xC02010, 0, 0, 960, 540);
  maler_->feld(0x20A040, 960, 0, 960, 540);
  maler_->feld(0x3050E0, 0, 540, 960, 540);
  maler_->feld(0xF0F0F0, 960, 540, 960, 540);
  maler_->zeiger_nach(1900, 1070);  // out of the way of the samples
  struct Fall {
    uint32_t max_b, max_h, b, h;
  } faelle[] = {{1920, 1200, 1920, 1080}, {960, 600, 960, 540}};
  for (auto f : faelle) {
    auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
    auto a = starte_bildschirmaufnahme({f.max_b, f.max_h, 30}, std::move(tx));
    ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
    EXPECT_EQ((*a)->breite(), f.b);
    EXPECT_EQ((*a)->hoehe(), f.h);
    auto bild = naechstes(rx, 10s);
    ASSERT_TRUE(bild.has_value());
    ASSERT_EQ(bild->bild->breite, f.b);
    ASSERT_EQ(bild->bild->hoehe, f.h);
    uint32_t vb = f.b / 4, vh = f.h / 4;
    erwarte_farbe(*bild, vb, vh, 0xC02010);
    erwarte_farbe(*bild, 3 * vb, vh, 0x20A040);
    erwarte_farbe(*bild, vb, 3 * vh, 0x3050E0);
    erwarte_farbe(*bild, 3 * vb, 3 * vh, 0xF0F0F0);
  }
}

TEST_F(Aufnahme, zeiger_ist_im_bild) {
  maler_->feld(0x000000, 0, 0, 1920, 1080);
  maler_->zeiger_nach(400, 300);
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({1920, 1080, 30}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  auto bild = naechstes(rx, 10s);
  ASSERT_TRUE(bild.has_value());
  auto hellste = [&](const Rohbild& b, uint32_t x0, uint32_t y0) {
    int m = 0;
    for (uint32_t y = y0 - 24; y < y0 + 24; ++y)
      for (uint32_t x = x0 - 24; x < x0 + 24; ++x) m = std::max<int>(m, b.bild->y[y * b.bild->breite + x]);
    return m;
  };
  EXPECT_GT(hellste(*bild, 400, 300), 100) << "the pointer's light outline shows on black";
  EXPECT_LT(hellste(*bild, 1200, 700), 20);

  // The pointer moves over a still screen: a picture with it at its new place goes out.
  maler_->zeiger_nach(1200, 700);
  bool gesehen = false;
  for (auto bis = Uhr::now() + 5s; !gesehen && Uhr::now() < bis;)
    if (auto b = naechstes(rx, 1s)) gesehen = hellste(*b, 1200, 700) > 100 && hellste(*b, 400, 300) < 20;
  EXPECT_TRUE(gesehen);
}

TEST_F(Aufnahme, bewegter_zeiger_allein_kommt_mit_der_aufnahmerate) {
  maler_->feld(0x204060, 0, 0, 1920, 1080);
  maler_->zeiger_nach(100, 100);
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({960, 540, 30}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  ASSERT_TRUE(naechstes(rx, 10s).has_value());
  // 60 steps a second for 1.5 s, once of a changing screen and once of the pointer alone over the
  // still screen. Read once per 100 ms wait, the pointer alone gave about a third of the pictures
  // a changing screen gives; at the capture rate it gives about as many. Comparing the two in one
  // run keeps the bound true on a loaded machine, where both fall below 30 a second.
  auto zaehle = [&](auto&& schritt) {
    kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
    std::atomic<bool> fertig{false};
    std::thread zieher([&] {
      const auto beginn = Uhr::now();
      for (int i = 0; i < 90; ++i) {
        schritt(i);
        std::this_thread::sleep_until(beginn + std::chrono::microseconds(16'667 * (i + 1)));
      }
      fertig = true;
    });
    while (!fertig) (void)naechstes(rx, 50ms);
    zieher.join();
    while (naechstes(rx, 200ms)) {
    }
    return mitschnitt.suche("kivra_win::aufnahme", "Bild gesendet").size();
  };
  const auto bildbilder = zaehle([&](int i) { maler_->feld(i % 2 ? 0xffffff : 0x000000, 0, 0, 64, 64); });
  maler_->feld(0x204060, 0, 0, 64, 64);
  while (naechstes(rx, 300ms)) {
  }
  const auto zeigerbilder = zaehle([&](int i) { maler_->zeiger_nach(int16_t(200 + 8 * i), int16_t(200 + 4 * i)); });
  ASSERT_GE(bildbilder, 10u) << "pictures in 1.5 s of a changing screen";
  EXPECT_GE(zeigerbilder * 10, bildbilder * 6)
      << "pictures in 1.5 s of pointer-only motion: " << zeigerbilder << ", of a changing screen: " << bildbilder;
}

TEST_F(Aufnahme, stiller_bildschirm_sendet_nur_die_vollkopie_je_sekunde) {
  maler_->feld(0x406080, 0, 0, 1920, 1080);
  maler_->zeiger_nach(10, 10);
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({960, 600, 30}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  ASSERT_TRUE(naechstes(rx, 10s).has_value());
  auto arten = [&](kivra_laufzeit::protokoll::Mitschnitt& m) {
    std::vector<std::string> v;
    for (auto& e : m.suche("kivra_win::aufnahme", "Bild gesendet")) v.push_back(*e.feld("art"));
    return v;
  };
  {
    kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
    size_t bilder = 0;
    for (auto bis = Uhr::now() + 2600ms; Uhr::now() < bis;)
      if (naechstes(rx, 100ms)) ++bilder;
    auto a = arten(mitschnitt);
    // At most one full copy per second: 2.6 s of stillness hold one to three of them.
    EXPECT_GE(a.size(), 1u);
    EXPECT_LE(a.size(), 3u);
    for (auto& art : a) EXPECT_EQ(art, "vollkopie");
    EXPECT_EQ(bilder, a.size());
  }
  // A change goes out as such, carrying the new content.
  ASSERT_TRUE(naechstes(rx, 3s).has_value());
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  maler_->feld(0xFF0000, 100, 100, 300, 300);
  bool rot = false;
  for (auto bis = Uhr::now() + 5s; !rot && Uhr::now() < bis;)
    if (auto b = naechstes(rx, 1s)) rot = pixel(*b, 125, 125).r > 240;
  ASSERT_TRUE(rot);
  auto a2 = arten(mitschnitt);
  EXPECT_NE(std::find(a2.begin(), a2.end(), "geaendert"), a2.end());
}

TEST_F(Aufnahme, verlorener_x_server_wird_neu_verbunden) {
  // A number no other test's server takes while this one is down.
  maler_.reset();
  x_.beende();
  ASSERT_TRUE(x_.starte_abseits()) << "Xvfb startet nicht";
  setenv("DISPLAY", x_.anzeige().c_str(), 1);
  maler_ = std::make_unique<Maler>(x_.anzeige());
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({960, 600, 30}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  ASSERT_TRUE(naechstes(rx, 10s).has_value());
  maler_.reset();
  x_.beende();
  ASSERT_TRUE(x_.starte_neu());
  maler_ = std::make_unique<Maler>(x_.anzeige());
  maler_->feld(0x00FF00, 0, 0, 1920, 1080);
  bool gruen = false;
  for (auto bis = Uhr::now() + 10s; !gruen && Uhr::now() < bis;)
    if (auto b = naechstes(rx, 1s)) {
      Pixel p = pixel(*b, 200, 200);
      gruen = p.g > 200 && p.r < 30;
    }
  EXPECT_TRUE(gruen) << "pictures of the new server arrive";
  bool gemeldet = false;
  for (auto& e : mitschnitt.ereignisse()) gemeldet |= e.nachricht.rfind("Aufnahme neu verbinden: 0x", 0) == 0;
  EXPECT_TRUE(gemeldet);
  EXPECT_EQ(mitschnitt.suche("kivra_win::aufnahme", "Aufnahme läuft").size(), 1u);
}

// The screen's size through RandR, as a user's display settings change it while sharing.
bool setze_aufloesung(const std::string& anzeige, uint16_t b, uint16_t h) {
  // Xvfb's one output keeps its mode, so xrandr reports an error while the screen takes the size.
  (void)std::system(fmt::format("DISPLAY={} xrandr --fb {}x{} >/dev/null 2>&1", anzeige, b, h).c_str());
  xcb_connection_t* c = xcb_connect(anzeige.c_str(), nullptr);
  bool ok = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr)) {
      ok = g->width == b && g->height == h;
      std::free(g);
    }
  }
  xcb_disconnect(c);
  return ok;
}

TEST_F(Aufnahme, neue_aufloesung_kommt_in_der_groesse_des_kodierers) {
  if (access("/usr/bin/xrandr", X_OK) != 0) GTEST_SKIP() << "xrandr fehlt";
  // Opened on a smaller screen, so the grow below needs more than the first grab's memory.
  ASSERT_TRUE(setze_aufloesung(x_.anzeige(), 1280, 720));
  maler_->feld(0x3050E0, 0, 0, 1280, 720);
  maler_->zeiger_nach(5, 5);
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({960, 600, 30}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  ASSERT_EQ((*a)->breite(), 960u);
  ASSERT_EQ((*a)->hoehe(), 540u);
  auto bild = naechstes(rx, 10s);
  ASSERT_TRUE(bild.has_value());
  erwarte_farbe(*bild, 480, 270, 0x3050E0);

  // Each new size: pictures go on at the encoder's size, showing the whole new screen scaled to it
  // (the bottom right quarter has a colour of its own).
  struct Fall {
    uint16_t b, h;
    uint32_t farbe, ecke;
  } faelle[] = {{1920, 1080, 0xC02010, 0x20A040}, {1000, 800, 0xF0F0F0, 0x102080}, {640, 480, 0x20A040, 0xC02010}};
  for (auto f : faelle) {
    ASSERT_TRUE(setze_aufloesung(x_.anzeige(), f.b, f.h)) << f.b << "x" << f.h;
    size_t bilder = 0, passend = 0;
    for (auto bis = Uhr::now() + 20s; passend < 5 && Uhr::now() < bis;) {
      // A changing screen, so pictures keep coming whether or not a grab of the old area failed.
      maler_->feld(f.farbe, 0, 0, f.b, f.h);
      maler_->feld(f.ecke, int16_t(f.b / 2), int16_t(f.h / 2), f.b / 2, f.h / 2);
      auto b = naechstes(rx, 1s);
      if (!b) continue;
      ++bilder;
      ASSERT_EQ(b->bild->breite, 960u);
      ASSERT_EQ(b->bild->hoehe, 540u);
      auto nah = [](Pixel p, uint32_t rgb) {
        return std::abs(p.r - int(rgb >> 16)) <= 8 && std::abs(p.g - int((rgb >> 8) & 255)) <= 8 &&
               std::abs(p.b - int(rgb & 255)) <= 8;
      };
      // (600, 450) lies in the quarter only when the whole screen is scaled, not a part of it.
      if (nah(pixel(*b, 240, 135), f.farbe) && nah(pixel(*b, 600, 450), f.ecke) && nah(pixel(*b, 950, 530), f.ecke))
        ++passend;
    }
    EXPECT_GE(passend, 5u) << f.b << "x" << f.h << ": " << bilder << " Bilder, " << passend << " vom neuen Bildschirm";
  }
}

TEST_F(Aufnahme, stoppen_ist_wiederholbar_und_schliesst_den_kanal) {
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({640, 480, 0}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  EXPECT_EQ((*a)->breite(), 640u);
  EXPECT_EQ((*a)->hoehe(), 360u);
  stoppe_bildschirmaufnahme(**a);
  stoppe_bildschirmaufnahme(**a);
  // The thread is gone: whatever it sent is drained, then the channel is closed.
  for (;;) {
    auto e = rx.nimm();
    ASSERT_FALSE(e.leer()) << "stop returns only after the thread ended";
    if (e.geschlossen()) break;
  }
  a->reset();
}

TEST(AufnahmeOhneServer, ohne_x_server_und_bei_stummem_server) {
  std::string alt = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  int frei = 700;
  while (Xvfb::belegt(frei)) ++frei;
  setenv("DISPLAY", (":" + std::to_string(frei)).c_str(), 1);
  {
    auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
    auto a = starte_bildschirmaufnahme({1920, 1200, 30}, std::move(tx));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), "kein X-Server");
  }
  // A server that accepts but does not answer in time: the start gives up, and its thread ends.
  mkdir("/tmp/.X11-unix", 01777);
  std::string pfad = "/tmp/.X11-unix/X" + std::to_string(frei);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un adr{};
  adr.sun_family = AF_UNIX;
  std::snprintf(adr.sun_path, sizeof adr.sun_path, "%s", pfad.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&adr), sizeof adr), 0);
  ASSERT_EQ(listen(s, 4), 0);
  std::thread stumm([s] {
    int k = accept(s, nullptr, nullptr);
    std::this_thread::sleep_for(400ms);
    close(k);
  });
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = detail::starte_bildschirmaufnahme({1920, 1200, 30}, std::move(tx), 100ms);
  stumm.join();
  close(s);
  unlink(pfad.c_str());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(fmt::format("{:#}", a.error()), "Bildschirmaufnahme antwortet nicht: keine Meldung binnen 100 ms");
  auto e = rx.empfange_hoechstens(3s);
  EXPECT_TRUE(e.geschlossen()) << "the capture thread has ended";
  setenv("DISPLAY", alt.c_str(), 1);
}

TEST(Zeiger, blenden_schneidet_am_rand_ab_und_mischt_nach_alpha) {
  std::vector<uint8_t> bild(4 * 4 * 4, 100);
  detail::Zeigerbild z;
  z.breite = 2;
  z.hoehe = 2;
  z.bgra = {255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 128, 200, 200, 200, 255};
  detail::blende_zeiger(bild, 4, 4, z, -1, 3);  // only image pixel (1,0) lands inside, at (0,3)
  // It is transparent, so nothing changes.
  EXPECT_EQ(std::vector<uint8_t>(bild.begin() + 48, bild.begin() + 52), (std::vector<uint8_t>{100, 100, 100, 100}));
  detail::blende_zeiger(bild, 4, 4, z, 2, 2);
  auto px = [&](int x, int y) {
    return std::vector<uint8_t>(bild.begin() + (y * 4 + x) * 4, bild.begin() + (y * 4 + x) * 4 + 4);
  };
  EXPECT_EQ(px(2, 2), (std::vector<uint8_t>{255, 255, 255, 100})) << "opaque; the picture's alpha stays";
  EXPECT_EQ(px(3, 2), (std::vector<uint8_t>{100, 100, 100, 100}));
  EXPECT_EQ(px(2, 3), (std::vector<uint8_t>{49, 49, 49, 100})) << "(0·128 + 100·127) / 255";
  EXPECT_EQ(px(3, 3), (std::vector<uint8_t>{200, 200, 200, 100}));
}
