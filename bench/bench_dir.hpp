#pragma once
// Where a benchmark keeps its files.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vz_bench {

// VZ_BENCH_DIR, or the system's temporary folder, joined with `name` and the process id.
inline std::filesystem::path bench_dir(const std::string& name) {
  const char* env = std::getenv("VZ_BENCH_DIR");
  const std::filesystem::path base = env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
  return base / (name + std::to_string(::getpid()));
}

}  // namespace vz_bench
