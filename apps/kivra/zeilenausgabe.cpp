#include "zeilenausgabe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <kivra_laufzeit/faden.hpp>

namespace kivra_fenster {

using Uhr = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
// A pipe that has room takes this much without blocking (POSIX's PIPE_BUF).
constexpr size_t stueck = 4096;
constexpr auto blick = 100ms;  // how soon a stop is seen while the output is full
}  // namespace

struct Zeilenausgabe::Innen {
  int fd = -1;
  size_t grenze = 0;
  std::mutex sperre;
  std::condition_variable wecker;
  std::deque<std::string> schlange;
  size_t wartende_bytes = 0;
  size_t verworfen = 0;
  bool halt = false;
  bool kaputt = false;
  bool fertig = false;
  std::condition_variable fertig_wecker;
  Uhr::time_point schluss{};

  ~Innen() {
    if (fd >= 0) ::close(fd);
  }

  bool vorbei() {
    std::lock_guard l(sperre);
    return halt && Uhr::now() >= schluss;
  }

  bool schreibe_ganz(const std::string& text) {
    size_t ab = 0;
    while (ab < text.size()) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(blick.count()));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) {
        if (vorbei()) return false;
        continue;
      }
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      const ssize_t n = ::write(fd, text.data() + ab, std::min(stueck, text.size() - ab));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;  // closed reader (EPIPE), full disk, ...: the output is gone
      }
      ab += static_cast<size_t>(n);
    }
    return true;
  }

  void laufe() {
    // A reader that went away answers EPIPE here instead of ending the program.
    sigset_t rohr;
    sigemptyset(&rohr);
    sigaddset(&rohr, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &rohr, nullptr);
    for (;;) {
      std::string text;
      {
        std::unique_lock l(sperre);
        wecker.wait(l, [&] { return halt || !schlange.empty(); });
        if (schlange.empty() || (halt && Uhr::now() >= schluss)) break;
        text = std::move(schlange.front());
        schlange.pop_front();
        wartende_bytes -= text.size();
      }
      if (!schreibe_ganz(text)) {
        std::lock_guard l(sperre);
        kaputt = true;
        verworfen += schlange.size() + 1;
        schlange.clear();
        wartende_bytes = 0;
        if (halt) break;
      }
    }
    std::lock_guard l(sperre);
    fertig = true;
    fertig_wecker.notify_all();
  }
};

Zeilenausgabe::Zeilenausgabe(int fd, size_t grenze) : innen_(std::make_shared<Innen>()) {
  innen_->fd = fd;
  innen_->grenze = grenze;
  std::thread([innen = innen_] {
    kivra_laufzeit::benenne_faden("kivra-ausgabe");
    innen->laufe();
  }).detach();
}

Zeilenausgabe::~Zeilenausgabe() { beende(1s); }

std::shared_ptr<Zeilenausgabe> Zeilenausgabe::fuer_standardausgabe() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != STDOUT_FILENO) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    return nullptr;
  }
  const int eigen = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (eigen < 0) return nullptr;
  return std::make_shared<Zeilenausgabe>(eigen);
}

void Zeilenausgabe::schreibe(std::string text) {
  auto& in = *innen_;
  {
    std::lock_guard l(in.sperre);
    if (in.halt || in.kaputt || in.wartende_bytes + text.size() > in.grenze) {
      ++in.verworfen;
      return;
    }
    in.wartende_bytes += text.size();
    in.schlange.push_back(std::move(text));
  }
  in.wecker.notify_one();
}

void Zeilenausgabe::beende(std::chrono::milliseconds frist) {
  auto& in = *innen_;
  std::unique_lock l(in.sperre);
  if (!in.halt) {
    in.halt = true;
    in.schluss = Uhr::now() + frist;
    in.wecker.notify_all();
  }
  // A bit past the deadline: the thread sees it within one look at the output. A write that
  // never returns (a stopped terminal) keeps its thread, not the program's end.
  in.fertig_wecker.wait_until(l, in.schluss + 2 * blick, [&] { return in.fertig; });
}

size_t Zeilenausgabe::verworfen() const {
  std::lock_guard l(innen_->sperre);
  return innen_->verworfen;
}

}  // namespace kivra_fenster
