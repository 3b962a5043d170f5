#include "vz_ipc/paths.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vz_ipc {
namespace {

constexpr std::string_view kSocketName = "vellozarn.sock";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of a UTF-8 sequence led by `b` and the allowed range of its second byte; 0 for a byte
// that cannot lead one.
struct Lead {
  int len;
  std::uint8_t lo, hi;
};
Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The non-empty components of a path, "." dropped, with a leading "/" kept as its own component.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    // A leading "." keeps a relative path relative; elsewhere it means nothing.
    if (!part.empty() && (part != "." || out.empty())) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::filesystem::path platform_data_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / "Library" / "Application Support" / "Vellozarn";
}

std::string endpoint(const std::filesystem::path& data_dir) {
  if (const char* socket = std::getenv("VELLOZARN_SOCKET")) return lossy_utf8(socket);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && same_components(data_dir, platform_data_dir()))
    return lossy_utf8((std::filesystem::path(runtime) / kSocketName).native());
  return lossy_utf8((data_dir / kSocketName).native());
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    int good = lead.len == 0 ? 0 : 1;  // bytes of a valid prefix so far
    while (good > 0 && good < lead.len && i + good < bytes.size()) {
      const auto c = static_cast<std::uint8_t>(bytes[i + good]);
      const bool ok = good == 1 ? (c >= lead.lo && c <= lead.hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (lead.len != 0 && good == lead.len) {
      out.append(bytes.substr(i, static_cast<std::size_t>(good)));
    } else {
      out.append(kReplacement);
    }
    i += static_cast<std::size_t>(good == 0 ? 1 : good);
  }
  return out;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace vz_ipc
