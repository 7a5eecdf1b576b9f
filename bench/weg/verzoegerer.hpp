/*
 * Shells out to the ip tool to build the namespaces, then runs one thread that shuttles datagrams
 * between two UDP sockets in the middle one. Netzraeume has to exist first, because its in() is
 * what places a socket in a namespace. Verzoegerer opens its sockets that way and starts the
 * thread, which stamps each arriving packet with a due time, queues it per direction and sends it
 * from the opposite socket. The queues and a's address belong to that thread alone, while the stop
 * flag and drop counter are atomic because other threads touch them.
 */
#pragma once
// A long path for benchmarks: three network namespaces of our own,
//
//   a 10.99.1.2 ── veth ── m 10.99.1.1 | 10.99.2.1 ── veth ── b 10.99.2.2
//
// and in m a UDP forwarder that holds every packet for half the round trip in each direction.
// Device a sends to 10.99.1.1:4000, the forwarder passes it on from 10.99.2.1:4000 to b, and the
// answers go the same way back. Made and removed by the benchmark itself (needs root).

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kivra_bench {

// Steady time, so that setting the system clock cannot shift a packet's due time.
inline uint64_t uhr_ns() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class Netzraeume {
 public:
  Netzraeume() {
    // The process id keeps the names of two runs at the same time apart.
    const std::string p = std::to_string(getpid());
    a = "kvw" + p + "-a";
    m = "kvw" + p + "-m";
    b = "kvw" + p + "-b";
    ok = true;
    // After the first failure the remaining commands are skipped, so fehler keeps the command that
    // failed.
    auto ip = [&](const std::string& args) {
      if (ok && std::system(("ip " + args + " >/dev/null 2>&1").c_str()) != 0) {
        ok = false;
        fehler = "ip " + args;
      }
    };
    for (auto* ns : {&a, &m, &b}) {
      ip("netns add " + *ns);
      // Only namespaces made here are noted, so the destructor never deletes one that already
      // existed under that name.
      if (ok) angelegt.push_back(*ns);
      ip("-n " + *ns + " link set lo up");
    }
    ip("link add eth netns " + a + " type veth peer name la netns " + m);
    ip("link add eth netns " + b + " type veth peer name lb netns " + m);
    ip("-n " + a + " addr add 10.99.1.2/24 dev eth");
    ip("-n " + m + " addr add 10.99.1.1/24 dev la");
    ip("-n " + m + " addr add 10.99.2.1/24 dev lb");
    ip("-n " + b + " addr add 10.99.2.2/24 dev eth");
    for (auto [ns, dev] : {std::pair{&a, "eth"}, {&m, "la"}, {&m, "lb"}, {&b, "eth"}})
      ip("-n " + *ns + " link set " + dev + " up");
  }
  ~Netzraeume() {
    // Deleting a namespace takes its veth ends with it, so the links need no removal of their own.
    for (auto& ns : angelegt) std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }

  // Runs `f` on this thread inside namespace `ns`; sockets made there stay in it.
  static bool in(const std::string& ns, const std::function<void()>& f) {
    // Both handles are opened before the switch, since heim is the way back. The result is false
    // if f did not run.
    int ziel = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int heim = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    bool gut = ziel >= 0 && heim >= 0 && setns(ziel, CLONE_NEWNET) == 0;
    if (gut) {
      f();
      setns(heim, CLONE_NEWNET);
    }
    if (ziel >= 0) close(ziel);
    if (heim >= 0) close(heim);
    return gut;
  }

  std::string a, m, b;
  bool ok = false;
  std::string fehler;

 private:
  std::vector<std::string> angelegt;
};

// Holds each packet `halbe_rtt_ns`, in both directions; bounded queue (a full one drops).
class Verzoegerer {
 public:
  Verzoegerer(const std::string& ns, uint64_t halbe_rtt_ns, sockaddr_in ziel_b) : halb_(halbe_rtt_ns), b_(ziel_b) {
    Netzraeume::in(ns, [&] {
      fa_ = oeffne("10.99.1.1");
      fb_ = oeffne("10.99.2.1");
    });
    // The thread itself needs no setns: a socket stays in the namespace it was created in.
    if (fa_ >= 0 && fb_ >= 0) faden_ = std::thread([this] { laufe(); });
  }
  ~Verzoegerer() {
    halt_ = true;
    if (faden_.joinable()) faden_.join();
    if (fa_ >= 0) close(fa_);
    if (fb_ >= 0) close(fb_);
  }
  bool ok() const { return faden_.joinable(); }
  uint64_t verworfen() const { return verworfen_; }

 private:
  struct Paket {
    uint64_t faellig;
    uint16_t laenge;
    std::array<uint8_t, 1500> d;
  };
  // Per direction. With 1500-byte packets that is 30 MB, or about 9.6 Gbit/s at a 25 ms hold,
  // before drops begin.
  static constexpr size_t max_wartend = 20000;

  static int oeffne(const char* adresse) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int groesse = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &groesse, sizeof groesse);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &groesse, sizeof groesse);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4000);
    inet_pton(AF_INET, adresse, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void nimm(int fd, std::deque<Paket>& q, bool von_a) {
    // At most 64 packets per call, so a busy sender cannot keep the loop from the other direction
    // and from sending what is due.
    for (int runde = 0; runde < 64; ++runde) {
      Paket p;
      sockaddr_in von{};
      socklen_t vl = sizeof von;
      ssize_t n = recvfrom(fd, p.d.data(), p.d.size(), 0, reinterpret_cast<sockaddr*>(&von), &vl);
      if (n < 0) return;
      if (von_a) {
        // Learned from a's own packets; answers can only go back once one has arrived.
        a_ = von;
        a_bekannt_ = true;
      }
      // The packet has already been read, so a full queue discards the newest one and keeps the
      // older ones.
      if (q.size() >= max_wartend) {
        ++verworfen_;
        continue;
      }
      p.laenge = uint16_t(n);
      // With halb_ at 25,000,000 ns, a packet read at 100 ms leaves at 125 ms, which makes 50 ms
      // for there and back.
      p.faellig = uhr_ns() + halb_;
      q.push_back(p);
    }
  }

  static void gib_ab(int fd, std::deque<Paket>& q, const sockaddr_in& an, uint64_t jetzt) {
    // The hold is the same for every packet, so the queue is in order of due time and checking the
    // front is enough.
    while (!q.empty() && q.front().faellig <= jetzt) {
      sendto(fd, q.front().d.data(), q.front().laenge, 0, reinterpret_cast<const sockaddr*>(&an), sizeof an);
      q.pop_front();
    }
  }

  void laufe() {
    while (!halt_) {
      const uint64_t jetzt = uhr_ns();
      gib_ab(fb_, nach_b_, b_, jetzt);
      if (a_bekannt_) gib_ab(fa_, nach_a_, a_, jetzt);
      // Sleeping 10 ms at most bounds how long the destructor waits for halt_ to be noticed.
      uint64_t naechste = jetzt + 10'000'000;
      if (!nach_b_.empty()) naechste = std::min(naechste, nach_b_.front().faellig);
      if (!nach_a_.empty()) naechste = std::min(naechste, nach_a_.front().faellig);
      pollfd p[2] = {{fa_, POLLIN, 0}, {fb_, POLLIN, 0}};
      timespec t{};
      const uint64_t warte = naechste > jetzt ? naechste - jetzt : 0;
      t.tv_sec = time_t(warte / 1'000'000'000);
      t.tv_nsec = long(warte % 1'000'000'000);
      // ppoll takes nanoseconds where poll would round to whole milliseconds. On a timeout the
      // loop starts over and sends what has come due.
      if (ppoll(p, 2, &t, nullptr) <= 0) continue;
      if (p[0].revents & POLLIN) nimm(fa_, nach_b_, true);
      if (p[1].revents & POLLIN) nimm(fb_, nach_a_, false);
    }
  }

  uint64_t halb_;
  sockaddr_in b_;
  sockaddr_in a_{};
  bool a_bekannt_ = false;
  int fa_ = -1, fb_ = -1;
  std::deque<Paket> nach_b_, nach_a_;
  std::atomic<bool> halt_{false};
  std::atomic<uint64_t> verworfen_{0};
  std::thread faden_;
};

}  // namespace kivra_bench
