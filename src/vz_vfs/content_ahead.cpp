/*
 * Passes a file's bytes from the writer to a worker thread running Node::write_content. push
 * queues copies and starts the worker once enough has come; the worker pulls them through read,
 * which makes room and wakes wait_room. finish adds the remaining reader, joins and returns the
 * result, while the destructor makes read fail so that the join can end.
 */
#include "vz_vfs/content_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vz_vfs {

ContentAhead::ContentAhead(std::shared_ptr<vz_sync::Node> node, vz_meta::Id16 container, Running running,
                           Sizes sizes)
    : node_(std::move(node)), container_(container), running_(std::move(running)), sizes_(sizes) {}

ContentAhead::~ContentAhead() {
  {
    std::lock_guard l(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

ContentAhead::Push ContentAhead::push(std::span<const std::uint8_t> bytes) {
  if (gone_) return Push::Gone;
  {
    std::lock_guard l(mutex_);
    if (done_) {
      gone_ = true;
      return Push::Gone;
    }
    // Nothing is refused before the thread runs, as nobody would drain the queue. An empty queue
    // takes a write of any size, since one above max_waiting would otherwise never fit.
    if (thread_.joinable() && waiting_bytes_ > 0 && waiting_bytes_ + bytes.size() > sizes_.max_waiting) {
      return Push::Full;
    }
    waiting_.emplace_back(bytes.begin(), bytes.end());
    waiting_bytes_ += bytes.size();
  }
  changed_.notify_all();
  seen_ += bytes.size();
  if (!thread_.joinable() && seen_ >= sizes_.start) {
    unsigned n = running_->load();
    do {
      if (n >= kMaxRunning) {
        gone_ = true;
        return Push::Gone;
      }
    } while (!running_->compare_exchange_weak(n, n + 1));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the commit's content step does it all.
      running_->fetch_sub(1);
      gone_ = true;
      return Push::Gone;
    }
  }
  return Push::Taken;
}

void ContentAhead::wait_room(std::uint64_t n) {
  std::unique_lock l(mutex_);
  // done_ ends the wait as well, since a finished worker frees no more room; the next push then
  // answers Gone.
  changed_.wait(l, [&] { return done_ || waiting_bytes_ == 0 || waiting_bytes_ + n <= sizes_.max_waiting; });
}

std::optional<vz_sync::SyncResult<vz_sync::WrittenContent>> ContentAhead::finish(vz_store::chunker::ReadFn rest) {
  if (!thread_.joinable()) return std::nullopt;
  {
    std::lock_guard l(mutex_);
    rest_ = std::move(rest);
    ended_ = true;
  }
  changed_.notify_all();
  thread_.join();
  std::lock_guard l(mutex_);
  return std::move(result_);
}

vz::Result<std::size_t, std::error_code> ContentAhead::read(std::span<std::uint8_t> out) {
  std::unique_lock l(mutex_);
  changed_.wait(l, [&] { return abandoned_ || !waiting_.empty() || ended_; });
  if (abandoned_) return vz::unexpected(std::make_error_code(std::errc::operation_canceled));
  if (waiting_.empty()) {
    // Ended: rest_ was set before, and only this thread reads it.
    l.unlock();
    if (!rest_ || out.empty()) return std::size_t{0};
    return rest_(out);
  }
  std::size_t n = 0;
  while (n < out.size() && !waiting_.empty()) {
    const std::vector<std::uint8_t>& front = waiting_.front();
    // With 10 bytes in front, 4 already read and room for 3, this copies 3 and leaves front_taken_
    // at 7.
    const std::size_t take = std::min(out.size() - n, front.size() - front_taken_);
    std::memcpy(out.data() + n, front.data() + front_taken_, take);
    n += take;
    front_taken_ += take;
    if (front_taken_ == front.size()) {
      waiting_.pop_front();
      front_taken_ = 0;
    }
  }
  waiting_bytes_ -= n;
  l.unlock();
  changed_.notify_all();
  return n;
}

void ContentAhead::run() {
  auto written = node_->write_content(container_, [this](std::span<std::uint8_t> out) { return read(out); });
  {
    std::lock_guard l(mutex_);
    result_ = std::move(written);
    done_ = true;
  }
  changed_.notify_all();
  // Runs whether the write succeeded or failed, so the slot is given back either way.
  running_->fetch_sub(1);
}

}  // namespace vz_vfs
