// Runs one fuzz target over stored inputs, without libFuzzer, so that the ordinary test build (g++,
// AddressSanitizer and UndefinedBehaviorSanitizer) replays the corpora and the stored crashing
// inputs as a regression test.
//
//   fuzz_<target>_replay [--fresh-seeds] PATH...     every file of each folder PATH (or PATH itself);
//                                                    a missing folder is empty. --fresh-seeds also
//                                                    runs the seeds the encoders make now.
//   fuzz_<target>_replay --write-seeds DIR           stores the seeds in DIR, each named by the
//                                                    hash of its bytes.
// An input that breaks the target stops the process (sanitizer report or failed check), after the
// name of the input was printed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz.hpp"
#include "vz/hex.hpp"
#include "vz_crypto/hash.hpp"

namespace {

namespace fs = std::filesystem;

void run(const std::string& name, const vz_fuzz::Bytes& input) {
  std::fprintf(stderr, "replay: %s\n", name.c_str());
  // A copy of exactly the input's size, so reads past its end reach the sanitizer.
  std::vector<std::uint8_t> copy(input);
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

std::vector<fs::path> inputs_under(const fs::path& path) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return {path};
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string leaf = it->path().filename().string();
    if (leaf.empty() || leaf[0] == '.' || leaf == "README.md") continue;
    if (it->is_regular_file()) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int write_seeds(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  for (const auto& seed : vz_fuzz::seeds()) {
    const auto hash = vz_crypto::blake3(seed);
    vz_fuzz::write_file(dir / vz::to_hex(std::span(hash).first(8)), seed);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--write-seeds") return write_seeds(fs::path(args[1]));
  std::size_t count = 0;
  for (std::string_view arg : args) {
    if (arg == "--fresh-seeds") {
      std::size_t i = 0;
      for (const auto& seed : vz_fuzz::seeds()) run("fresh seed " + std::to_string(i++), seed);
      count += i;
      continue;
    }
    for (const fs::path& file : inputs_under(fs::path(arg))) {
      run(file.string(), vz_fuzz::read_file(file));
      ++count;
    }
  }
  std::fprintf(stderr, "replayed %zu inputs\n", count);
  return 0;
}
