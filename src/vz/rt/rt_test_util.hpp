#pragma once
// Shared pieces of the runtime tests: short sleeps, letting ready handlers run, and running a
// test body as a task to completion.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "vz/rt/task.hpp"

namespace vz::testing {

inline constexpr auto kLong = std::chrono::seconds(10);  // a wait that must never run out in a test

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Lets every handler that is ready now run first.
inline asio::awaitable<void> settle() {
  for (int i = 0; i < 4; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs `body` as a task on `ioc` until nothing is left to do.
inline void run(asio::io_context& ioc, asio::awaitable<void> body) {
  auto h = vz::spawn(ioc.get_executor(), "test body", std::move(body));
  ioc.run();
  EXPECT_TRUE(h.is_finished());
}

}  // namespace vz::testing
