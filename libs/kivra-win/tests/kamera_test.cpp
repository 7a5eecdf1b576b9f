// Camera capture through the synthetic camera, the format conversions, and the real device path.
#include <kivra_win/kamera.hpp>

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <kivra_laufzeit/protokoll.hpp>

#include "kamera_intern.hpp"
#include "kamera_umwandlung.hpp"

using namespace kivra_win;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

namespace {

// Gives nothing both on a timeout and on a closed channel. A test that needs to tell them apart
// asks `geschlossen` afterwards.
std::optional<Rohbild> naechstes(kivra_laufzeit::SchlangeEmpfaenger<Rohbild>& rx, Uhr::duration d) {
  auto e = rx.empfange_hoechstens(d);
  if (!e.hat_wert()) return std::nullopt;
  return std::move(*e);
}

// True once the channel is closed, i.e. the camera thread has let its sender go.
bool geschlossen(kivra_laufzeit::SchlangeEmpfaenger<Rohbild>& rx, Uhr::duration d) {
  // Pictures still queued in front of the close are taken and dropped on the way. The deadline is
  // checked between waits, so the call can run up to 50 ms over.
  for (auto bis = Uhr::now() + d; Uhr::now() < bis;) {
    if (rx.empfange_hoechstens(50ms).geschlossen()) return true;
  }
  return false;
}

// Black in limited range is luma 16 with neutral chroma 128. The size is not looked at, and empty
// planes would pass too.
bool schwarz(const kivra_core::Nv12Bild& b) {
  for (auto v : b.y)
    if (v != 16) return false;
  for (auto v : b.uv)
    if (v != 128) return false;
  return true;
}

}  // namespace

TEST(Kamera, synthetische_kamera_liefert_bilder_gerader_groesse) {
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  SynthetischeKamera v;
  // NV12 shares one chroma pair among 2 × 2 pixels, so odd sizes are rounded down: 641 × 481
  // becomes 640 × 480.
  v.breite = 641;
  v.hoehe = 481;
  v.fps = 60;
  auto k = starte_kamera(std::move(tx), synthetische_kamera(v));
  ASSERT_TRUE(k.has_value()) << fmt::format("{:#}", k.error());
  uint64_t vorher = 0;
  for (int i = 0; i < 3; ++i) {
    auto b = naechstes(rx, 5s);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->bild->breite, 640u);
    EXPECT_EQ(b->bild->hoehe, 480u);
    EXPECT_EQ(b->bild->y.size(), 640u * 480);
    // Stamps may repeat but must not run backwards.
    EXPECT_GE(b->zeit_us, vorher);
    vorher = b->zeit_us;
  }
  stoppe_kamera(**k);
  // Stopping twice must do no harm. The handle is still alive here, so the channel closes because
  // of the stop and not because of the handle's release.
  stoppe_kamera(**k);
  EXPECT_TRUE(geschlossen(rx, 1s));
}

TEST(Kamera, startfehler_und_zeitueberschreitung_beenden_den_faden) {
  {
    auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
    SynthetischeKamera v;
    v.oeffnungsfehler = "keine Kamera gefunden";
    auto k = starte_kamera(std::move(tx), synthetische_kamera(v));
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().text(), "keine Kamera gefunden");
    EXPECT_TRUE(geschlossen(rx, 100ms));
  }
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  SynthetischeKamera v;
  v.oeffnungsdauer = 400ms;
  // Opening takes 400 ms against a limit of 50 ms, so the start gives up while the thread is still
  // inside the open call.
  auto k = detail::starte_kamera(std::move(tx), synthetische_kamera(v), 50ms);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(fmt::format("{:#}", k.error()), "Kamera antwortet nicht: keine Meldung binnen 50 ms");
  // The late thread opened the camera, saw it was given up and ended without sending.
  auto e = rx.nimm();
  // `nimm` does not wait, so the channel has to be closed already when the failed start returns.
  EXPECT_TRUE(e.geschlossen());
}

TEST(Kamera, stoppen_haengt_nicht_an_einer_verstummten_kamera) {
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  SynthetischeKamera v;
  // After two pictures the camera stays silent, so a stop that waited for the next picture would
  // hang.
  v.bilder_bis_stille = 2;
  auto k = starte_kamera(std::move(tx), synthetische_kamera(v));
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(naechstes(rx, 5s));
  ASSERT_TRUE(naechstes(rx, 5s));
  EXPECT_FALSE(naechstes(rx, 300ms)) << "the camera has stopped delivering";
  auto vorher = Uhr::now();
  k->reset();  // releasing the handle stops it
  EXPECT_LT(Uhr::now() - vorher, 1500ms);
  EXPECT_TRUE(geschlossen(rx, 100ms));
}

TEST(Kamera, lesefehler_beendet_die_aufnahme_mit_warnung) {
  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  SynthetischeKamera v;
  v.lesefehler = "Gerät entfernt";
  auto k = starte_kamera(std::move(tx), synthetische_kamera(v));
  ASSERT_TRUE(k.has_value());
  // The start had already succeeded, so the read error can reach the receiver just as a closed
  // channel. The reason stands in the log.
  EXPECT_TRUE(geschlossen(rx, 3s));
  EXPECT_EQ(mitschnitt.suche("kivra_win::kamera", "Kamera: Gerät entfernt").size(), 1u);
}

// A camera file the user may not open names that file and its rights, nothing of another system.
// As root the check runs in a child that drops to nobody, since root may open any file.
TEST(Kamera, fehlende_rechte_nennen_die_geraetedatei) {
  // `mkdtemp` replaces the six X in place, so this must be a writable array.
  char vorlage[] = "/tmp/kivra-kamera-XXXXXX";
  ASSERT_NE(mkdtemp(vorlage), nullptr);
  const std::string ordner = vorlage, pfad = ordner + "/video0";
  // `mkdtemp` creates the directory for its owner alone. Without this the child, running as
  // nobody, would be refused at the directory and not at the file.
  chmod(ordner.c_str(), 0755);
  int fd = ::open(pfad.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // Mode 0 shuts out the owner too, which matters when the test runs as an ordinary user who owns
  // the file.
  chmod(pfad.c_str(), 0);
  // Returns its finding as text and makes no assertion, so it can run in the test process and in
  // the child alike.
  auto pruefe = [&] {
    auto r = v4l2_kamera(pfad)->oeffne();
    return r ? std::string("geöffnet") : fmt::format("{:#}", r.error());
  };
  std::string text;
  if (geteuid() != 0) {
    text = pruefe();
  } else {
    int rohr[2];
    ASSERT_EQ(pipe(rohr), 0);
    pid_t kind = fork();
    ASSERT_GE(kind, 0);
    if (kind == 0) {
      close(rohr[0]);
      // The group goes first: once the user is dropped, the process may no longer change its
      // group. Exit code 2 tells the parent that the drop failed.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const std::string t = pruefe();
      (void)!write(rohr[1], t.data(), t.size());
      // Leaves without running destructors or exit handlers, which belong to the parent's test
      // run.
      _exit(0);
    }
    // The parent must close its own copy of the write end. Otherwise `read` never sees the end of
    // the data and the loop below hangs.
    close(rohr[1]);
    char puffer[512];
    ssize_t n;
    while ((n = read(rohr[0], puffer, sizeof puffer)) > 0) text.append(puffer, size_t(n));
    close(rohr[0]);
    int status = 0;
    waitpid(kind, &status, 0);
    // Without this check a child that could not drop its rights would show up as an empty text.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::filesystem::remove_all(ordner);
  EXPECT_EQ(text, fmt::format("Kamera lässt sich nicht öffnen (keine Rechte an {}; Mitglied der Gruppe video?): {}",
                              pfad, std::strerror(EACCES)));
}

TEST(Kamera, echtes_geraet_oder_keine_kamera_gefunden) {
  glob_t g{};
  // `glob` returns 0 on a match and an error code when nothing fits the pattern.
  bool geraete = glob("/dev/video*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  globfree(&g);
  auto [tx, rx] = kivra_laufzeit::schlange<Rohbild>();
  auto k = starte_kamera(std::move(tx));
  if (!geraete) {
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().text(), "keine Kamera gefunden");
    return;
  }
  // A device file may exist and still be busy, locked or no capture device. That says nothing
  // about the code, so the test is skipped.
  if (!k) GTEST_SKIP() << "Kamera vorhanden, aber nicht nutzbar: " << fmt::format("{:#}", k.error());
  auto b = naechstes(rx, 5s);
  // No picture within 5 s is accepted as well. What is checked is that a delivered one is at most
  // 1280 wide.
  if (b) {
    EXPECT_LE(b->bild->breite, 1280u);
  }
}

TEST(Kamerawandlung, nv12_mit_schritt_und_kaputten_puffern) {
  // 4 × 2 picture in rows of 6 bytes; the UV row after both luma rows.
  std::vector<uint8_t> d = {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0, 90, 91, 92, 93, 0, 0};
  auto b = detail::nv12_aus_nv12(d, 6, 4, 2);
  // Four of the six bytes in a row are kept and the two padding bytes dropped. The UV row starts
  // at 6 × 2 = 12.
  EXPECT_EQ(b.y, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(b.uv, (std::vector<uint8_t>{90, 91, 92, 93}));
  // Odd sizes give the even size below.
  auto u = detail::nv12_aus_nv12(d, 6, 5, 3);
  EXPECT_EQ(u.breite, 4u);
  EXPECT_EQ(u.hoehe, 2u);
  // A stride below the width, a buffer one byte short, and a stride of zero. The full buffer needs
  // 6 × 3 = 18 bytes: 17 still hold every visible value, but the last row must be complete with
  // its padding. Each case gives a black picture of the requested size.
  struct Fall {
    uint32_t schritt;
    size_t laenge;
  } kaputt[] = {{3, d.size()}, {6, d.size() - 1}, {0, d.size()}};
  for (auto f : kaputt) {
    // A copy of exactly this length, so that a read past its end leaves the allocation.
    std::vector<uint8_t> genau(d.begin(), d.begin() + static_cast<long>(f.laenge));
    auto k = detail::nv12_aus_nv12(genau, f.schritt, 4, 2);
    EXPECT_EQ(k.breite, 4u);
    EXPECT_TRUE(schwarz(k)) << "stride " << f.schritt << ", " << f.laenge << " bytes";
  }
}

TEST(Kamerawandlung, yuyv_und_vollbereich_planar) {
  // 2 × 2 YUYV: Y 10,20 / 30,40; U 100 and 110, V 200 and 210 in the two rows.
  std::vector<uint8_t> d = {10, 100, 20, 200, 30, 110, 40, 210};
  // Luma sits at the even bytes. NV12 has one chroma row for two picture rows, so the two are
  // averaged: U (100 + 110) / 2 = 105, V (200 + 210) / 2 = 205.
  auto b = detail::nv12_aus_yuyv(d, 4, 2, 2);
  EXPECT_EQ(b.y, (std::vector<uint8_t>{10, 20, 30, 40}));
  EXPECT_EQ(b.uv, (std::vector<uint8_t>{105, 205}));
  EXPECT_TRUE(schwarz(detail::nv12_aus_yuyv(d, 3, 2, 2))) << "rows narrower than the picture";
  // Seven bytes where 4 × 2 = 8 are needed.
  EXPECT_TRUE(schwarz(detail::nv12_aus_yuyv({d.data(), 7}, 4, 2, 2)));

  // Full-range 4:2:2 planes (as MJPEG decodes) become limited range.
  uint8_t y[4] = {0, 255, 128, 128}, u[2] = {128, 255}, v[2] = {0, 128};
  detail::Ebenen e{y, u, v, 2, 1, 1};
  // The 1 and 0 say that chroma is halved across and kept in full down the picture.
  auto p = detail::nv12_aus_planar(e, 2, 2, 1, 0, true);
  // Luma is scaled by 219/255 and raised by 16: 255 gives 235, 128 gives 125.9 and so 126.
  EXPECT_EQ(p.y, (std::vector<uint8_t>{16, 235, 126, 126}));
  // Chroma comes from the first of the two rows: U 128 stays, V 0 becomes 128 − 128 × 224/255 =
  // 15.6, so 16. An average over both rows would give other values.
  EXPECT_EQ(p.uv, (std::vector<uint8_t>{128, 16}));
}
