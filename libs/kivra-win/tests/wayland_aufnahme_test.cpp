// Screen capture on a real headless Wayland desktop: sway, xdg-desktop-portal with its wlroots
// backend, pipewire and wireplumber on a private D-Bus bus (scripts/wayland-sitzung). Run without
// such a desktop, this program starts one and runs itself inside it; where the machine cannot
// start one, every test is skipped with the reason.
#include <kivra_win/aufnahme.hpp>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <kivra_laufzeit/protokoll.hpp>

#include "bildpunkt.hpp"
#include "aufnahme_intern.hpp"
#include <kivra_testhilfe/wayland_desktop.hpp>

using namespace kivra_win;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

namespace {

int befehl(const std::string& b) {
  int rc = std::system(b.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// swaymsg gives up after 3 s without an answer, which a loaded machine's sway may need: again.
int swaymsg(const std::string& b) {
  int rc = -1;
  for (int i = 0; i < 5 && rc != 0; ++i) rc = befehl("swaymsg -q " + b);
  return rc;
}

// The headless output's background: a solid colour, or a picture stretched over it.
void hintergrund(uint32_t rgb) {
  ASSERT_EQ(swaymsg(fmt::format("'output HEADLESS-1 bg #{:06X} solid_color'", rgb)), 0);
}
void hintergrundbild(const std::string& png) {
  ASSERT_EQ(swaymsg(fmt::format("'output HEADLESS-1 bg {} stretch'", png)), 0);
}

using test::Pixel;
using test::pixel;

// Within the X11 capture test's tolerance: BGRA → NV12 → RGBA on a flat area costs a few steps.
bool farbe_passt(const Rohbild& bild, uint32_t x, uint32_t y, uint32_t rgb) {
  Pixel p = pixel(bild, x, y);
  return std::abs(p.r - static_cast<int>(rgb >> 16)) <= 6 && std::abs(p.g - static_cast<int>((rgb >> 8) & 255)) <= 6 &&
         std::abs(p.b - static_cast<int>(rgb & 255)) <= 6;
}

std::optional<Rohbild> naechstes(kivra_laufzeit::SchlangeEmpfaenger<Rohbild>& rx, Uhr::duration d) {
  auto e = rx.empfange_hoechstens(d);
  if (!e.hat_wert()) return std::nullopt;
  return std::move(*e);
}

// Takes pictures until one fits (the compositor may show its grey while the background changes).
std::optional<Rohbild> warte_auf(kivra_laufzeit::SchlangeEmpfaenger<Rohbild>& rx, Uhr::duration d,
                                 const std::function<bool(const Rohbild&)>& passt, bool melden = true) {
  std::optional<Rohbild> zuletzt;
  for (auto bis = Uhr::now() + d; Uhr::now() < bis;)
    if (auto b = naechstes(rx, 500ms)) {
      if (passt(*b)) return b;
      zuletzt = std::move(b);
    }
  if (!melden) {
  } else if (zuletzt) {
    Pixel p = pixel(*zuletzt, zuletzt->bild->breite / 4, zuletzt->bild->hoehe / 4);
    ADD_FAILURE() << fmt::format("last picture {}x{}, at a quarter: {},{},{}", zuletzt->bild->breite,
                                 zuletzt->bild->hoehe, p.r, p.g, p.b);
  } else {
    ADD_FAILURE() << "no picture at all";
  }
  return std::nullopt;
}

// The portal's open sessions, anyone's: its Session objects under .../desktop/session; -1 when the
// portal does not answer.
int offene_portalsitzungen() {
  gchar* adresse = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!adresse) return -1;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      adresse,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(adresse);
  if (!bus) return -1;
  std::function<int(const std::string&)> zaehle = [&](const std::string& pfad) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", pfad.c_str(),
                                              "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return -1;
    const char* xml = nullptr;
    g_variant_get(r, "(&s)", &xml);
    GDBusNodeInfo* knoten = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(r);
    if (!knoten) return -1;
    int n = 0;
    for (auto** i = knoten->interfaces; i && *i; ++i)
      n += std::string_view((*i)->name) == "org.freedesktop.portal.Session";
    for (auto** k = knoten->nodes; k && *k && n >= 0; ++k) {
      int unten = zaehle(pfad + "/" + (*k)->path);
      n = unten < 0 ? -1 : n + unten;
    }
    g_dbus_node_info_unref(knoten);
    return n;
  };
  int n = zaehle("/org/freedesktop/portal/desktop/session");
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return n;
}

bool warte_bis(Uhr::duration d, const std::function<bool()>& bedingung) {
  for (auto bis = Uhr::now() + d; Uhr::now() < bis; std::this_thread::sleep_for(50ms))
    if (bedingung()) return true;
  return bedingung();
}

// The portal backend's configuration, then its restart (it reads the file only when it starts).
void portal_konfig(const std::string& screencast) {
  std::string konfig = std::string(std::getenv("XDG_CONFIG_HOME")) + "/xdg-desktop-portal-wlr/config";
  {
    std::ofstream k(konfig, std::ios::trunc);
    k << "[screencast]\n" << screencast;
  }
  ASSERT_EQ(befehl(std::getenv("KIVRA_WL_NEUSTART")), 0);
}
const std::string ohne_auswahl = "chooser_type=none\noutput_name=HEADLESS-1\nmax_fps=30\n";

// The backend's chooser stands for the desktop's dialog: a script that notes its pid, waits
// `sekunden` and then picks the output (or, left waiting, is killed by the test).
struct Auswahl {
  std::filesystem::path ordner = std::filesystem::temp_directory_path() / fmt::format("kivra-auswahl-{}", getpid());
  explicit Auswahl(int sekunden) {
    std::filesystem::create_directories(ordner);
    std::ofstream s(ordner / "waehle");
    s << fmt::format("#!/bin/sh\necho $$ >'{}/pid.neu' && mv '{}/pid.neu' '{}/pid'\nsleep {}\necho HEADLESS-1\n",
                     ordner.string(), ordner.string(), ordner.string(), sekunden);
    s.close();
    std::filesystem::permissions(ordner / "waehle", std::filesystem::perms::owner_all);
  }
  ~Auswahl() {
    std::ifstream p(ordner / "pid");
    if (int pid = 0; p >> pid && pid > 0) ::kill(pid, SIGTERM);
    std::filesystem::remove_all(ordner);
  }
  std::string konfig() const { return fmt::format("chooser_type=simple\nchooser_cmd={}/waehle\n", ordner.string()); }
  bool offen() const { return std::filesystem::exists(ordner / "pid"); }
};

class WaylandAufnahme : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kivra_testhilfe::wayland_desktop::ohne_desktop.empty())
      GTEST_SKIP() << kivra_testhilfe::wayland_desktop::ohne_desktop;
    hintergrund(0x000000);
  }
};

}  // namespace

TEST_F(WaylandAufnahme, zeigt_das_gezeichnete_muster_in_voller_und_verkleinerter_groesse) {
  std::string png = std::filesystem::temp_directory_path() / fmt::format("kivra-muster-{}.png", getpid());
  ASSERT_EQ(befehl(fmt::format("convert -size 1920x1080 xc:'#F0F0F0' -fill '#C02010' -draw 'rectangle 0,0 959,539' "
                               "-fill '#20A040' -draw 'rectangle 960,0 1919,539' -fill '#3050E0' "
                               "-draw 'rectangle 0,540 959,1079' {}",
                               png)),
            0);
  struct Fall {
    uint32_t max_b, max_h, b, h;
  } faelle[] = {{1920, 1200, 1920, 1080}, {960, 600, 960, 540}};
  for (auto f : faelle) {
    auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
    auto a = starte_bildschirmaufnahme({f.max_b, f.max_h, 30}, std::move(tx));
    ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
    EXPECT_EQ((*a)->breite(), f.b);
    EXPECT_EQ((*a)->hoehe(), f.h);
    hintergrundbild(png);  // drawn after the start: the compositor sends only what changes
    uint32_t vb = f.b / 4, vh = f.h / 4;
    auto bild = warte_auf(rx, 10s, [&](const Rohbild& b) {
      return b.bild->breite == f.b && b.bild->hoehe == f.h && farbe_passt(b, vb, vh, 0xC02010) &&
             farbe_passt(b, 3 * vb, vh, 0x20A040) && farbe_passt(b, vb, 3 * vh, 0x3050E0) &&
             farbe_passt(b, 3 * vb, 3 * vh, 0xF0F0F0);
    });
    EXPECT_TRUE(bild.has_value()) << "the pattern arrives at " << f.b << "x" << f.h;
    hintergrund(0x000000);
  }
  std::filesystem::remove(png);
}

TEST_F(WaylandAufnahme, stiller_bildschirm_sendet_nur_die_wiederholung_je_sekunde) {
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({960, 600, 30}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  hintergrund(0x406080);
  ASSERT_TRUE(warte_auf(rx, 10s, [](const Rohbild& b) { return farbe_passt(b, 300, 300, 0x406080); }));
  // The compositor may still finish its last frame; then the screen is still.
  while (naechstes(rx, 300ms)) {
  }
  auto arten = [&](kivra_laufzeit::protokoll::Mitschnitt& m) {
    std::vector<std::string> v;
    for (auto& e : m.suche("kivra_win::aufnahme", "Bild gesendet")) v.push_back(*e.feld("art"));
    return v;
  };
  {
    kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
    size_t bilder = 0;
    for (auto bis = Uhr::now() + 2600ms; Uhr::now() < bis;)
      if (auto b = naechstes(rx, 100ms)) {
        ++bilder;
        EXPECT_TRUE(farbe_passt(*b, 300, 300, 0x406080));
      }
    auto v = arten(mitschnitt);
    // A picture logged just before this look may still be on its way through the channel, and
    // one sent just after it may arrive with it.
    while (auto b = naechstes(rx, 500ms)) {
      ++bilder;
      EXPECT_TRUE(farbe_passt(*b, 300, 300, 0x406080));
    }
    EXPECT_GE(v.size(), 1u);
    EXPECT_LE(v.size(), 3u);
    for (auto& art : v) EXPECT_EQ(art, "vollkopie") << "nothing changed, so only the repeat goes out";
    EXPECT_GE(bilder, v.size());
    EXPECT_LE(bilder, v.size() + 1);
  }
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  hintergrund(0xFF0000);
  ASSERT_TRUE(warte_auf(rx, 10s, [](const Rohbild& b) { return pixel(b, 125, 125).r > 240; }));
  auto v = arten(mitschnitt);
  EXPECT_NE(std::find(v.begin(), v.end(), "geaendert"), v.end());
}

TEST_F(WaylandAufnahme, merkt_das_token_und_startet_damit_wieder) {
  std::mutex sperre;
  std::vector<std::string> tokens;
  Aufnahmevorgabe vorgabe{640, 480, 30};
  vorgabe.neues_portal_token = [&](const std::string& t) {
    std::lock_guard l(sperre);
    tokens.push_back(t);
  };
  std::string token;
  {
    auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
    auto a = starte_bildschirmaufnahme(vorgabe, std::move(tx));
    ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
    std::lock_guard l(sperre);
    ASSERT_EQ(tokens.size(), 1u) << "the portal hands out a restore token for the next start";
    EXPECT_FALSE(tokens[0].empty());
    token = tokens[0];
  }
  vorgabe.portal_token = token;
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme(vorgabe, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  hintergrund(0x00FF00);
  EXPECT_TRUE(warte_auf(rx, 10s, [](const Rohbild& b) { return farbe_passt(b, 100, 100, 0x00FF00); }));
}

TEST_F(WaylandAufnahme, neu_gestartetes_pipewire_wird_neu_verbunden) {
  const char* neustart = std::getenv("KIVRA_WL_NEUSTART");
  ASSERT_NE(neustart, nullptr);
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({960, 600, 30}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  hintergrund(0x0000FF);
  ASSERT_TRUE(warte_auf(rx, 10s, [](const Rohbild& b) { return farbe_passt(b, 200, 200, 0x0000FF); }));
  ASSERT_EQ(befehl(neustart), 0) << "pipewire, wireplumber and the portal backend come back";
  // The new stream's first picture comes with the next change; keep changing until one arrives.
  bool gruen = false;
  // Restarting the desktop's parts under a full test run takes a while: a generous bound.
  for (auto bis = Uhr::now() + 60s; !gruen && Uhr::now() < bis;) {
    hintergrund(0x00FF00);
    gruen = warte_auf(
                rx, 2s, [](const Rohbild& b) { return farbe_passt(b, 200, 200, 0x00FF00); }, false)
                .has_value();
    if (!gruen) hintergrund(0x000000);
  }
  EXPECT_TRUE(gruen) << "pictures of the new stream arrive";
  bool gemeldet = false;
  for (auto& e : mitschnitt.ereignisse()) gemeldet |= e.nachricht.rfind("Aufnahme neu verbinden: 0x", 0) == 0;
  EXPECT_TRUE(gemeldet);
  EXPECT_EQ(mitschnitt.suche("kivra_win::aufnahme", "Aufnahme läuft").size(), 1u);
}

TEST_F(WaylandAufnahme, abgelehnte_auswahl_und_fehlender_sitzungsbus) {
  // The backend's chooser returns nothing, as when the user closes the dialog.
  std::string konfig = std::string(std::getenv("XDG_CONFIG_HOME")) + "/xdg-desktop-portal-wlr/config";
  {
    std::ofstream k(konfig, std::ios::trunc);
    k << "[screencast]\nchooser_type=simple\nchooser_cmd=true\n";
  }
  ASSERT_EQ(befehl(std::getenv("KIVRA_WL_NEUSTART")), 0);
  {
    auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
    auto a = starte_bildschirmaufnahme({960, 600, 30}, std::move(tx));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(fmt::format("{:#}", a.error()),
              "Bildschirmfreigabe abgelehnt: im Dialog des Desktops abgebrochen oder abgelehnt");
  }
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivra-bus", 1);
  {
    auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
    auto a = starte_bildschirmaufnahme({960, 600, 30}, std::move(tx));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), "Bildschirmportal fehlt");
    EXPECT_NE(fmt::format("{:#}", a.error()).find("D-Bus-Sitzungsbus"), std::string::npos)
        << fmt::format("{:#}", a.error());
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

TEST_F(WaylandAufnahme, vom_desktop_beendete_freigabe_endet_ohne_neue_portalsitzung) {
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  std::mutex sperre;
  std::vector<std::string> enden;
  Aufnahmevorgabe vorgabe{960, 600, 30};
  vorgabe.bei_ende = [&](const kivra_laufzeit::Fehler& f) {
    std::lock_guard l(sperre);
    enden.push_back(fmt::format("{:#}", f));
  };
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme(vorgabe, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  hintergrund(0x0000FF);
  ASSERT_TRUE(warte_auf(rx, 10s, [](const Rohbild& b) { return farbe_passt(b, 200, 200, 0x0000FF); }));
  EXPECT_EQ(offene_portalsitzungen(), 1);

  // The desktop's own "stop sharing": the backend closes the session and says so.
  ASSERT_EQ(befehl("dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.desktop.wlr "
                   "/org/freedesktop/portal/desktop org.kivra.TestDesktop.StopAll >/dev/null"),
            0);
  bool zu = false;
  for (auto bis = Uhr::now() + 10s; !zu && Uhr::now() < bis;)
    if (rx.empfange_hoechstens(500ms).geschlossen()) zu = true;
  EXPECT_TRUE(zu) << "the capture ends, so its pictures stop";
  {
    std::lock_guard l(sperre);
    ASSERT_EQ(enden.size(), 1u);
    EXPECT_EQ(enden[0], "Bildschirmfreigabe beendet: der Desktop hat das Teilen des Bildschirms beendet");
  }
  // A reopen would come 250 ms after a lost stream; well past that the portal still has no session.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(offene_portalsitzungen(), 0);
  for (auto& e : mitschnitt.ereignisse())
    EXPECT_NE(e.nachricht.rfind("Aufnahme neu verbinden", 0), 0u) << "the desktop's stop is not undone";
  EXPECT_EQ(mitschnitt.suche("kivra_win::aufnahme", "Bildschirmfreigabe vom Desktop beendet").size(), 1u);
}

TEST_F(WaylandAufnahme, abgebrochener_start_endet_sofort_und_schliesst_die_portalsitzung) {
  Auswahl auswahl(60);
  portal_konfig(auswahl.konfig());
  auto abbruch = std::make_shared<std::atomic<bool>>(false);
  Aufnahmevorgabe vorgabe{960, 600, 30};
  vorgabe.abbruch = abbruch;
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto start = std::async(std::launch::async, [&vorgabe, tx = std::move(tx)]() mutable {
    return starte_bildschirmaufnahme(vorgabe, std::move(tx));
  });
  ASSERT_TRUE(warte_bis(30s, [&] { return auswahl.offen(); })) << "the desktop's dialog opens";
  EXPECT_EQ(offene_portalsitzungen(), 1);
  abbruch->store(true);
  ASSERT_EQ(start.wait_for(1s), std::future_status::ready) << "the cancelled start returns at once";
  auto a = start.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(fmt::format("{:#}", a.error()), "Start abgebrochen");
  EXPECT_TRUE(warte_bis(10s, [] { return offene_portalsitzungen() == 0; })) << "the portal session is closed";
  portal_konfig(ohne_auswahl);
}

TEST_F(WaylandAufnahme, auswahl_im_dialog_darf_dauern) {
  // Longer than one portal call may take: the wlroots backend asks in SelectSources, not in Start.
  Auswahl auswahl(7);
  portal_konfig(auswahl.konfig());
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto a = starte_bildschirmaufnahme({960, 600, 30}, std::move(tx));
  ASSERT_TRUE(a.has_value()) << fmt::format("{:#}", a.error());
  hintergrund(0x00FF00);
  EXPECT_TRUE(warte_auf(rx, 10s, [](const Rohbild& b) { return farbe_passt(b, 100, 100, 0x00FF00); }));
  stoppe_bildschirmaufnahme(**a);
  portal_konfig(ohne_auswahl);
}

int main(int argc, char** argv) { return kivra_testhilfe::wayland_desktop::main(argc, argv); }
