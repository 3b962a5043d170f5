#pragma once
// Test support: an io_context run by two threads, and awaiting a coroutine from a test body.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "vz/secret.hpp"

namespace vz_net::testing {

class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Loop() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs `aw` to its end; a test that hangs fails loudly instead of blocking the suite.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return wait(asio::co_spawn(ioc_, std::move(aw), asio::use_future));
  }
  // The same on a strand of its own, so that what the coroutine starts on its executor never
  // runs beside it.
  template <class T>
  T run_on_strand(asio::awaitable<T> aw) {
    return wait(asio::co_spawn(asio::make_strand(ioc_), std::move(aw), asio::use_future));
  }

 private:
  template <class T>
  static T wait(std::future<T> f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "test coroutine did not finish";
      std::abort();
    }
    return f.get();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline vz::Secret<32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  a.fill(fill);
  a[0] = 0x42;
  return vz::Secret<32>(std::move(a));
}

}  // namespace vz_net::testing
