/*
 * Gives the fuzz targets scratch files, repeatable keys, tagged inputs and a comparison for sealed
 * blobs. Named folders sit under one scratch folder per process, which is created on first use and
 * held by a static object that deletes it at normal exit. Failures to create or write scratch
 * files stop the process, whereas a failed read yields empty bytes.
 */
#include "fuzz.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>

#include "vz/fatal.hpp"
#include "vz/platform/flush.hpp"
#include "vz_crypto/sealed_json.hpp"

namespace vz_fuzz {
namespace fs = std::filesystem;

void check_failed(const char* expr, const char* file, int line) {
  std::string what = std::string("fuzz check failed: ") + expr + " (" + file + ":" + std::to_string(line) + ")";
  vz::fatal(what);
}

namespace {

fs::path make_scratch_dir() {
  std::error_code ec;
  fs::path base = "/dev/shm";
  if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) base = fs::temp_directory_path();
  // mkdtemp replaces the six X characters in place, so it needs this writable string; the unique
  // name keeps parallel runs apart.
  std::string pattern = (base / "vz-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) vz::fatal("fuzz scratch folder");
  return fs::path(pattern);
}

struct Scratch {
  fs::path path = make_scratch_dir();
  ~Scratch() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

const fs::path& scratch_dir() {
  static const Scratch scratch;
  return scratch.path;
}

const fs::path& scratch_folder(const std::string& name) {
  // Map nodes do not move on insertion, so references returned earlier stay valid.
  static std::map<std::string, fs::path> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  fs::path p = scratch_dir() / name;
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) vz::fatal("fuzz scratch folder");
  return made.emplace(name, std::move(p)).first->second;
}

void write_file(const fs::path& path, Input bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) vz::fatal("fuzz scratch file");
  if (vz::write_all(fd, bytes)) vz::fatal("fuzz scratch write");
  ::close(fd);
}

Bytes read_file(const fs::path& path) {
  Bytes out;
  // A failed read, including a file over the 1 GiB limit, drops whatever was already read.
  if (vz::read_whole_file(path, std::size_t{1} << 30, out)) out.clear();
  return out;
}

vz::Secret<32> fixed_key(std::uint8_t tag) {
  std::array<std::uint8_t, 32> bytes;
  // The sum wraps modulo 256. Tag 1 gives 32, 39, 46 and so on; since 31 is odd, different tags
  // already differ in the first byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(tag * 31 + i * 7 + 1);
  return vz::Secret<32>(std::move(bytes));
}

Bytes tagged(std::uint8_t selector, Input body) {
  Bytes out;
  out.reserve(body.size() + 1);
  out.push_back(selector);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool same_blob(const vz_crypto::SealedBlob& a, const vz_crypto::SealedBlob& b) {
  // A field left out here could be lost in the JSON round trip unnoticed.
  return a.version == b.version && a.argon2.salt == b.argon2.salt && a.argon2.m == b.argon2.m &&
         a.argon2.t == b.argon2.t && a.argon2.p == b.argon2.p && a.nonce == b.nonce && a.ciphertext == b.ciphertext;
}

void check_blob_json_round_trip(const vz_crypto::SealedBlob& blob) {
  const std::string text = vz_crypto::json_file_text(vz_crypto::sealed_blob_to_json(blob));
  auto json = vz_crypto::parse_json_object(text);
  VZ_FUZZ_CHECK(json.has_value());
  auto back = vz_crypto::sealed_blob_from_json(*json);
  VZ_FUZZ_CHECK(back.has_value() && same_blob(*back, blob));
}

}  // namespace vz_fuzz
