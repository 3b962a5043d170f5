// A removable store's own files, store.json and recovery.json, as found on a volume.
//
// Input: one byte that picks the file (even: store.json, odd: recovery.json), then its bytes. The
// seeds are files written by write_header and write_recovery; the recovery seeds seal their secrets
// under kPassphrase with cheap Argon2 settings.
//
// Expectations: what reads back is written again and reads back equal; recovery secrets sealed with
// cheap settings that open are sealed again and open again to the same secrets; costlier settings
// are never stretched here.
#include "fuzz.hpp"
#include "samples.hpp"
#include "vz_store/removable.hpp"

namespace {

using namespace vz_store;
using vz_fuzz::Bytes;
namespace fs = std::filesystem;

// Where the input is read from, and where what was read is written again.
const fs::path& store_folder() { return vz_fuzz::scratch_folder("store"); }
const fs::path& rewrite_folder() { return vz_fuzz::scratch_folder("rewritten"); }

void check_header(const StoreHeader& header) {
  auto written = write_header(rewrite_folder(), header);
  VZ_FUZZ_CHECK(written.has_value());
  auto again = read_header(rewrite_folder());
  VZ_FUZZ_CHECK(again.has_value() && *again == header);
}

void check_recovery_secrets(const vz_crypto::SealedBlob& blob) {
  if (!vz_crypto::check_kdf_limits(blob.argon2, vz_fuzz::kCheapKdf)) return;
  auto secrets = vz_crypto::RecoverySecrets::open(blob, vz_fuzz::kPassphrase);
  if (!secrets) return;
  auto sealed = secrets->seal(vz_fuzz::kPassphrase, vz_fuzz::kCheapKdf);
  VZ_FUZZ_CHECK(sealed.has_value());
  auto again = vz_crypto::RecoverySecrets::open(*sealed, vz_fuzz::kPassphrase);
  VZ_FUZZ_CHECK(again.has_value() && again->seed == secrets->seed && again->kx_secret == secrets->kx_secret);
}

void check_recovery(const RecoveryFile& file) {
  vz_fuzz::check_blob_json_round_trip(file.keystore);
  auto written = write_recovery(rewrite_folder(), file);
  VZ_FUZZ_CHECK(written.has_value());
  auto again = read_recovery(rewrite_folder());
  VZ_FUZZ_CHECK(again.has_value() && again->has_value());
  const RecoveryFile& back = **again;
  VZ_FUZZ_CHECK(back.version == file.version && back.device_id == file.device_id &&
                vz_fuzz::same_blob(back.keystore, file.keystore) && back.zarn_key_epoch == file.zarn_key_epoch &&
                back.sealed_zarn_key == file.sealed_zarn_key);
  check_recovery_secrets(file.keystore);
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  namespace samples = vz_fuzz::samples;
  std::vector<Bytes> out;
  const fs::path dir = scratch_dir() / "seed";
  VZ_FUZZ_CHECK(write_header(dir, StoreHeader{kStoreFormatVersion, samples::id32(1), samples::id16(2),
                                              1'700'000'000'000, 4})
                    .has_value());
  out.push_back(tagged(0, read_file(dir / "store.json")));
  auto sealed = vz_crypto::RecoverySecrets::generate().seal(kPassphrase, vz_crypto::KdfParams{8, 1, 1});
  VZ_FUZZ_CHECK(sealed.has_value());
  RecoveryFile file{1, samples::id32(3), std::move(*sealed), 2, Bytes(80, 0x5A)};
  VZ_FUZZ_CHECK(write_recovery(dir, file).has_value());
  out.push_back(tagged(1, read_file(dir / "recovery.json")));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const vz_fuzz::Input body(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    vz_fuzz::write_file(store_folder() / "store.json", body);
    auto header = read_header(store_folder());
    if (header) check_header(*header);
  } else {
    vz_fuzz::write_file(store_folder() / "recovery.json", body);
    auto file = read_recovery(store_folder());
    if (file && *file) check_recovery(**file);
  }
  return 0;
}
