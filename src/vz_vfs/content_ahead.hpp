#pragma once
// ContentAhead: the content step of a commit, run while the writes arrive. A file written in
// order from offset 0 is handed, write by write, to Node::write_content on a thread of its own,
// which cuts, seals and stores it as the bytes come; the commit then feeds it what the file holds
// beyond what it has seen, ends it and takes its result, the same chunks and hash the commit's
// own content step would have made of the same bytes.
//
// The stream stays true only while the bytes it has seen are the file's first bytes: the open
// file drops it as soon as anything changes them (a write below what it has seen, a truncation
// below it), and the commit drops it instead of using it when its result could differ from a
// content step run now (another key epoch, the volume below the reserve, another length). A
// dropped stream's stored chunks stay unreferenced until garbage collection takes them, as for
// any failed content write.
//
// Bytes wait in memory until the thread takes them, at most kMaxWaitingBytes: a writer faster
// than sealing waits for room. The thread starts only once kStartBytes have come (a smaller file
// is left to the commit), and only while fewer than the Vfs's limit of streams run.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vz_store/chunker.hpp"
#include "vz_sync/node.hpp"

namespace vz_vfs {

class ContentAhead {
 public:
  static constexpr std::uint64_t kStartBytes = vz_store::chunker::kMaxChunkBytes;
  static constexpr std::uint64_t kMaxWaitingBytes = 16ull << 20;
  // Streams with a thread, of one Vfs.
  static constexpr unsigned kMaxRunning = 2;
  using Running = std::shared_ptr<std::atomic<unsigned>>;

  // A stream of the content of a file of `container`, nothing seen yet. `running` counts the
  // streams of the Vfs whose thread runs. The sizes are kStartBytes and kMaxWaitingBytes but in
  // tests.
  struct Sizes {
    std::uint64_t start = kStartBytes;
    std::uint64_t max_waiting = kMaxWaitingBytes;
  };
  ContentAhead(std::shared_ptr<vz_sync::Node> node, vz_meta::Id16 container, Running running, Sizes sizes);
  ContentAhead(const ContentAhead&) = delete;
  ContentAhead& operator=(const ContentAhead&) = delete;
  // Gives the stream up (abandon) and waits for its thread.
  ~ContentAhead();

  // The bytes seen: the file's offset the next in-order write must start at.
  std::uint64_t seen() const { return seen_; }
  // Whether the thread was started.
  bool started() const { return thread_.joinable(); }

  enum class Push {
    Taken,  // the bytes are the stream's
    Full,   // no room: wait_room(), then push again
    Gone,   // the stream cannot go on (its write failed, or no thread was to be had): drop it
  };
  // The next bytes of the file, at offset seen(); never blocks.
  Push push(std::span<const std::uint8_t> bytes);
  // Blocks until `n` bytes would fit, or the stream cannot take them any more.
  void wait_room(std::uint64_t n);
  // Feeds `rest` after the bytes pushed, ends the content and waits for the result. Blocking;
  // none when the thread was never started (nothing was written). Once only.
  std::optional<vz_sync::SyncResult<vz_sync::WrittenContent>> finish(vz_store::chunker::ReadFn rest);

 private:
  // The thread's reader: the pushed bytes in order, then `rest_`, then the end.
  vz::Result<std::size_t, std::error_code> read(std::span<std::uint8_t> out);
  void run();

  const std::shared_ptr<vz_sync::Node> node_;
  const vz_meta::Id16 container_;
  const Running running_;
  const Sizes sizes_;
  // The writer's side only.
  std::uint64_t seen_ = 0;
  bool gone_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_.
  std::deque<std::vector<std::uint8_t>> waiting_;
  std::size_t front_taken_ = 0;  // bytes of waiting_.front() already read
  std::uint64_t waiting_bytes_ = 0;
  bool ended_ = false;      // finish() was called: after the waiting bytes comes rest_
  bool abandoned_ = false;  // the reader fails from now on
  bool done_ = false;       // the thread's write is over
  vz_store::chunker::ReadFn rest_;
  std::optional<vz_sync::SyncResult<vz_sync::WrittenContent>> result_;

  std::thread thread_;
};

}  // namespace vz_vfs
