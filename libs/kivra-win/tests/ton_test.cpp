// Microphone and speaker through the synthetic audio device; PortAudio where a card exists.
#include <kivra_win/ton.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <kivra_laufzeit/protokoll.hpp>

#include "ton_portaudio_intern.hpp"

using namespace kivra_win;
using namespace std::chrono_literals;
using kivra_ton::Tonrahmen;

namespace {

// Leaves the sample format at its default, which both open functions accept. A test for another
// format changes the fields afterwards.
Geraeteangaben geraet(int kanaele, double rate) {
  Geraeteangaben a;
  a.kanaele = kanaele;
  a.rate = rate;
  return a;
}

// Waits up to 3 s for each frame and returns what it has on a timeout or a closed channel. The
// result can therefore be shorter than `anzahl`, and callers check its size.
std::vector<Tonrahmen> sammle(kivra_laufzeit::SchlangeEmpfaenger<Tonrahmen>& rx, size_t anzahl) {
  std::vector<Tonrahmen> r;
  while (r.size() < anzahl) {
    auto e = rx.empfange_hoechstens(3s);
    if (!e.hat_wert()) break;
    r.push_back(*e);
  }
  return r;
}

}  // namespace

TEST(Mikrofon, mittelt_auf_mono_und_rahmt_in_960_werte) {
  // The mono value is the mean over the channels: (0.5 − 0.5) / 2 = 0 and (0.3 + 0.3 + 0.6) / 3 =
  // 0.4.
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
    // Were this leftover carried into the next block, it would shift the channels, and a value as
    // large as 9 would show in the mean. With one channel a single value is already a whole device
    // frame, so the pump call below leaves it out.
    block.push_back(9.0f);  // an incomplete device frame at the end is ignored (for k > 1)
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(wirt.pumpe_eingabe({block.data(), f.kanaele > 1 ? block.size() : block.size() - 1}));
    // Four blocks of 480 device frames make 1920 mono values, exactly two frames of 960.
    auto r = sammle(rx, 2);
    ASSERT_EQ(r.size(), 2u) << f.kanaele << " channels";
    for (auto& rahmen : r)
      for (float v : rahmen) ASSERT_FLOAT_EQ(v, f.mono);
    // The receiver outlives the stream, so the closed channel shows that the stream owned the
    // sender.
    mikro->reset();
    auto e = rx.empfange_hoechstens(1s);
    EXPECT_TRUE(e.geschlossen()) << "releasing the stream closes the frame channel";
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
  // 48,000 / 960 would be 50 frames, but the last one needs every single output value and
  // interpolation may end just short of it. 49 frames take 47,040 values and are certain to be
  // full.
  auto r = sammle(rx, 49);
  EXPECT_EQ(r.size(), 49u) << "44,100 input samples make about 48,000 output samples";
  // Interpolating between equal values must give that value again. The sample lies well inside the
  // stream, away from the start.
  EXPECT_FLOAT_EQ(r[10][500], 0.1f);
}

TEST(Mikrofon, fehler_beim_oeffnen_und_im_lauf) {
  SynthetischerTonwirt wirt;
  {
    auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
    // No input device has been set on the host yet.
    auto m = oeffne_mikrofon(wirt, std::move(tx));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), "kein Gerät");
    auto e = rx.nimm();
    EXPECT_TRUE(e.geschlossen()) << "the sender went with the failure";
  }
  auto a = geraet(2, 48'000);
  // Both directions get the same refused format, since microphone and speaker have to check it
  // separately.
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
  // Both streams run on the same host, so one reported error must reach both, each under its own
  // name in the log.
  auto m2 = oeffne_mikrofon(wirt, std::move(tx2));
  auto l2 = oeffne_lautsprecher(wirt, std::make_shared<Wiedergabe>());
  ASSERT_TRUE(m2 && l2);
  wirt.melde_stromfehler("Puffer übergelaufen");
  EXPECT_EQ(mitschnitt.suche("kivra_win::ton", "Mikrofon: Puffer übergelaufen").size(), 1u);
  EXPECT_EQ(mitschnitt.suche("kivra_win::ton", "Lautsprecher: Puffer übergelaufen").size(), 1u);
  // An error in a running stream is logged and does not end it.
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
  // Output starts with the interpolation's initial 0, so the queue comes out one value late, and
  // each value is written to both channels of a frame.
  EXPECT_EQ(aus, (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
  ASSERT_TRUE(wirt.pumpe_ausgabe(aus));
  EXPECT_EQ(aus, (std::vector<float>{4, 4, 5, 5, 0, 0, 0, 0})) << "the interpolation runs on across buffers";
  // The last value taken waits inside the interpolation: outputs 0, 1, 2, 3, 4, 5, 0, 0 took 1 to
  // 5 from the queue and then found nothing three times.
  EXPECT_EQ(ausgabe->puffer.fehlend(), 3u) << "eight outputs took eight queue samples, five were there";
}

TEST(Lautsprecher, belegte_schlange_gibt_stille_und_verbraucht_nichts) {
  SynthetischerTonwirt wirt;
  wirt.ausgabe = geraet(1, 48'000);
  auto ausgabe = std::make_shared<Wiedergabe>();
  auto l = oeffne_lautsprecher(wirt, ausgabe);
  ASSERT_TRUE(l.has_value());
  ausgabe->puffer.fuelle_ausgabe(std::vector<float>(100, 0.5f));
  // Filled with 7 so that any value the callback fails to overwrite stands out.
  std::vector<float> aus(64, 7.0f);
  {
    // The lock is held while the callback runs. A callback that waited for it would hang the test
    // here, so it has to give silence at once.
    std::lock_guard speiser(ausgabe->sperre);  // the feeder is filling
    ASSERT_TRUE(wirt.pumpe_ausgabe(aus));
  }
  EXPECT_EQ(aus, std::vector<float>(64, 0.0f));
  // Nothing was taken, so the sound goes on without a gap in its content once the lock is free.
  EXPECT_EQ(ausgabe->puffer.wartende(), 100u);
}

TEST(Lautsprecher, bei_44100_hz_werden_48000_werte_je_sekunde_verbraucht) {
  SynthetischerTonwirt wirt;
  wirt.ausgabe = geraet(1, 44'100);
  auto ausgabe = std::make_shared<Wiedergabe>();
  auto l = oeffne_lautsprecher(wirt, ausgabe);
  ASSERT_TRUE(l.has_value());
  // Each output moves on by 48,000 / 44,100, about 1.088 queue values. 100 buffers of 441 are
  // 44,100 outputs, which use up the 48,000 values of the ramp.
  std::vector<float> rampe(48'000);
  for (size_t i = 0; i < rampe.size(); ++i) rampe[i] = static_cast<float>(i) / 48'000.0f;
  ausgabe->puffer.fuelle_ausgabe(rampe);
  std::vector<float> aus(441);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(wirt.pumpe_ausgabe(aus));
  // One value may be left over from rounding. Together with no missing value this pins the
  // consumption from both sides.
  EXPECT_LE(ausgabe->puffer.wartende(), 1u);
  EXPECT_EQ(ausgabe->puffer.fehlend(), 0u);
  // The last output lies between two queue samples near the end of the ramp.
  EXPECT_NEAR(aus.back(), 1.0f, 0.001f);
}

TEST(Portaudio, echtes_geraet_oder_ein_fehler_ohne_soundkarte) {
  struct stat st;
  // The directory of the sound devices decides what is expected. Without it both opens must come
  // back with an error.
  bool karte = stat("/dev/snd", &st) == 0;
  auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
  auto m = oeffne_mikrofon(portaudio_wirt(), std::move(tx));
  auto l = oeffne_lautsprecher(portaudio_wirt(), std::make_shared<Wiedergabe>());
  if (!karte) {
    EXPECT_FALSE(m.has_value());
    EXPECT_FALSE(l.has_value());
    return;
  }
  // A card can be there and still be busy or lack one direction, so this is a skip and not a
  // failure.
  if (!m || !l) GTEST_SKIP() << "Soundkarte vorhanden, aber nicht nutzbar";
}

namespace {

// PortAudio's own stream object, handed the callbacks as the real host would, but never opened:
// the test plays the device thread and calls PortAudio's callback with the status it sets.
class PortaudioVonHand final : public Tonwirt {
 public:
  Geraeteangaben angaben = geraet(1, 48'000);
  // The stream started last, not owned: the microphone or speaker handle owns it, and the pointer
  // is good as long as that handle lives. The next start overwrites it, so a test with two streams
  // has to keep the first pointer itself.
  detail::PortaudioStrom* strom = nullptr;

  kivra_laufzeit::Ergebnis<Geraeteangaben> standard_eingabe() override { return angaben; }
  kivra_laufzeit::Ergebnis<Geraeteangaben> standard_ausgabe() override { return angaben; }
  kivra_laufzeit::Ergebnis<std::unique_ptr<Tonstrom>> starte_eingabe(const Geraeteangaben& a, Eingaberuf ruf,
                                                                     Stromfehlerruf fehler) override {
    // An input stream has no output callback, and the output stream below no input callback.
    return halte(std::make_unique<detail::PortaudioStrom>(std::move(ruf), nullptr, a.kanaele, std::move(fehler)));
  }
  kivra_laufzeit::Ergebnis<std::unique_ptr<Tonstrom>> starte_ausgabe(const Geraeteangaben& a, Ausgaberuf ruf,
                                                                     Stromfehlerruf fehler) override {
    return halte(std::make_unique<detail::PortaudioStrom>(nullptr, std::move(ruf), a.kanaele, std::move(fehler)));
  }

 private:
  // Notes the address before ownership moves to the caller.
  std::unique_ptr<Tonstrom> halte(std::unique_ptr<detail::PortaudioStrom> s) {
    strom = s.get();
    return s;
  }
};

// Polls for up to 3 s, as the warnings are written by another thread, and then returns the number
// of matches, 0 on a timeout. It counts right after the first hit, so lines that follow later are
// not included.
size_t warte_auf(const kivra_laufzeit::protokoll::Mitschnitt& m, const std::string& text) {
  for (int i = 0; i < 300 && m.suche("kivra_win::ton", text).empty(); ++i) std::this_thread::sleep_for(10ms);
  return m.suche("kivra_win::ton", text).size();
}

}  // namespace

// The status flags of PortAudio's buffers are the stream errors of a real device: they must
// reach the microphone's and the speaker's warnings, off the device thread, a burst as one line.
TEST(Portaudio, pufferstatus_wird_zur_warnung) {
  struct Fall {
    PaStreamCallbackFlags flags;
    const char* text;
  };
  // Several flags are joined with commas, input before output. Priming is part of a normal start
  // and gives an empty text, which means nothing to report.
  for (auto f :
       {Fall{paInputOverflow, "Eingabe übergelaufen, Werte verloren"}, Fall{paInputUnderflow, "Eingabe leergelaufen"},
        Fall{paOutputUnderflow, "Ausgabe leergelaufen, Lücke im Ton"},
        Fall{paOutputOverflow, "Ausgabe übergelaufen, Werte verworfen"}, Fall{paPrimingOutput, ""},
        Fall{paInputOverflow | paOutputUnderflow,
             "Eingabe übergelaufen, Werte verloren, Ausgabe leergelaufen, Lücke im Ton"}})
    EXPECT_EQ(detail::stromstatus_text(f.flags), f.text) << f.flags;

  kivra_laufzeit::protokoll::Mitschnitt mitschnitt;
  PortaudioVonHand wirt;
  auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
  auto mikro = oeffne_mikrofon(wirt, std::move(tx));
  ASSERT_TRUE(mikro.has_value());
  // Kept here because opening the speaker replaces `wirt.strom`.
  auto* ein = wirt.strom;
  std::vector<float> werte(960, 0.25f);
  // The stream object itself is passed as the user data, as PortAudio would do. Two calls of 960
  // samples make the two frames collected below.
  EXPECT_EQ(detail::PortaudioStrom::rueckruf(werte.data(), nullptr, 960, nullptr, paPrimingOutput, ein), paContinue);
  EXPECT_EQ(detail::PortaudioStrom::rueckruf(werte.data(), nullptr, 960, nullptr, paInputOverflow, ein), paContinue);
  EXPECT_EQ(warte_auf(mitschnitt, "Mikrofon: Eingabe übergelaufen, Werte verloren"), 1u);
  // If the flagged buffer were thrown away, just one frame would arrive.
  EXPECT_EQ(sammle(rx, 2).size(), 2u) << "the samples of a flagged buffer still count";

  auto ausgabe = std::make_shared<Wiedergabe>();
  auto laut = oeffne_lautsprecher(wirt, ausgabe);
  ASSERT_TRUE(laut.has_value());
  std::vector<float> aus(480, 1.0f);
  // Twenty buffers back to back, faster than a real device, each reporting an underflow.
  for (int i = 0; i < 20; ++i)
    detail::PortaudioStrom::rueckruf(nullptr, aus.data(), 480, nullptr, paOutputUnderflow, wirt.strom);
  // Compares the beginning of the line alone, so a gathered line may carry more text behind it.
  auto laut_zeilen_zaehlen = [&] {
    size_t n = 0;
    for (auto& e : mitschnitt.ereignisse())
      n += e.nachricht.rfind("Lautsprecher: Ausgabe leergelaufen, Lücke im Ton", 0) == 0;
    return n;
  };
  for (int i = 0; i < 300 && laut_zeilen_zaehlen() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Leaves time for further lines after the first one. Without this pause the upper bound below
  // would be checked too early to mean anything.
  std::this_thread::sleep_for(200ms);
  const size_t laut_zeilen = laut_zeilen_zaehlen();
  EXPECT_GE(laut_zeilen, 1u);
  EXPECT_LE(laut_zeilen, 2u) << "a burst of late buffers is gathered, not one line each";
  // The queue is empty, so the initial 1.0 must be overwritten with silence.
  EXPECT_EQ(aus, std::vector<float>(480, 0.0f)) << "the speaker still filled the buffer";
  // PortAudio ends a stream by itself when the device fails; that is worth a line too.
  detail::PortaudioStrom::beendet(ein);
  // `ein` is still valid because `mikro` has not been released.
  EXPECT_EQ(warte_auf(mitschnitt, "Mikrofon: Gerät hat den Strom beendet"), 1u);
}

// The format a refusal names is the one the device was checked for, and a refusal of the rate or
// the channel count is not passed off as a refused F32.
TEST(Portaudio, abgelehntes_format_nennt_was_das_geraet_nimmt) {
  Geraeteangaben a = geraet(2, 44'100);
  auto nur = [](PaSampleFormat ja) {
    return
        [ja](PaSampleFormat f) { return f == ja ? PaError(paFormatIsSupported) : PaError(paSampleFormatNotSupported); };
  };
  auto f32 = detail::waehle_format(a, nur(paFloat32));
  ASSERT_TRUE(f32.has_value());
  EXPECT_TRUE(f32->float32);
  EXPECT_EQ(f32->formatname, "F32");
  struct Fall {
    PaSampleFormat format;
    const char* name;
  };
  // A device that takes another format is not refused here: the choice succeeds and names the
  // format. The refusal comes when the microphone is opened with it, and has to quote that same
  // name.
  for (auto f : {Fall{paInt16, "I16"}, Fall{paInt32, "I32"}, Fall{paInt24, "I24"}, Fall{paUInt8, "U8"}}) {
    auto g = detail::waehle_format(a, nur(f.format));
    ASSERT_TRUE(g.has_value()) << f.name;
    EXPECT_FALSE(g->float32);
    EXPECT_EQ(g->formatname, f.name);
    SynthetischerTonwirt wirt;
    wirt.eingabe = *g;
    auto [tx, rx] = kivra_laufzeit::schlange<Tonrahmen>();
    auto m = oeffne_mikrofon(wirt, std::move(tx));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), fmt::format("Format {} nicht unterstützt", f.name));
  }
  // The rate is refused whatever the format is, so the message must carry PortAudio's reason for
  // the rate.
  auto rate = detail::waehle_format(a, [](PaSampleFormat) { return PaError(paInvalidSampleRate); });
  ASSERT_FALSE(rate.has_value());
  EXPECT_EQ(fmt::format("{:#}", rate.error()),
            fmt::format("Gerät nimmt F32 mit 2 Kanälen bei 44100 Hz nicht: {}", Pa_GetErrorText(paInvalidSampleRate)));
  auto keins = detail::waehle_format(a, [](PaSampleFormat) { return PaError(paSampleFormatNotSupported); });
  ASSERT_FALSE(keins.has_value());
  // When no format fits, the message still names F32 with channels and rate. The text around it is
  // left open.
  EXPECT_NE(fmt::format("{:#}", keins.error()).find("Gerät nimmt F32 mit 2 Kanälen bei 44100 Hz nicht"),
            std::string::npos);
}
