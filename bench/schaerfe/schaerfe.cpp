// Text the guest can read: pages of dense text and a scroll painted at 1920 × 1080, fed as the
// host's screen path feeds them (capture at 30/s only on change plus its full copy after a still
// second, the encoding thread's repeat rule, the real encoder and decoder), beside x264 with the
// host's settings encoding every picture at 30/s. ffmpeg's ssim and psnr filters judge the decoded
// picture a guest would see at each moment against the painted frame.
//
//   bench-schaerfe [kbit/s list, default 6000,2500,1000]

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include <fmt/format.h>

#include <kivra_core/bild.hpp>
#include <kivra_core/h264.hpp>
#include <kivra_testhilfe/zahlen.hpp>
#include <kivra_win/dekoder.hpp>
#include <kivra_win/kodierer.hpp>

#include "bildschirm.hpp"

namespace {

constexpr uint32_t B = 1920;
constexpr uint32_t H = 1080;
// Rounded down, so 30 passes take 999,990 µs, 10 µs short of a second. Both encoders step through
// a timeline in this interval, counted from its first entry.
constexpr int64_t takt_us = 33'333;  // the capture's 30 pictures per second

// One painted screen: what the guest should see, and what the capture hands the encoder.
struct Schirm {
  std::vector<uint8_t> bgra;
  std::shared_ptr<const kivra_core::Nv12Bild> nv12;
};

// `bild` must be at least B × H, since the row copies below do not check its size. The BGRA copy
// later serves as the reference for judging, the NV12 copy as encoder input, and both come from
// the same painted picture.
std::shared_ptr<const Schirm> als_schirm(const QImage& bild) {
  auto s = std::make_shared<Schirm>();
  QImage b = bild.convertToFormat(QImage::Format_ARGB32);  // B,G,R,A in memory
  s->bgra.resize(size_t(B) * H * 4);
  for (uint32_t y = 0; y < H; ++y) std::memcpy(&s->bgra[size_t(y) * B * 4], b.constScanLine(int(y)), size_t(B) * 4);
  auto nv12 = std::make_shared<kivra_core::Nv12Bild>(kivra_core::erzeuge_nv12_bild(B, H));
  (void)kivra_core::bgra_zu_nv12(s->bgra, *nv12);
  s->nv12 = std::move(nv12);
  return s;
}

// ---- painting -------------------------------------------------------------------------------

std::string dateiname(std::mt19937& z) {
  // The draws below index with z() % 20 and z() % 10, the lengths of these two arrays, so adding
  // or removing an entry means changing the modulus too.
  static const char* silben[] = {"bau", "lin", "kor", "te",  "mi",  "sta", "ger", "ak",   "ro", "fen",
                                 "zu",  "ber", "al",  "dat", "nis", "plo", "ve",  "schu", "ka", "tor"};
  static const char* endungen[] = {".pdf", ".txt", ".cpp", ".png", ".odt", ".tar.gz", ".json", ".mp4", "", ".hpp"};
  std::string n;
  int teile = 2 + int(z() % 4);
  for (int i = 0; i < teile; ++i) {
    n += silben[z() % 20];
    if (z() % 5 == 0) n += (z() % 2) ? "_" : "-";
  }
  if (z() % 3 == 0) n += fmt::format("_{:02}", z() % 100);
  return n + endungen[z() % 10];
}

// A file manager's detail list, light on dark, 12 px text in rows of 16 px, `zeilen` rows tall.
QImage male_liste(int zeilen) {
  // The row height is also the unit of the scroll: main moves the list by 32 px a picture, which
  // is two of these rows.
  constexpr int zeile = 16;
  // 240 px narrower than the screen because male_dateifenster puts the list to the right of its
  // 240 px sidebar.
  QImage bild(int(B) - 240, zeilen * zeile, QImage::Format_ARGB32);
  bild.fill(QColor(0x1e, 0x1f, 0x22));
  QPainter p(&bild);
  QFont f("DejaVu Sans");
  f.setPixelSize(12);
  p.setFont(f);
  // With a fixed seed, repeated runs of one build paint the same rows, so their figures can be
  // compared.
  std::mt19937 z(42);
  static const char* arten[] = {"PDF-Dokument", "Textdatei", "C++-Quelltext", "PNG-Bild", "Ordner", "Archiv"};
  for (int i = 0; i < zeilen; ++i) {
    const int y = i * zeile;
    if (i % 2) p.fillRect(0, y, bild.width(), zeile, QColor(0x26, 0x27, 0x2b));
    p.setPen(QColor(0xd8, 0xd8, 0xd8));
    p.drawText(QRect(28, y, 560, zeile), Qt::AlignVCenter, QString::fromStdString(dateiname(z)));
    p.fillRect(10, y + 4, 10, 8, QColor(0x6f, 0x9f, 0xd8));
    p.setPen(QColor(0xa8, 0xa8, 0xa8));
    p.drawText(QRect(600, y, 110, zeile), Qt::AlignVCenter | Qt::AlignRight,
               QString::fromStdString(fmt::format("{},{} {}", z() % 999, z() % 10, (z() % 2) ? "kB" : "MB")));
    p.drawText(QRect(740, y, 180, zeile), Qt::AlignVCenter, arten[z() % 6]);
    p.drawText(QRect(940, y, 200, zeile), Qt::AlignVCenter,
               QString::fromStdString(fmt::format("{:02}.{:02}.20{:02} {:02}:{:02}", 1 + z() % 28, 1 + z() % 12,
                                                  z() % 27, z() % 24, z() % 60)));
    p.drawText(QRect(1160, y, 120, zeile), Qt::AlignVCenter, (z() % 3) ? "-rw-r--r--" : "drwxr-xr-x");
    p.drawText(QRect(1300, y, 340, zeile), Qt::AlignVCenter,
               QString::fromStdString(fmt::format("/home/anna/{}/{}", dateiname(z), dateiname(z))));
  }
  return bild;
}

// The window around the list: a sidebar of places, a header row; the list shown from row `ab`.
QImage male_dateifenster(const QImage& liste, int versatz_px) {
  // Painted anew for each scroll position. Only the excerpt of the list depends on the argument;
  // sidebar and header come out the same each time.
  QImage bild(int(B), int(H), QImage::Format_ARGB32);
  bild.fill(QColor(0x18, 0x19, 0x1b));
  QPainter p(&bild);
  QFont f("DejaVu Sans");
  f.setPixelSize(12);
  p.setFont(f);
  p.setPen(QColor(0xc8, 0xc8, 0xc8));
  // Seeded afresh on each call so that the sidebar keeps its names while the list scrolls. A
  // generator living across calls would change the sidebar in every picture and add motion the
  // scroll should not have.
  std::mt19937 z(7);
  for (int i = 0; i < 60; ++i) p.drawText(QRect(16, 40 + i * 17, 210, 17), Qt::AlignVCenter, dateiname(z).c_str());
  p.fillRect(240, 0, int(B) - 240, 28, QColor(0x2b, 0x2c, 0x30));
  p.setPen(QColor(0xe8, 0xe8, 0xe8));
  const char* kopf[] = {"Name", "Größe", "Art", "Geändert", "Rechte", "Ort"};
  // Window coordinates: the list's own column positions plus the 240 px sidebar, such as 28 + 240
  // = 268 and 600 + 240 = 840. Moving a column in male_liste means moving its heading here.
  const int x[] = {268, 840, 980, 1180, 1400, 1540};
  for (int i = 0; i < 6; ++i) p.drawText(QRect(x[i], 0, 200, 28), Qt::AlignVCenter, QString::fromUtf8(kopf[i]));
  // `versatz_px` counts pixels, not rows. The excerpt is 1080 - 28 = 1052 px tall, so the list has
  // to reach at least that far below the offset to fill the window.
  p.drawImage(QPoint(240, 28), liste, QRect(0, versatz_px, liste.width(), int(H) - 28));
  return bild;
}

// Two editor panes of this project's own source, dark on light, 12 px monospace, 15 px lines.
QImage male_quelltext(const std::vector<std::string>& links, const std::vector<std::string>& rechts) {
  QImage bild(int(B), int(H), QImage::Format_ARGB32);
  bild.fill(QColor(0xff, 0xff, 0xff));
  QPainter p(&bild);
  QFont f("DejaVu Sans Mono");
  f.setPixelSize(12);
  p.setFont(f);
  const QFontMetrics m(f);
  static const char* schluessel[] = {"const",  "auto",      "return", "if",   "for",      "void",  "bool", "uint64_t",
                                     "struct", "namespace", "std",    "else", "continue", "break", "class"};
  // Draws one pane from `x0`, word by word, because each word gets its own colour. Lines beyond
  // the screen's height are left out: 72 lines of 15 px fill the 1080 exactly.
  auto pane = [&](const std::vector<std::string>& zeilen, int x0) {
    p.fillRect(x0, 0, 44, int(H), QColor(0xf2, 0xf2, 0xf2));
    for (size_t i = 0; i < zeilen.size() && i * 15 + 15 <= H; ++i) {
      const int y = int(i) * 15;
      p.setPen(QColor(0x99, 0x99, 0x99));
      p.drawText(QRect(x0, y, 38, 15), Qt::AlignVCenter | Qt::AlignRight, QString::number(i + 1));
      const std::string& s = zeilen[i];
      // Only a line whose first character after the spaces starts `//` is greyed as a whole; a
      // comment behind code is coloured like code.
      const bool kommentar = s.find("//") != std::string::npos && s.find_first_not_of(' ') == s.find("//");
      int x = x0 + 52;
      size_t pos = 0;
      while (pos < s.size() && x < x0 + 950) {
        size_t ende = pos;
        while (ende < s.size() && (std::isalnum(uint8_t(s[ende])) || s[ende] == '_')) ++ende;
        // Anything that is not a letter, digit or underscore becomes a word of one character. This
        // also guarantees progress: `a_b = 1` splits into `a_b`, space, `=`, space, `1`.
        if (ende == pos) ende = pos + 1;
        const std::string wort = s.substr(pos, ende - pos);
        QColor farbe(0x1a, 0x1a, 0x1a);
        if (kommentar) farbe = QColor(0x8c, 0x8c, 0x8c);
        else if (std::find_if(std::begin(schluessel), std::end(schluessel), [&](const char* k) { return wort == k; }) !=
                 std::end(schluessel))
          farbe = QColor(0x00, 0x33, 0xb3);
        else if (wort == "\"") farbe = QColor(0x06, 0x7d, 0x17);
        p.setPen(farbe);
        const QString q = QString::fromStdString(wort);
        p.drawText(QRect(x, y, 900, 15), Qt::AlignVCenter, q);
        // The advance comes from the metrics of the font the painter uses, so the next word starts
        // where this one ends.
        x += m.horizontalAdvance(q);
        pos = ende;
      }
    }
  };
  pane(links, 0);
  // Painted after the left pane, so this pane's 44 px number column covers the start of any word
  // that ran over the middle.
  pane(rechts, int(B) / 2);
  p.fillRect(int(B) / 2 - 1, 0, 2, int(H), QColor(0xd0, 0xd0, 0xd0));
  return bild;
}

// The file's lines from the 60th on, past the includes.
std::vector<std::string> zeilen_aus(const std::string& pfad) {
  // A file that cannot be opened gives no lines, and its pane then shows only the empty number
  // column.
  std::ifstream f(pfad);
  std::vector<std::string> z;
  int n = 0;
  for (std::string s; std::getline(f, s);)
    if (++n >= 60) z.push_back(s);
  return z;
}

// The picture before each still page. It has almost nothing in common with the pages, so their
// appearance changes nearly the whole screen at once.
QImage male_desktop() {
  QImage bild(int(B), int(H), QImage::Format_ARGB32);
  bild.fill(QColor(0x2d, 0x3e, 0x50));
  QPainter p(&bild);
  p.fillRect(0, int(H) - 40, int(B), 40, QColor(0x20, 0x20, 0x24));
  return bild;
}

// ---- the timeline ---------------------------------------------------------------------------

// What the screen shows: picture i from beginn_us[i] on (times from the run's start).
struct Ablauf {
  // Rising, never empty, and as long as `schirme`: index_bei uses the position found here as the
  // index there.
  std::vector<int64_t> beginn_us;
  std::vector<std::shared_ptr<const Schirm>> schirme;
  int64_t ende_us = 0;
  std::vector<int64_t> proben_us;  // when the guest's picture is judged, rising

  // The last picture whose start is not after `t`; a start exactly at `t` already counts. With
  // starts -2,000,000 and 0, t = -1 gives 0 and t = 0 gives 1. Times before the first start also
  // give 0.
  size_t index_bei(int64_t t) const {
    size_t i = 0;
    while (i + 1 < beginn_us.size() && beginn_us[i + 1] <= t) ++i;
    return i;
  }
};

// Where the judged pictures go: rgb24 streams that ffmpeg compares afterwards.
class Proben {
 public:
  // Opening truncates both streams, and every run uses the same folder, so only one Proben may be
  // at work at a time and its beurteile has to finish before the next is made.
  explicit Proben(const std::filesystem::path& ordner)
      : ref_(ordner / "ref.rgb", std::ios::binary), dek_(ordner / "dek.rgb", std::ios::binary), ordner_(ordner) {}
  // Appends exactly one picture of 1920 × 1080 × 3 = 6,220,800 bytes to each stream. Raw video has
  // no frame marks, so ffmpeg pairs the pictures by position alone, and a sample written to only
  // one stream would shift all later pairs.
  void nimm(const Schirm& soll, const kivra_win::BgraBild* ist) {
    zeile_.resize(size_t(B) * H * 3);
    for (size_t i = 0; i < size_t(B) * H; ++i) {
      zeile_[i * 3] = soll.bgra[i * 4 + 2];
      zeile_[i * 3 + 1] = soll.bgra[i * 4 + 1];
      zeile_[i * 3 + 2] = soll.bgra[i * 4];
    }
    ref_.write(reinterpret_cast<const char*>(zeile_.data()), std::streamsize(zeile_.size()));
    // A missing picture or one of another size is replaced by black instead of being skipped,
    // which keeps the two streams in step and counts against the method.
    if (ist && ist->breite == B && ist->hoehe == H) {
      for (size_t i = 0; i < size_t(B) * H; ++i) {
        zeile_[i * 3] = ist->pixel[i * 4];
        zeile_[i * 3 + 1] = ist->pixel[i * 4 + 1];
        zeile_[i * 3 + 2] = ist->pixel[i * 4 + 2];
      }
    } else {
      std::fill(zeile_.begin(), zeile_.end(), 0);  // nothing shown yet
    }
    dek_.write(reinterpret_cast<const char*>(zeile_.data()), std::streamsize(zeile_.size()));
    ++anzahl_;
  }
  // SSIM (luma) and PSNR (luma, dB) per picture, from ffmpeg.
  std::vector<std::pair<double, double>> beurteile() {
    // Closing flushes what the streams still buffer; otherwise ffmpeg could read files that lack
    // their last picture.
    ref_.close();
    dek_.close();
    const auto o = ordner_.string();
    // The raw streams carry no header, so pixel format and size must be given and must agree with
    // what `nimm` writes.
    const std::string eingang = fmt::format("-f rawvideo -pix_fmt rgb24 -s {}x{} -r 30", B, H);
    // Both inputs are reduced to grey and split, because one filter output can feed only one
    // filter. The ssim and psnr filters each write one line per picture to their stats file, while
    // the video outputs go to the null muxer.
    const std::string befehl = fmt::format(
        "ffmpeg -nostdin -loglevel error {0} -i {1}/dek.rgb {0} -i {1}/ref.rgb -lavfi "
        "\"[0:v]format=gray,split[a][b];[1:v]format=gray,split[c][d];[a][c]ssim=stats_file={1}/ssim.txt[s];"
        "[b][d]psnr=stats_file={1}/psnr.txt[q]\" -map \"[s]\" -f null - -map \"[q]\" -f null -",
        eingang, o);
    if (const char* png = std::getenv("KIVRA_SCHAERFE_PNG")) {
      // The guest's picture at the second sample (a page 1 s after it appeared) and, in the
      // scroll's run, 1.5 s after the scroll stopped: crops to look at.
      static int lauf = 0;
      // `lauf` counts the judged runs of the whole process, four to each method at each rate, so
      // the pictures do not overwrite each other. A still run has four samples and therefore no
      // picture 89; it yields one crop.
      const std::string bild = fmt::format(
          "ffmpeg -nostdin -loglevel error -y {} -i {}/dek.rgb -vf "
          "\"select=eq(n\\,1)+eq(n\\,89),crop=700:300:240:0\" -vsync vfr -frames:v 2 {}-lauf{:02}-%d.png",
          eingang, o, png, lauf++);
      (void)std::system(bild.c_str());
    }
    // Stays empty when ffmpeg fails. main sees too few values and reports that method's
    // measurement as incomplete, then goes on with the next.
    std::vector<std::pair<double, double>> w;
    if (std::system(befehl.c_str()) != 0) {
      std::fprintf(stderr, "ffmpeg scheiterte: %s\n", befehl.c_str());
      return w;
    }
    std::ifstream s(ordner_ / "ssim.txt"), q(ordner_ / "psnr.txt");
    // Line n of both files belongs to sample n; reading stops at the shorter file.
    for (std::string a, b; std::getline(s, a) && std::getline(q, b);) {
      // Reads the number after `schluessel`: `All:0.987654 (19.08)` gives 0.987654, since atof
      // stops at the space. Identical pictures have an infinite PSNR, which becomes 99 so that it
      // prints as a number. A missing key gives 0.
      auto wert = [](const std::string& zeile, const std::string& schluessel) {
        auto pos = zeile.find(schluessel);
        if (pos == std::string::npos) return 0.0;
        const std::string rest = zeile.substr(pos + schluessel.size());
        return rest.rfind("inf", 0) == 0 ? 99.0 : std::atof(rest.c_str());
      };
      w.emplace_back(wert(a, "All:"), wert(b, "psnr_avg:"));
    }
    // The scroll's 175 samples make each stream about 1.09 GB, and main's folder lies in /dev/shm,
    // that is in memory, so they are removed before the next run.
    std::filesystem::remove(ordner_ / "ref.rgb");
    std::filesystem::remove(ordner_ / "dek.rgb");
    return w;
  }

 private:
  std::ofstream ref_, dek_;
  std::filesystem::path ordner_;
  // Holds one whole rgb24 picture, not a row, and is reused for reference and decoded picture so
  // that the large buffer is allocated once.
  std::vector<uint8_t> zeile_;
  size_t anzahl_ = 0;
};

// What the guest sees: the newest decoded picture.
struct Gast {
  kivra_win::Dekoder dekoder;
  std::shared_ptr<const kivra_win::BgraBild> bild;
  size_t bytes = 0;
  // Each NAL unit is counted with 4 bytes for a start code, in the same way for both encoders. If
  // decoding fails or yields no picture, `bild` keeps the previous one, as a viewer would go on
  // seeing it.
  void nimm(const kivra_core::Einheit& e) {
    for (auto& n : e.nalus) bytes += n.size() + 4;
    std::shared_ptr<const kivra_win::BgraBild> neu;
    auto r = dekoder.dekodiere(e, neu);
    if (r && neu) bild = std::move(neu);
  }
};

// Kivra: the capture's rule (30/s on change, a full copy after a still second), the encoding
// thread's rule (Bildschirmtakt), the real encoder.
std::vector<std::pair<double, double>> lauf_kivra(const Ablauf& a, uint32_t bit_s, const kivra::Wiederholtakt& takt,
                                                  const std::filesystem::path& ordner, size_t& bytes) {
  auto [etx, erx] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
  auto k = kivra_win::erzeuge_kodierer(kivra_win::Kodiereinstellung{2.0, B, H, 30, bit_s}, std::move(etx));
  if (!k) {
    std::fprintf(stderr, "%s\n", k.error().voll().c_str());
    std::exit(1);
  }
  Gast gast;
  Proben proben(ordner);
  kivra::Bildschirmtakt plan(takt);
  std::shared_ptr<const kivra_core::Nv12Bild> letztes;
  // The same 30 and 2.0 as in the encoder's settings above. Change them together, because the plan
  // decides by this length when to ask for a key picture.
  const uint32_t gop = kivra_win::gop_groesse(30, 2.0);
  // Timelines start before zero, the scroll's at -3,000,000 µs. The offset makes that 7,000,000,
  // so the conversion to unsigned cannot wrap.
  const int64_t basis = 10'000'000;  // capture stamps are process times, never 0
  // Encodes one picture, tells the plan whether it became a key picture, then hands the guest
  // everything queued, so that the next sample sees the result. After an encoder error the guest
  // keeps its old picture.
  auto kodiere = [&](const kivra_core::Nv12Bild& bild, int64_t t) {
    auto schluessel = kivra_win::kodiere_bild(**k, bild, uint64_t(basis + t));
    if (!schluessel) return;
    plan.gezaehlt(*schluessel);  // as the thread does
    if (*schluessel) plan.schluesselbild(uint64_t(basis + t));
    for (auto u = erx.nimm(); u.hat_wert(); u = erx.nimm())
      if (*u) gast.nimm(**u);
  };
  size_t probe = 0;
  // Judges the samples that lie strictly before `t`. It has to run before anything is encoded for
  // `t`, or a sample would be compared with a picture that arrived after it. `probe` only moves
  // forward, which is why the sample times must rise.
  auto proben_bis = [&](int64_t t) {
    while (probe < a.proben_us.size() && a.proben_us[probe] < t) {
      proben.nimm(*a.schirme[a.index_bei(a.proben_us[probe])], gast.bild.get());
      ++probe;
    }
  };
  // Matches no index, so the first pass counts as a new picture and sets `letztes`. The repeat
  // loop dereferences `letztes` and thus relies on the plan having nothing due before that.
  size_t gegriffen = SIZE_MAX;  // the picture last grabbed
  // Half the minimum, so that subtracting it from a time cannot overflow.
  int64_t zuletzt_erfasst = INT64_MIN / 2;
  for (int64_t tick = 0; tick * takt_us + a.beginn_us.front() <= a.ende_us; ++tick) {
    const int64_t t = a.beginn_us.front() + tick * takt_us;
    // The encoding thread's repeats due before this capture pass.
    for (auto f = plan.naechste_us(); f && int64_t(*f) - basis < t; f = plan.naechste_us()) {
      // Back from process time to the timeline. The loop ends once the calls below have moved the
      // plan's next due time to `t` or later.
      const int64_t tw = int64_t(*f) - basis;
      // The added 1 includes a sample at the very moment of the repeat, which is judged by the
      // picture from before it.
      proben_bis(tw + 1);
      // The request must precede the encoding, since it is meant for the picture encoded next.
      if (plan.wiederholung_als_schluesselbild(gop)) kivra_win::fordere_schluesselbild_an(**k);
      plan.wiederholt(uint64_t(basis + tw));
      kodiere(*letztes, tw);
    }
    proben_bis(t);
    const size_t i = a.index_bei(t);
    const bool neu = i != gegriffen;
    // An unchanged screen is grabbed again on the 31st pass, after 1,033,323 µs, because the 30th
    // comes at 999,990 µs and misses the limit. Repeats by the encoding thread do not restart this
    // count.
    if (neu || t - zuletzt_erfasst >= 1'000'000) {
      gegriffen = i;
      zuletzt_erfasst = t;
      letztes = a.schirme[i]->nv12;
      // the thread takes a full copy of an unchanged screen as a repeat
      if (neu) {
        if (plan.schluesselbild_vorziehen(uint64_t(basis + t), gop)) kivra_win::fordere_schluesselbild_an(**k);
        plan.neues_bild(uint64_t(basis + t));
      } else {
        plan.wiederholt(uint64_t(basis + t));
      }
      kodiere(*letztes, t);
    }
  }
  // Takes the samples after the last pass: a still run's last pass is at 4,999,930 µs, its last
  // sample at 5,000,000.
  proben_bis(INT64_MAX);
  bytes = gast.bytes;
  return proben.beurteile();
}

// The anchor: x264 with the host's settings on every picture at 30/s, scene cuts as x264 likes.
std::vector<std::pair<double, double>> lauf_x264(const Ablauf& a, uint32_t bit_s, const std::filesystem::path& ordner,
                                                 size_t& bytes) {
  x264_param_t p;
  // zerolatency switches off lookahead and B-frames, so each call below returns the picture it was
  // given and no delayed pictures need fetching at the end.
  x264_param_default_preset(&p, "superfast", "zerolatency");
  p.i_log_level = X264_LOG_ERROR;
  p.i_csp = X264_CSP_NV12;
  p.i_width = int(B);
  p.i_height = int(H);
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.i_bframe = 0;
  p.i_keyint_max = 60;
  const int kbit = int(bit_s / 1000);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbit;
  p.rc.i_vbv_max_bitrate = kbit;
  // Half a second of the rate, for example 3000 kbit at 6000 kbit/s. The lower bound of 1 matters
  // because x264 takes 0 as no buffer limit at all.
  p.rc.i_vbv_buffer_size = std::max(kbit / 2, 1);
  // Annex B start codes are what zerlege_annexb splits at. The repeated headers put the parameter
  // sets into the stream itself, from which the decoder gets them, as they are not fetched
  // separately.
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  x264_param_apply_profile(&p, "main");
  x264_t* x = x264_encoder_open(&p);
  Gast gast;
  Proben proben(ordner);
  size_t probe = 0;
  int64_t pts = 0;
  // The same passes as in lauf_kivra, so both methods meet each screen at the same moments, but
  // here every pass is encoded, changed or not.
  for (int64_t t = a.beginn_us.front(); t <= a.ende_us; t += takt_us) {
    while (probe < a.proben_us.size() && a.proben_us[probe] < t) {
      proben.nimm(*a.schirme[a.index_bei(a.proben_us[probe])], gast.bild.get());
      ++probe;
    }
    const auto& bild = *a.schirme[a.index_bei(t)]->nv12;
    x264_picture_t ein, aus;
    x264_picture_init(&ein);
    ein.img.i_csp = X264_CSP_NV12;
    ein.img.i_plane = 2;
    ein.img.plane[0] = const_cast<uint8_t*>(bild.y.data());
    // Both planes have a stride of B bytes: the chroma plane has half as many samples per row, but
    // each is a pair of U and V.
    ein.img.i_stride[0] = int(B);
    ein.img.plane[1] = const_cast<uint8_t*>(bild.uv.data());
    ein.img.i_stride[1] = int(B);
    ein.i_pts = pts++;
    x264_nal_t* nals = nullptr;
    int anzahl = 0;
    int n = x264_encoder_encode(x, &nals, &anzahl, &ein, &aus);
    if (n > 0) {
      kivra_core::Einheit e;
      // x264 lays the payloads of one call one after another in memory, so the first pointer with
      // the total size `n` covers all of its NAL units.
      e.nalus = kivra_core::zerlege_annexb(std::span<const uint8_t>(nals[0].p_payload, size_t(n)));
      // The low five bits of the first byte are the NAL type; 5 is a slice of an IDR picture.
      for (auto& u : e.nalus)
        if (!u.empty() && (u[0] & 0x1F) == 5) e.keyframe = true;
      gast.nimm(e);
    }
  }
  while (probe < a.proben_us.size()) {
    proben.nimm(*a.schirme[a.index_bei(a.proben_us[probe])], gast.bild.get());
    ++probe;
  }
  x264_encoder_close(x);
  bytes = gast.bytes;
  return proben.beurteile();
}

// ---- the runs -------------------------------------------------------------------------------

struct Weg {
  std::string name;
  bool x264 = false;
  // Only read when `x264` is false.
  kivra::Wiederholtakt takt;
};

std::vector<std::pair<double, double>> laufe(const Weg& w, const Ablauf& a, uint32_t bit_s,
                                             const std::filesystem::path& ordner, size_t& bytes) {
  if (w.x264) return lauf_x264(a, bit_s, ordner, bytes);
  return lauf_kivra(a, bit_s, w.takt, ordner, bytes);
}

// The earlier screen stands for 2 s first, so the encoder is already running when the page appears
// at 0. Passes fall at -2,000,000 + n × 33,333, which puts the first one showing the page at
// 33,313 µs.
Ablauf still(std::shared_ptr<const Schirm> davor, std::shared_ptr<const Schirm> seite) {
  Ablauf a;
  a.beginn_us = {-2'000'000, 0};
  a.schirme = {std::move(davor), std::move(seite)};
  a.ende_us = 5'000'000;
  // just before the next capture pass, so each method has what it made by then
  a.proben_us = {500'000, 1'000'000, 2'000'000, 5'000'000};
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be set before QGuiApplication is constructed, which picks the platform then; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  std::vector<int> raten = argc > 1 ? kivra_testhilfe::zahlenliste(argv[1]) : std::vector<int>{6000, 2500, 1000};
  const auto ordner = std::filesystem::path("/dev/shm") / fmt::format("kivra-schaerfe-{}", getpid());
  std::filesystem::create_directories(ordner);

  const auto desktop = als_schirm(male_desktop());
  // 600 rows are 9600 px. The scroll ends at 150 × 32 = 4800 and shows 1052 px from there, so it
  // never runs past the list's end.
  const QImage liste = male_liste(600);
  const auto dateien = als_schirm(male_dateifenster(liste, 0));
  const auto code =
      als_schirm(male_quelltext(zeilen_aus(KIVRA_QUELLEN "/teilen.cpp"), zeilen_aus(KIVRA_QUELLEN "/bildschirm.cpp")));
  // The scroll: two rows (32 px) a picture for 5 s.
  Ablauf rollen;
  rollen.beginn_us = {-3'000'000};
  rollen.schirme = {dateien};
  // All 150 screens are painted in advance and kept: about 8.3 MB BGRA and 3.1 MB NV12 each, some
  // 1.7 GB together.
  for (int i = 1; i <= 150; ++i) {
    rollen.beginn_us.push_back((i - 1) * takt_us);
    rollen.schirme.push_back(als_schirm(male_dateifenster(liste, i * 32)));
  }
  const int64_t halt_us = 150 * takt_us;
  rollen.ende_us = halt_us + 10'000'000;
  // Every second scroll picture is judged 1 µs before the next replaces it. The first sample, at
  // 33,332 µs, follows the pass at 33,303 that captured the same picture. This makes 75 samples,
  // and the line below adds 100 after the halt.
  for (int i = 0; i < 150; i += 2) rollen.proben_us.push_back(i * takt_us + takt_us - 1);
  for (int j = 1; j <= 100; ++j) rollen.proben_us.push_back(halt_us + j * 100'000);
  // The scroll's final screen is also run as a still page, to learn what quality it reaches
  // without a scroll before it.
  const auto ende = rollen.schirme.back();

  if (const char* png = std::getenv("KIVRA_SCHAERFE_PNG")) {  // the painted pages, to look at
    male_dateifenster(liste, 0).save(QString(png) + "-dateien.png");
    male_quelltext(zeilen_aus(KIVRA_QUELLEN "/teilen.cpp"), zeilen_aus(KIVRA_QUELLEN "/bildschirm.cpp"))
        .save(QString(png) + "-code.png");
  }

  // The anchor, the rule as it is, and the repeat alone (the rule before sharpening).
  std::vector<Weg> wege;
  wege.push_back({"x264 (30/s, verlustfrei)", true, {}});
  wege.push_back({"Kivra", false, {}});
  kivra::Wiederholtakt ohne;
  ohne.nachschaerfen_us = 0;
  wege.push_back({"Kivra ohne Nachschärfen", false, ohne});
  if (const char* lang = std::getenv("KIVRA_SCHAERFE_NACHSCHAERFEN_MS")) {  // to try other lengths
    kivra::Wiederholtakt t;
    // Text that is not a number gives 0, the same setting as in the method above.
    t.nachschaerfen_us = uint64_t(std::atoi(lang)) * 1000;
    wege.push_back({fmt::format("Kivra Nachschärfen {} ms", lang), false, t});
  }

  for (int kbit : raten) {
    const uint32_t bit_s = uint32_t(kbit) * 1000;
    std::printf("\n== %.1f Mbit/s, 1920 x 1080 ==\n", kbit / 1000.0);
    std::printf("%-28s %-30s %-30s %-22s %s\n", "", "Dateiliste SSIM 0,5/1/2/5 s", "Quelltext SSIM 0,5/1/2/5 s",
                "Rollen Median/Min", "zurück nach Halt");
    // Starts empty for each rate and is filled by the x264 run, which therefore has to come first
    // in `wege`. Without it the other methods print no distance.
    std::vector<std::vector<double>> ankerwerte;
    for (const auto& w : wege) {
      size_t b1 = 0, b2 = 0, b3 = 0, b4 = 0;
      auto d = laufe(w, still(desktop, dateien), bit_s, ordner, b1);
      auto c = laufe(w, still(desktop, code), bit_s, ordner, b2);
      auto stand = laufe(w, still(desktop, ende), bit_s, ordner, b3);
      auto r = laufe(w, rollen, bit_s, ordner, b4);
      // 4 are the samples of a still run, 175 the 75 during the scroll plus the 100 after it; the
      // fixed indices below depend on these counts.
      if (d.size() < 4 || c.size() < 4 || stand.size() < 4 || r.size() < 175) {
        std::printf("%-28s Messung unvollständig\n", w.name.c_str());
        continue;
      }
      std::vector<double> roll;
      for (size_t i = 0; i < 75; ++i) roll.push_back(r[i].first);
      std::sort(roll.begin(), roll.end());
      // The still page's value 5 s after it appeared, the level the picture should return to after
      // the scroll.
      const double pegel = stand[3].first;
      double zurueck = -1;
      // Finds the first sample within 0.005 of that level. Index 75 lies 0.1 s after the halt, so
      // index 89 gives (89 - 74) × 0.1 = 1.5 s. If none gets there, -1 stays and is printed as
      // more than 10 s.
      for (size_t j = 75; j < r.size(); ++j)
        if (r[j].first >= pegel - 0.005) {
          zurueck = double(j - 74) * 0.1;
          break;
        }
      const double nach_halt = r[75 + 14].first;  // 1.5 s after the scroll stopped
      // The order is used by index below: 0 to 3 list, 4 to 7 source text, 8 scroll median, 9
      // scroll minimum, 10 time to return.
      std::vector<double> werte = {d[0].first,   d[1].first, d[2].first,
                                   d[3].first,   c[0].first, c[1].first,
                                   c[2].first,   c[3].first, roll[roll.size() / 2],
                                   roll.front(), zurueck};
      std::printf("%-28s %.3f/%.3f/%.3f/%.3f           %.4f/%.4f/%.4f/%.4f       %.3f/%.3f            %s\n",
                  w.name.c_str(), werte[0], werte[1], werte[2], werte[3], werte[4], werte[5], werte[6], werte[7],
                  werte[8], werte[9], zurueck < 0 ? "> 10 s" : fmt::format("{:.1f} s", zurueck).c_str());
      // The Mbit figure covers the whole scroll timeline of about 18 s: 3 s standing, 5 s
      // scrolling, 10 s standing again.
      std::printf(
          "%-28s PSNR dB %.1f/%.1f/%.1f/%.1f          %.1f/%.1f/%.1f/%.1f           Pegel %.3f, 1,5 s nach Halt %.3f, "
          "%.1f Mbit im Rollenlauf\n",
          "", d[0].second, d[1].second, d[2].second, d[3].second, c[0].second, c[1].second, c[2].second, c[3].second,
          pegel, nach_halt, double(b4) * 8 / 1e6);
      if (w.x264) ankerwerte.push_back(werte);
      else if (!ankerwerte.empty()) {
        const auto& x = ankerwerte.front();
        std::printf("%-28s Abstand zu x264: Liste 1 s %+.3f, 2 s %+.3f; Code 1 s %+.4f; Rollen Median %+.3f\n", "",
                    werte[1] - x[1], werte[2] - x[2], werte[5] - x[5], werte[8] - x[8]);
      }
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(ordner);
  return 0;
}
