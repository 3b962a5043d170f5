// The daemon's own readers of what a local process hands it: config.json of the data directory
// (which any program of the user may write), and the parameter values of control requests that are
// read beyond the request envelope (sizes, hex identifiers, history limits, mode names, settings).
//
// Input: one byte that picks the reader (0 config.json, 1 a text parameter, 2 a JSON parameter;
// modulo 3), then the bytes.
//
// Expectations: config.json reads as exactly what its JSON says, or as all defaults when it is
// unreadable, and what was read is saved and reads back equal; a size is the same with white space
// around it; a hex identifier that reads back writes back as the same text in lower case; a history
// limit and a mode name that read back are written as JSON or text that reads back equal; settings
// taken from a parameter object survive being written and read again.
#include <algorithm>
#include <cctype>

#include "fuzz.hpp"
#include "vz/hex.hpp"
#include "vz_crypto/sealed_json.hpp"
#include "vz_daemon/config.hpp"
#include "vz_daemon/util.hpp"
#include "vz_ipc/json_strict.hpp"
#include "vz_ipc/message.hpp"
#include "vz_meta/options.hpp"

namespace {

using namespace vz_daemon;
using vz_fuzz::Bytes;
using vz_fuzz::Input;
namespace fs = std::filesystem;

const fs::path& data_dir() { return vz_fuzz::scratch_folder("data"); }
const fs::path& rewrite_dir() { return vz_fuzz::scratch_folder("rewritten"); }

// Settings that read back survive every form they are written in.
void check_settings(const LocalConfig& c) {
  VZ_FUZZ_CHECK(!write_local_config(rewrite_dir(), c));
  VZ_FUZZ_CHECK(read_local_config(rewrite_dir()) == c);
  auto again = LocalConfig::deserialize(c.serialize());
  VZ_FUZZ_CHECK(again.has_value() && *again == c);
  nlohmann::json control;
  to_json(control, c);
  VZ_FUZZ_CHECK(control.size() == c.serialize().size());
}

void check_config_file(Input body) {
  vz_fuzz::write_file(data_dir() / "config.json", body);
  const LocalConfig read = read_local_config(data_dir());
  std::optional<LocalConfig> expected;
  if (body.size() <= kMaxConfigFileBytes) {
    if (auto json = vz_crypto::parse_json_object(vz_fuzz::as_text(body))) {
      if (auto c = LocalConfig::deserialize(*json)) expected = std::move(*c);
    }
  }
  VZ_FUZZ_CHECK(read == expected.value_or(LocalConfig{}));
  check_settings(read);
}

void check_text_param(std::string_view text) {
  if (auto size = parse_size(text)) {
    const std::string padded = " \t" + std::string(text) + "\n ";
    VZ_FUZZ_CHECK(parse_size(padded) == size);
  }
  const std::string_view trimmed = trim_white(text);
  VZ_FUZZ_CHECK(trim_white(trimmed) == trimmed);
  for (std::size_t n : {std::size_t{16}, std::size_t{32}}) {
    auto bytes = parse_hex_bytes(text, n);
    if (!bytes) continue;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    VZ_FUZZ_CHECK(bytes->size() == n && vz::to_hex(*bytes) == lower);
  }
  if (auto mode = vz_meta::mode_from_name(text)) VZ_FUZZ_CHECK(vz_meta::mode_name(*mode) == text);
}

void check_json_param(std::string_view text) {
  auto v = vz_ipc::parse_strict(text, vz_ipc::kMaxRequestDepth);
  if (!v) return;
  if (auto policy = vz_meta::history_policy_from_json(*v)) {
    nlohmann::json j;
    to_json(j, *policy);
    VZ_FUZZ_CHECK(vz_meta::history_policy_from_json(j) == policy);
  }
  // Identifiers become hex text once; the result holds none left.
  const Json hex = hexify(*v);
  VZ_FUZZ_CHECK(hexify(hex) == hex);
  // A settings object as "config.set" builds it from a parameter value.
  auto ordered = nlohmann::ordered_json::parse(v->dump(-1, ' ', false, Json::error_handler_t::replace));
  if (auto c = LocalConfig::deserialize(ordered)) check_settings(*c);
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  LocalConfig full;
  full.mount_point = "/home/ann/Vellozarn";
  full.start_at_login = true;
  full.scrub_rate = 1 << 20;
  full.reserve_bytes = 0;
  full.store_search_paths = {"/media/ann", "/mnt/backup disk"};
  full.fuse_backend = "libfuse";
  std::vector<Bytes> out;
  for (const LocalConfig& c : {LocalConfig{}, full}) out.push_back(tagged(0, as_input(config_file_text(c))));
  for (std::string_view t : {"10", " 1.5 GiB ", "3kb", "18446744073709551616", "0.5 t",
                             "00112233445566778899AABBCCDDEEFF", "online"})
    out.push_back(tagged(1, as_input(t)));
  for (std::string_view t : {R"({"max_versions":3,"max_age_days":null})",
                             R"({"id":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"list":[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]]})",
                             R"({"scrub_rate":1024,"store_search_paths":["/media"],"mount_point":null})"})
    out.push_back(tagged(2, as_input(t)));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Input body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_config_file(body); break;
    case 1: check_text_param(vz_fuzz::as_text(body)); break;
    default: check_json_param(vz_fuzz::as_text(body)); break;
  }
  return 0;
}
