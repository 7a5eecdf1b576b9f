// A meeting between processes on a Wayland desktop: the host driver shares the screen of a
// headless sway through the desktop portal and PipeWire, a guest driver sees what is drawn there.
// The whole program runs inside a desktop of its own (scripts/wayland-sitzung).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include <kivra_testhilfe/relay.hpp>
#include <kivra_testhilfe/wayland_desktop.hpp>

namespace {

using namespace std::chrono_literals;
using kivra_testhilfe::json;
using kivra_testhilfe::Prozess;

bool hintergrund(uint32_t rgb) {
  return std::system(fmt::format("swaymsg -q 'output HEADLESS-1 bg #{:06X} solid_color'", rgb).c_str()) == 0;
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

}  // namespace

TEST(WaylandSitzung, gast_sieht_den_geteilten_wayland_bildschirm) {
  if (!kivra_testhilfe::wayland_desktop::ohne_desktop.empty())
    GTEST_SKIP() << kivra_testhilfe::wayland_desktop::ohne_desktop;
  kivra_testhilfe::Relay relay;
  const std::string relay_url = relay.url(10s);
  ASSERT_FALSE(relay_url.empty()) << "kivra-relay startet nicht";
  ::setenv("KIVRA_RELAY", relay_url.c_str(), 1);
  ::setenv("KIVRA_BIND", "127.0.0.1", 1);
  ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  ::setenv("KIVRA_OHNE_TON", "", 1);
  // The settings folder of this desktop's user: the host keeps the portal's grant there.
  const std::string konfig = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(hintergrund(0x000000));

  Prozess host({KIVRA_SITZUNG_PROGRAMM, "teilen", "Gastgeberin"});
  auto i = host.warte_text("  kivra schauen kivra1:", 30s);
  ASSERT_TRUE(i) << "keine Einladung";
  const std::string einladung = host.zeilen[*i].substr(host.zeilen[*i].find("kivra1:"));
  Prozess bert({KIVRA_SITZUNG_PROGRAMM, "schauen", "Bert", einladung});
  ASSERT_TRUE(bert.warte_text("Bei Gastgeberin (", 30s));

  auto groesse = bert.ereignis("Bildgroesse", 10s);
  ASSERT_TRUE(groesse);
  EXPECT_EQ(groesse->second["breite"], 1280);
  EXPECT_EQ(groesse->second["hoehe"], 720);
  for (uint32_t farbe : {0xff0000u, 0x00ff00u, 0x0000ffu}) {
    const size_t ab = bert.zeilen.size();
    ASSERT_TRUE(hintergrund(farbe));
    EXPECT_TRUE(bert.meldung("BUEHNE", 10s, ab, [&](const json& b) { return zeigt_farbe(b, farbe); }))
        << std::hex << farbe;
  }
  std::ifstream token(konfig + "/Kivra/bildschirm_token");
  std::string t;
  EXPECT_TRUE(token && std::getline(token, t) && !t.empty()) << "the portal's grant is kept for the next meeting";

  host.signal(SIGINT);
  EXPECT_TRUE(bert.ereignis("Ende", 10s));
  EXPECT_TRUE(host.warte_auf_ende(30s));
  EXPECT_TRUE(bert.warte_auf_ende(30s));
}

int main(int argc, char** argv) {
  ::setenv("KIVRA_WL_GROESSE", "1280x720", 0);  // as the X11 meeting test, quick to encode
  return kivra_testhilfe::wayland_desktop::main(argc, argv);
}
