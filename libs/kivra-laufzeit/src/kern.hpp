#pragma once
// The core of one runtime: the io_context, its workers, the blocking pool and the registry of
// suspended coroutines, so an abandoned runtime can destroy them itself before its io_context goes.

#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/wecker.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kivra_laufzeit::detail {

// Live tasks and blocking functions, for the grace period of beende().
struct Zaehler {
  std::mutex sperre;
  std::condition_variable cv;
  size_t aufgaben = 0;
  size_t blockierende = 0;
};

class BlockPool {
 public:
  BlockPool(std::string fadenname, std::shared_ptr<Zaehler> zaehler, size_t hoechstens);
  // false after stoppe(): the job is dropped.
  bool reiche_ein(std::unique_ptr<Auftrag> auftrag);
  // Drops queued jobs, joins idle threads, leaves busy ones to finish on their own.
  void stoppe();

 private:
  struct Faden {
    std::thread t;
    bool beschaeftigt = false;
  };
  void arbeite(uint64_t nummer);

  std::string fadenname_;
  std::shared_ptr<Zaehler> zaehler_;
  size_t hoechstens_;
  std::weak_ptr<BlockPool> selbst_;
  std::mutex sperre_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Auftrag>> auftraege_;
  std::map<uint64_t, Faden> faeden_;
  uint64_t naechste_nummer_ = 0;
  size_t leerlauf_ = 0;
  bool stopp_ = false;

 public:
  // At most `hoechstens` threads; beyond that, jobs wait for a busy one.
  static std::shared_ptr<BlockPool> neu(std::string fadenname, std::shared_ptr<Zaehler> zaehler, size_t hoechstens);
};

// An io_context whose handlers can be destroyed (shutdown) while the object itself lives on: strand
// executors still held by waiters and handles touch it when they are destroyed.
class IoKontext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void schliesse() { shutdown(); }
};

class Kern : public std::enable_shared_from_this<Kern> {
 public:
  Kern(std::string name, size_t arbeiter);
  ~Kern();

  Ergebnis<void> starte_arbeiter();
  void beende(std::chrono::milliseconds gnade);
  bool beendet() const;
  bool ist_eigener_faden() const;

  std::mutex sperre;  // offen, wecker, io lifetime
  bool offen = true;
  std::unordered_set<KoroutinenWecker*> wecker;
  std::optional<IoKontext> io;  // shut down by beende(), destroyed with the kern
  std::shared_ptr<Zaehler> zaehler = std::make_shared<Zaehler>();
  std::shared_ptr<BlockPool> pool;
  std::weak_ptr<Laufzeit> besitzer;
  const std::string name;

 private:
  void arbeite();
  const size_t arbeiter_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> arbeit_;
  std::vector<std::thread> faeden_;
  std::vector<std::thread::id> faden_ids_;
  mutable std::mutex beende_sperre_;
  bool beendet_ = false;
};

}  // namespace kivra_laufzeit::detail
