#pragma once
// The console lines a shell prints for a session's events, each with its "\n": the session posts
// events only, a caller with a console words them so. Lines in `vor` go before a caller's own
// report of the event, those in `nach` after it (kivra-sitzung reports each event as a line too).

#include <mutex>
#include <string>
#include <vector>

#include <kivra/sitzung.hpp>

namespace kivra {

class Konsolenzeilen {
 public:
  struct Zeilen {
    std::vector<std::string> vor, nach;
  };
  // Callable from any thread, as the event sink is. Remembers the guest's host for its end line.
  Zeilen zu(const Sitzungsereignis& e);

 private:
  std::mutex sperre_;
  std::string gastgeber_;
};

}  // namespace kivra
