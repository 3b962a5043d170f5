/*
 * Builds the benchmark tree from a plan: one function lists paths, sizes and seeds, another
 * expands a seed into bytes, and the last writes them to disk. Each file depends on its own seed
 * alone, so an interrupted run can resume by skipping finished files.
 */
#include "mixed_tree.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace vz_bench {
namespace {

namespace fs = std::filesystem;

// Zero-padded to `width`: numbered(7, 3) gives "007".
std::string numbered(unsigned n, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", width, n);
  return buf;
}

// splitmix64: fast, and its output does not compress.
std::uint64_t next(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<TreeFile> mixed_tree_files() {
  std::vector<TreeFile> files;
  std::uint64_t seed = 0x76656C6C6F7A61ull;  // fixed for good
  // The seed advances per file across all three loops, so reordering or resizing them changes
  // later files' bytes.
  for (unsigned i = 0; i < 8; ++i) files.push_back({fs::path("large") / numbered(i, 2), 64ull << 20, seed++});
  for (unsigned i = 0; i < 384; ++i) files.push_back({fs::path("medium") / numbered(i, 3), 1ull << 20, seed++});
  for (unsigned i = 0; i < 4096; ++i) {
    // File 200 becomes small/03/008.
    files.push_back({fs::path("small") / numbered(i / 64, 2) / numbered(i % 64, 3), 32ull << 10, seed++});
  }
  return files;
}

std::vector<std::uint8_t> mixed_tree_bytes(const TreeFile& f) {
  std::vector<std::uint8_t> out(f.size);
  std::uint64_t s = f.seed;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    const std::uint64_t v = next(s);
    // The min keeps a last partial word inside the buffer.
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, out.size() - i));
  }
  return out;
}

bool make_mixed_tree(const fs::path& dir, std::uint64_t* total) {
  std::uint64_t sum = 0;
  for (const TreeFile& f : mixed_tree_files()) {
    // Counted before the skip, so the total includes files left in place.
    sum += f.size;
    const fs::path p = dir / f.rel;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) == f.size) continue;
    // If this fails, the open below fails too and the stream check returns false.
    fs::create_directories(p.parent_path(), ec);
    const auto bytes = mixed_tree_bytes(f);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  ::sync();
  if (total) *total = sum;
  return true;
}

}  // namespace vz_bench
