#pragma once
// Importing the mixed tree (mixed_tree.hpp) through a node, as the import benchmarks do: every
// file read from disk through Node::write_content and recorded with one authored put, the files
// in parallel on a blocking pool (vz::run_blocking). Also the page-cache drop the cold runs need.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mixed_tree.hpp"
#include "vz/fatal.hpp"
#include "vz/rt/task.hpp"
#include "vz_crypto/util.hpp"
#include "vz_sync/node.hpp"

namespace vz_bench {

// Writes back dirty pages and drops the page cache (needs root); false when it cannot.
inline bool drop_page_cache() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

// VZ_IMPORT_THREADS, default 16.
inline std::size_t import_threads() {
  const char* env = std::getenv("VZ_IMPORT_THREADS");
  const long n = env ? std::atol(env) : 16;
  return n > 0 ? static_cast<std::size_t>(n) : 16;
}

using FileWork = std::function<void(const TreeFile&)>;

namespace detail {
inline asio::awaitable<void> on_pool(asio::thread_pool* pool, const FileWork* work, const TreeFile* file) {
  auto call = [work, file] {
    (*work)(*file);
    return 0;
  };
  co_await vz::run_blocking(*pool, call);
}
}  // namespace detail

// Runs `work` for every one of `files` on a pool of `threads`, each call through vz::run_blocking.
inline void for_each_file_in_pool(std::size_t threads, const std::vector<TreeFile>& files, const FileWork& work) {
  asio::io_context ioc;
  asio::thread_pool pool(threads);
  for (const auto& file : files) {
    asio::co_spawn(ioc, detail::on_pool(&pool, &work, &file), [](std::exception_ptr e) {
      if (e) std::abort();
    });
  }
  ioc.run();
  pool.join();
}

// A reader of an open file, as the file view reads: what the chunker asks for, from the disk.
inline vz_store::chunker::ReadFn file_reader(int fd) {
  return [fd](std::span<std::uint8_t> out) -> vz::Result<std::size_t, std::error_code> {
    for (;;) {
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return vz::unexpected(std::error_code(errno, std::generic_category()));
    }
  };
}

// Thread time spent in the two halves of an import.
struct ImportSplit {
  std::atomic<std::uint64_t> content_ns{0};
  std::atomic<std::uint64_t> put_ns{0};
};

// Writes the content of `tree`/`file` through `node` and authors one put of it into `container`,
// named after its path with "/" turned into "-".
inline void import_file(vz_sync::Node& node, const vz_meta::Id16& container, const std::filesystem::path& tree,
                        const TreeFile& file, ImportSplit& split) {
  using Clock = std::chrono::steady_clock;
  const int fd = ::open((tree / file.rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const auto t0 = Clock::now();
  auto content = node.write_content(container, file_reader(fd));
  if (!content) vz::fatal("write_content: " + content.error().to_string());
  vz_sync::WrittenContent written = std::move(content).value();
  ::close(fd);
  const auto t1 = Clock::now();
  std::string name = file.rel.string();
  std::replace(name.begin(), name.end(), '/', '-');
  vz_meta::Entry entry;
  entry.name = name;
  entry.kind.value = vz_meta::EntryKind::File{};
  entry.size = written.size;
  entry.mtime_ns = 1'700'000'000'000'000'000;
  entry.mode = 0644;
  entry.content_hash = written.hash;
  entry.content = std::move(written.content);
  vz_meta::FileOp::Put put{vz_crypto::random<16>(), {}, std::move(entry), true};
  auto authored = node.author_file(container, vz_meta::FileOp{put});
  if (!authored) vz::fatal("authored put: " + authored.error().to_string());
  split.content_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(t1 - t0).count());
  split.put_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - t1).count());
}

// Imports `files` of `tree` into `container` on import_threads() threads.
inline void import_tree(vz_sync::Node& node, const vz_meta::Id16& container, const std::filesystem::path& tree,
                        const std::vector<TreeFile>& files, ImportSplit& split) {
  for_each_file_in_pool(import_threads(), files,
                        [&](const TreeFile& f) { import_file(node, container, tree, f, split); });
}

}  // namespace vz_bench
