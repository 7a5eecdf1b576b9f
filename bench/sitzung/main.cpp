// A meeting on loopback, measured as a user meets it.
//
// 1. Glass to glass: a solid colour drawn on the host's Xvfb screen (1920 × 1080) until the
//    guest's stage holds a decoded picture of it, over the direct path and over the relay alone.
//    Host and guest run in one process on two runtimes and two devices; the draw time is taken
//    once the X server has done the fill (a round trip after the request), the stage is polled
//    every millisecond. Goal: median below 60 ms.
// 1b. Host screen to guest window: the same colour changes until they show in the pixels of the
//    window program itself (apps/kivra), run as a guest on a second Xvfb of its own and joined
//    through its start screen with xdotool; its pixels are read from that display every
//    millisecond. Goals: median ≤ 35 ms, 95 % ≤ 60 ms. Also the pictures per second a guest gets
//    while only the host's pointer moves over a still screen (goal: the capture rate, 30).
// 2. Host cost: CPU time and resident memory of a host process over 12 s of steady screen
//    changes (20 random rectangles, 30 times a second) with 0, 1, 4 and 8 guests (guests in
//    processes of their own), and what each added guest costs (the slope over 1, 4 and 8).
//
// Everything runs in a network namespace of its own when the program may make one (root): the
// relay-only run then drops every UDP packet on loopback except the relay's address echo, so the
// devices find no direct path and stay on the relay. Without a namespace of its own the
// relay-only run is skipped and the rest runs on the machine's loopback.
//
// 3. Soak (own mode, not part of the whole run): a host and three guests through the session
//    driver, each with its test camera, test sound and microphone on, the host's screen changing
//    30 times a second, for 15 minutes by default. Pictures per second at each guest every 10 s,
//    resident memory and open files of every process at start and end. Goal: every sample at
//    least 20 pictures a second, no process growing by more than 10 %.
//
// 4. Catching up (own mode): a host and three guests through the session driver as in the soak
//    run, the host's screen changing 30 times a second with a block whose colour dates the
//    picture (one step every 500 ms). One guest's process is stopped for 20 s (SIGSTOP), then
//    resumed; its stage, probed every 100 ms, tells how old the picture it shows is. Figure: the
//    time from resuming until it shows a picture at most 1 s old, twice in a row, in the worse
//    of two rounds. Goal: within 2 s.
//
//   bench-sitzung                      the whole benchmark (< 4 min)
//   bench-sitzung dauer [SEKUNDEN]     the soak run (default 900 s)
//   bench-sitzung aufholen [SEKUNDEN]  the catching-up run, stopped that long (default 20 s)
//   bench-sitzung latenz direkt|relay  one glass-to-glass run (started by the benchmark itself)
//   bench-sitzung fenster [PROGRAMM]   host screen to the window program's pixels (needs DISPLAY)
//   bench-sitzung gastgeber            a host session (started by the benchmark itself)
//   bench-sitzung gaeste N EINLADUNG   N guest sessions (started by the benchmark itself)

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gemeinsam.hpp"

using namespace bench_sitzung;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string modus = argc > 1 ? argv[1] : "";
  if (modus == "latenz" && argc > 2) return latenz(argv[2]);
  if (modus == "fenster") return fenster(argc > 2 ? argv[2] : KIVRA_PROGRAMM);
  if (modus == "gastgeber") return gastgeber();
  if (modus == "gaeste" && argc > 3) return gaeste(std::atoi(argv[2]), argv[3]);
  if (modus == "dauer") return dauerlauf(argc > 2 ? std::max(10, std::atoi(argv[2])) : 900);
  if (modus == "aufholen") return aufholen(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
  if (!modus.empty()) {
    std::fprintf(stderr,
                 "Aufruf: bench-sitzung [dauer [SEKUNDEN] | aufholen [SEKUNDEN] | latenz direkt|relay | fenster "
                 "[PROGRAMM] | gastgeber | gaeste N EINLADUNG]\n");
    return 2;
  }
  return alles();
}
