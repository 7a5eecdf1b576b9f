#pragma once
// The sessions' console lines on standard output, written by a thread of their own: a full pipe,
// a stopped terminal or a closed output never holds the window or a session. Lines that find the
// queue full are dropped.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kivra_fenster {

class Zeilenausgabe {
 public:
  // Writes to `fd`, which it owns from now on; `grenze` bytes wait at most.
  explicit Zeilenausgabe(int fd, size_t grenze = 256 * 1024);
  // Writes what waits for at most 1 s, then ends; a thread still stuck in a write stays behind.
  ~Zeilenausgabe();
  Zeilenausgabe(const Zeilenausgabe&) = delete;
  Zeilenausgabe& operator=(const Zeilenausgabe&) = delete;

  // Standard output as it was at start: a descriptor of its own, so nothing later opened or
  // closed as 1 is written to by mistake. None when it was closed; then 1 is taken by /dev/null,
  // so no file or socket the program opens later becomes "standard output".
  static std::shared_ptr<Zeilenausgabe> fuer_standardausgabe();

  // Never waits for the output: queued, or dropped when the queue is full or the output gone.
  void schreibe(std::string text);
  // Writes what waits for at most `frist`, then stops; later lines are dropped.
  void beende(std::chrono::milliseconds frist);
  size_t verworfen() const;

 private:
  struct Innen;
  // Shared with the thread: one stuck in a write that never returns is left behind at the end.
  std::shared_ptr<Innen> innen_;
};

}  // namespace kivra_fenster
