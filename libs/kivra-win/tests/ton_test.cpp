// Microphone and speaker through the synthetic audio device; PortAudio where a card exists.
#include <kivra_win/ton.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <kivra_laufzeit/protokoll.hpp>

using namespace kivra_win;
using namespace std::chrono_literals;
using kivra_ton::Tonrahmen;

namespace {

Geraeteangaben geraet(int kanaele, double rate) {
  Geraeteangaben a;
  a.kanaele = kanaele;
  a.rate = rate;
  return a;
}

std::vector<Tonrahmen> sammle(kivra_laufzeit::SchlangeEmpfaenger<Tonrahmen>& rx, size_t anzahl) {
  std::vector<Tonrahmen> r;
  while (r.size() < anzahl) {
    auto e = rx.empfange_hoechstens(3s);
    if (!e || !*e) break;
    r.push_back(**e);
  }
  return r;
}

}  // namespace

TEST(Mikrofon, mittelt_auf_mono_und_rahmt_in_960_werte) {
  struct Fall {
    int kanaele;
    std::vector<float> rahmen;  // one device frame, repeated
    float mono;
  } faelle[] = {{2, {0.5f, -0.5f}, 0.0f}, {1, {0.25f}, 0.25f}, {3, {0.3f, 0.3f, 0.6f}, 0.4f}};
  for (const auto& f : faelle) {
    SynthetischerTonwirt wirt;
    wirt.eingabe = geraet(f.kanaele, 48'000);
    auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
    auto mikro = oeffne_mikrofon(wirt, std::move(tx));
    ASSERT_TRUE(mikro.has_value()) << fmt::format("{:#}", mikro.error());
    std::vector<float> block;
    for (int i = 0; i < 480; ++i) block.insert(block.end(), f.rahmen.begin(), f.rahmen.end());
    block.push_back(9.0f);  // an incomplete device frame at the end is ignored (for k > 1)
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(wirt.pumpe_eingabe({block.data(), f.kanaele > 1 ? block.size() : block.size() - 1}));
    auto r = sammle(rx, 2);
    ASSERT_EQ(r.size(), 2u) << f.kanaele << " channels";
    for (auto& rahmen : r)
      for (float v : rahmen) ASSERT_FLOAT_EQ(v, f.mono);
    mikro->reset();
    auto e = rx.empfange_hoechstens(1s);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->has_value()) << "releasing the stream closes the frame channel";
  }
}

TEST(Mikrofon, fremde_rate_wird_auf_48_khz_umgesetzt) {
  SynthetischerTonwirt wirt;
  wirt.eingabe = geraet(1, 44'100);
  auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
  auto mikro = oeffne_mikrofon(wirt, std::move(tx));
  ASSERT_TRUE(mikro.has_value());
  std::vector<float> block(441, 0.1f);
  for (int i = 0; i < 100; ++i) wirt.pumpe_eingabe(block);  // one second
  auto r = sammle(rx, 49);
  EXPECT_EQ(r.size(), 49u) << "44,100 input samples make about 48,000 output samples";
  EXPECT_FLOAT_EQ(r[10][500], 0.1f);
}

TEST(Mikrofon, fehler_beim_oeffnen_und_im_lauf) {
  SynthetischerTonwirt wirt;
  {
    auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
    auto m = oeffne_mikrofon(wirt, std::move(tx));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), "kein Gerät");
    auto e = rx.nimm();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->has_value()) << "the sender went with the failure";
  }
  auto a = geraet(2, 48'000);
  a.float32 = false;
  a.formatname = "I16";
  wirt.eingabe = a;
  wirt.ausgabe = a;
  auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
  auto m = oeffne_mikrofon(wirt, std::move(tx));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "Format I16 nicht unterstützt");
  auto l = oeffne_lautsprecher(wirt, std::make_shared<Wiedergabe>());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text(), "Format I16 nicht unterstützt");

  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  wirt.eingabe = geraet(1, 48'000);
  wirt.ausgabe = geraet(1, 48'000);
  auto [tx2, rx2] = kivra_laufzeit::schlange<Tonrahmen>();
  auto m2 = oeffne_mikrofon(wirt, std::move(tx2));
  auto l2 = oeffne_lautsprecher(wirt, std::make_shared<Wiedergabe>());
  ASSERT_TRUE(m2 && l2);
  wirt.melde_stromfehler("Puffer übergelaufen");
  EXPECT_EQ(mitschnitt.suche("kivra_win::ton", "Mikrofon: Puffer übergelaufen").size(), 1u);
  EXPECT_EQ(mitschnitt.suche("kivra_win::ton", "Lautsprecher: Puffer übergelaufen").size(), 1u);
  EXPECT_TRUE(wirt.pumpe_eingabe(std::vector<float>(10, 0.f))) << "the stream keeps running";
}

TEST(Lautsprecher, spielt_die_schlange_um_einen_wert_verzoegert_auf_allen_kanaelen) {
  SynthetischerTonwirt wirt;
  wirt.ausgabe = geraet(2, 48'000);
  auto ausgabe = std::make_shared<Wiedergabe>();
  auto l = oeffne_lautsprecher(wirt, ausgabe);
  ASSERT_TRUE(l.has_value());
  std::vector<float> werte{1, 2, 3, 4, 5};
  ausgabe->puffer.fuelle_ausgabe(werte);
  std::vector<float> aus(2 * 4);
  ASSERT_TRUE(wirt.pumpe_ausgabe(aus));
  EXPECT_EQ(aus, (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
  ASSERT_TRUE(wirt.pumpe_ausgabe(aus));
  EXPECT_EQ(aus, (std::vector<float>{4, 4, 5, 5, 0, 0, 0, 0})) << "the interpolation runs on across buffers";
  EXPECT_EQ(ausgabe->puffer.fehlend(), 3u) << "eight outputs took eight queue samples, five were there";
}

TEST(Lautsprecher, belegte_schlange_gibt_stille_und_verbraucht_nichts) {
  SynthetischerTonwirt wirt;
  wirt.ausgabe = geraet(1, 48'000);
  auto ausgabe = std::make_shared<Wiedergabe>();
  auto l = oeffne_lautsprecher(wirt, ausgabe);
  ASSERT_TRUE(l.has_value());
  ausgabe->puffer.fuelle_ausgabe(std::vector<float>(100, 0.5f));
  std::vector<float> aus(64, 7.0f);
  {
    std::lock_guard speiser(ausgabe->sperre);  // the feeder is filling
    ASSERT_TRUE(wirt.pumpe_ausgabe(aus));
  }
  EXPECT_EQ(aus, std::vector<float>(64, 0.0f));
  EXPECT_EQ(ausgabe->puffer.wartende(), 100u);
}

TEST(Lautsprecher, bei_44100_hz_werden_48000_werte_je_sekunde_verbraucht) {
  SynthetischerTonwirt wirt;
  wirt.ausgabe = geraet(1, 44'100);
  auto ausgabe = std::make_shared<Wiedergabe>();
  auto l = oeffne_lautsprecher(wirt, ausgabe);
  ASSERT_TRUE(l.has_value());
  std::vector<float> rampe(48'000);
  for (size_t i = 0; i < rampe.size(); ++i) rampe[i] = static_cast<float>(i) / 48'000.0f;
  ausgabe->puffer.fuelle_ausgabe(rampe);
  std::vector<float> aus(441);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(wirt.pumpe_ausgabe(aus));
  EXPECT_LE(ausgabe->puffer.wartende(), 1u);
  EXPECT_EQ(ausgabe->puffer.fehlend(), 0u);
  // The last output lies between two queue samples near the end of the ramp.
  EXPECT_NEAR(aus.back(), 1.0f, 0.001f);
}

TEST(Portaudio, echtes_geraet_oder_ein_fehler_ohne_soundkarte) {
  struct stat st;
  bool karte = stat("/dev/snd", &st) == 0;
  auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
  auto m = oeffne_mikrofon(portaudio_wirt(), std::move(tx));
  auto l = oeffne_lautsprecher(portaudio_wirt(), std::make_shared<Wiedergabe>());
  if (!karte) {
    EXPECT_FALSE(m.has_value());
    EXPECT_FALSE(l.has_value());
    return;
  }
  if (!m || !l) GTEST_SKIP() << "Soundkarte vorhanden, aber nicht nutzbar";
}
