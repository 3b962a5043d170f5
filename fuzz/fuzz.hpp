#pragma once
// What the fuzz targets share.
//
// Each target file (compact.cpp, wire.cpp, ...) defines two things:
//   LLVMFuzzerTestOneInput  takes one input: libFuzzer calls it with every input it makes (the clang
//                           build of scripts/fuzz), the replay program with every stored input (the
//                           test build, run by CTest);
//   vz_fuzz::seeds          the first inputs, made by this system's own encoders; they are stored
//                           under fuzz/corpus/<target>/ and the replay also runs them freshly made.
//
// A target returns normally for every input the code under test refuses with an error. It stops the
// process (VZ_FUZZ_CHECK) where that code breaks a promise: a decoded value that does not survive
// re-encoding, its own output refused, two readings of one input that disagree.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vz/secret.hpp"
#include "vz_crypto/keystore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vz_fuzz {

using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

// The seed inputs of the target linked in.
std::vector<Bytes> seeds();

// Stops the process naming the broken expectation.
[[noreturn]] void check_failed(const char* expr, const char* file, int line);

#define VZ_FUZZ_CHECK(cond)                                        \
  do {                                                             \
    if (!(cond)) ::vz_fuzz::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

// A private folder for targets that read files, made on first use (in /dev/shm when there is one,
// so that file round trips stay fast) and removed when the process exits normally.
const std::filesystem::path& scratch_dir();
// The folder `name` under scratch_dir(), made on first use; the same path on every call.
const std::filesystem::path& scratch_folder(const std::string& name);

// Replaces the file `path` with `bytes` (no flush: scratch files only).
void write_file(const std::filesystem::path& path, Input bytes);
// The whole file; empty when it cannot be read.
Bytes read_file(const std::filesystem::path& path);

// A fixed 32-byte key, different for each `tag`: stored inputs sealed under it keep opening.
vz::Secret<32> fixed_key(std::uint8_t tag);

// `selector` followed by `body`: the input form of targets whose first byte picks a case.
Bytes tagged(std::uint8_t selector, Input body);

// Argon2 settings cheap enough to stretch for every input; a sealed blob asking for more is read but
// not opened.
inline constexpr vz_crypto::KdfParams kCheapKdf{64, 2, 2};
// The passphrase of every sealed seed.
inline constexpr std::string_view kPassphrase = "correct horse battery";

// Field by field: a sealed blob has no equality of its own.
bool same_blob(const vz_crypto::SealedBlob& a, const vz_crypto::SealedBlob& b);
// A blob read from JSON must survive being written as the files are and read again.
void check_blob_json_round_trip(const vz_crypto::SealedBlob& blob);

inline Input as_input(std::string_view text) {
  return Input(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::string_view as_text(Input bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vz_fuzz
