// The device keystore file, keystore.json, read from arbitrary bytes.
//
// Input: the file's bytes. The seeds are keystores written by Keystore::write under kPassphrase
// with cheap Argon2 settings; a file that asks for costlier settings is parsed but not unlocked.
//
// Expectations: a file that does not parse as a sealed blob is refused as Malformed before any
// stretching; a blob survives being written as JSON and read again; secrets that unlock are written
// again by Keystore::write and unlock again to the same secrets.
#include "fuzz.hpp"
#include "vz_crypto/sealed_json.hpp"

namespace {

using namespace vz_crypto;
using vz_fuzz::Bytes;
namespace fs = std::filesystem;

bool same_secrets(const DeviceSecrets& a, const DeviceSecrets& b) {
  return a.seed == b.seed && a.kx_secret == b.kx_secret && a.storage_secret == b.storage_secret;
}

void check_rewrite(const DeviceSecrets& secrets) {
  const fs::path copy = vz_fuzz::scratch_dir() / "rewritten" / "keystore.json";
  auto written = Keystore::write(copy, vz_fuzz::kPassphrase, vz_fuzz::kCheapKdf, secrets);
  VZ_FUZZ_CHECK(written.has_value());
  auto again = Keystore::unlock(copy, vz_fuzz::kPassphrase);
  VZ_FUZZ_CHECK(again.has_value() && same_secrets(*again, secrets));
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  std::vector<Bytes> out;
  const fs::path path = scratch_dir() / "seed" / "keystore.json";
  for (const KdfParams& params : {KdfParams{8, 1, 1}, KdfParams{64, 2, 2}}) {
    auto created = Keystore::create(path, kPassphrase, params);
    VZ_FUZZ_CHECK(created.has_value());
    out.push_back(read_file(path));
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path path = vz_fuzz::scratch_dir() / "keystore.json";
  vz_fuzz::write_file(path, vz_fuzz::Input(data, size));
  auto json = parse_json_object(vz_fuzz::as_text(vz_fuzz::Input(data, size)));
  std::optional<SealedBlob> blob;
  if (json) blob = sealed_blob_from_json(*json);
  if (!blob) {
    auto refused = Keystore::unlock(path, vz_fuzz::kPassphrase);
    VZ_FUZZ_CHECK(!refused && refused.error().kind() == CryptoError::Kind::Malformed);
    return 0;
  }
  vz_fuzz::check_blob_json_round_trip(*blob);
  if (!check_kdf_limits(blob->argon2, vz_fuzz::kCheapKdf)) return 0;
  auto secrets = Keystore::unlock(path, vz_fuzz::kPassphrase);
  if (secrets) check_rewrite(*secrets);
  return 0;
}
