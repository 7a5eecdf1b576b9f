#pragma once
// A file descriptor that closes itself when it goes out of scope; a move hands it on.

#include <unistd.h>

#include <utility>

namespace kivra_laufzeit {

struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      schliesse();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { schliesse(); }

  // Gives the descriptor up without closing it.
  int los() { return std::exchange(fd, -1); }

 private:
  void schliesse() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace kivra_laufzeit
