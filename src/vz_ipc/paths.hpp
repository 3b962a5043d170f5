#pragma once
// Where the daemon's data and its control socket live.
#include <filesystem>
#include <string>
#include <string_view>

namespace vz_ipc {

// The default data directory: $HOME/Library/Application Support/Vellozarn, with HOME taken as raw
// bytes (an empty value included), or "." in its place when HOME is unset. Creates nothing.
std::filesystem::path platform_data_dir();

// The control socket path for `data_dir`: the value of VELLOZARN_SOCKET when that is set (an empty
// value included); else, when `data_dir` is the default data directory (compared component by
// component, so trailing and doubled separators do not matter) and XDG_RUNTIME_DIR is set, that
// directory joined with "vellozarn.sock"; else `data_dir` joined with "vellozarn.sock". Returned as
// text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string endpoint(const std::filesystem::path& data_dir);

// `bytes` as UTF-8 text: each maximal run that cannot start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the two paths have the same components ("a//b/" and "a/b" are the same; "." inside a
// path is dropped, as is a trailing separator).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vz_ipc
