#include <kivra_win/dienste.hpp>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include <kivra_laufzeit/protokoll.hpp>

namespace kivra_win {
namespace {

// FFmpeg writes to stderr by default; its messages belong in our log instead.
// A C callback: never throws, never lets an exception escape into libavutil.
void ffmpeg_meldung(void* avcl, int stufe, const char* format, va_list argumente) {
  if (stufe > av_log_get_level() || !kivra_laufzeit::protokoll::aktiv()) return;
  try {
    char zeile[512];
    int praefix = 1;
    av_log_format_line2(avcl, stufe, format, argumente, zeile, sizeof zeile, &praefix);
    std::string text(zeile);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    kivra_laufzeit::protokoll::debug("kivra_win::dienste", "FFmpeg: " + text);
  } catch (...) {
  }
}

void starte_codecs() {
  // Corrupt units from a peer make the H.264 decoder chatty; only real errors are of interest.
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(ffmpeg_meldung);
}

}  // namespace

void sichere_codecs() {
  static std::once_flag einmal;
  std::call_once(einmal, starte_codecs);
}

}  // namespace kivra_win
