#pragma once
// Process-wide services the media code shares: the codec libraries' one-time set-up and the
// process clock every media time is taken from.

#include <kivra_laufzeit/zeit.hpp>

namespace kivra_win {

// The media clock is the process clock of the runtime kit, so capture stamps, encoder times and
// the rest of the program share one origin.
using kivra_laufzeit::jetzt_us;
using kivra_laufzeit::startzeitpunkt;

// Runs the codec libraries' set-up once per process (concurrent first callers wait for it).
// Every decoder, encoder and capture thread calls it first, so no caller has to know its thread.
// Never fails: a library that is missing shows up as the codec's own set-up error.
void sichere_codecs();

}  // namespace kivra_win
