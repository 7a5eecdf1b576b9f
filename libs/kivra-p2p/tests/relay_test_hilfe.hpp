#pragma once
// Shared by the relay tests: an io_context on its own thread and bounded waiting.

#include <chrono>
#include <functional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace kivra_p2p::test {

class Laeufer {
 public:
  Laeufer() : arbeit_(asio::make_work_guard(ioc_)), faden_([this] { ioc_.run(); }) {}
  ~Laeufer() {
    arbeit_.reset();
    ioc_.stop();
    faden_.join();
  }
  asio::any_io_executor ex() { return ioc_.get_executor(); }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> arbeit_;
  std::thread faden_;
};

// Polls until pred holds or the (generous) limit passes; returns whether it held.
inline bool warte_bis(const std::function<bool()>& pred, std::chrono::milliseconds grenze = std::chrono::seconds(15)) {
  const auto ende = std::chrono::steady_clock::now() + grenze;
  while (std::chrono::steady_clock::now() < ende) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace kivra_p2p::test
