#pragma once
// A put of file number i as a new file of its own (no operation supersedes another), for the
// benchmarks that fill a container's log with many small operations.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vz_meta/ops.hpp"

namespace vz_bench {

inline vz_meta::FileOp new_file_put(std::size_t i) {
  vz_meta::Entry e;
  e.name = "file-" + std::to_string(i) + ".txt";
  e.size = i;
  e.mtime_ns = static_cast<std::int64_t>(i) * 1000;
  e.mode = 0644;
  vz_meta::Id16 file{};
  for (std::size_t b = 0; b < 8; ++b) file[b] = static_cast<std::uint8_t>(i >> (8 * b));
  file[15] = 0xF1;
  return vz_meta::FileOp{vz_meta::FileOp::Put{file, {}, std::move(e), false}};
}

}  // namespace vz_bench
