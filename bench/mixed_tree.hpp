#pragma once
// The 1 GiB mixed tree of the import benchmarks (against restic here, against other sync tools
// elsewhere): 8 files of 64 MiB, 384 of 1 MiB and 4,096 of 32 KiB, filled with incompressible
// bytes from a fixed seed, so every run and every machine gets the same tree.
//
//   <dir>/large/NN      8 x 64 MiB
//   <dir>/medium/NNN    384 x 1 MiB
//   <dir>/small/SS/NNN  4,096 x 32 KiB in 64 folders of 64
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vz_bench {

struct TreeFile {
  std::filesystem::path rel;  // relative to the tree's folder
  std::uint64_t size = 0;
  std::uint64_t seed = 0;     // of its bytes
};

// The files of the tree, in a fixed order; their sizes add up to 1 GiB.
std::vector<TreeFile> mixed_tree_files();

// The bytes of `f` (the same for every call).
std::vector<std::uint8_t> mixed_tree_bytes(const TreeFile& f);

// Writes the tree under `dir` (created), leaving files that already have their size, and flushes
// it to disk. False when a file cannot be written. The total size in bytes in `total`.
bool make_mixed_tree(const std::filesystem::path& dir, std::uint64_t* total = nullptr);

}  // namespace vz_bench
