#include "vz_meta/names.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>

#include "vz/fatal.hpp"

namespace vz_meta {
namespace {

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || n == nullptr) vz::fatal("ICU NFC data");
  return *n;
}

const icu::Normalizer2& nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) vz::fatal("ICU NFD data");
  return *n;
}

// UTF-8 to UTF-16. With `substitute`, ill-formed bytes become U+FFFD; without it they make the
// conversion fail (nullopt-like: `ok` false).
icu::UnicodeString from_utf8(std::string_view text, bool substitute, bool& ok) {
  ok = true;
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
    ok = false;
    return {};
  }
  const auto len = static_cast<int32_t>(text.size());
  icu::UnicodeString out;
  UChar* buf = out.getBuffer(len > 0 ? len : 1);  // UTF-16 never needs more units than UTF-8 bytes
  if (buf == nullptr) vz::fatal("name buffer");
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  if (substitute) {
    u_strFromUTF8WithSub(buf, out.getCapacity(), &written, text.data(), len, 0xFFFD, nullptr, &status);
  } else {
    u_strFromUTF8(buf, out.getCapacity(), &written, text.data(), len, &status);
  }
  out.releaseBuffer(U_SUCCESS(status) ? written : 0);
  if (U_FAILURE(status)) ok = false;
  return out;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString normalize(const icu::Normalizer2& form, const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = form.normalize(s, status);
  if (U_FAILURE(status)) vz::fatal("name normalisation");
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The one lower-casing of names: the full Unicode mapping of the whole text in the root locale
// (never the process default: Turkish and Lithuanian rules differ), the context-sensitive final
// sigma included.
void lower_in_place(icu::UnicodeString& s) { s.toLower(icu::Locale::getRoot()); }

// The folded form of a name that no device can author.
constexpr std::string_view kOverlongFold = "\xEF\xBF\xBD";

}  // namespace

// Canonical composition shrinks UTF-8 text by at most a factor of four (a decomposition has at most
// four code points, each no longer than the composed character), so a longer input can never fit;
// refusing it early keeps hostile input from costing a full normalisation.
constexpr std::size_t kMaxNameInputBytes = 8 * kMaxNameBytes;

vz::Result<std::string, MetaError> normalise_name(std::string_view name) {
  if (name.size() > kMaxNameInputBytes) return vz::unexpected(MetaError::invalid_name());
  bool ok = false;
  const icu::UnicodeString input = from_utf8(name, /*substitute=*/false, ok);
  if (!ok) return vz::unexpected(MetaError::invalid_name());
  std::string composed = to_utf8(normalize(nfc(), input));
  const bool bad = composed.empty() || composed == "." || composed == ".." || composed.size() > kMaxNameBytes ||
                   composed.find('/') != std::string::npos || composed.find('\0') != std::string::npos;
  if (bad) return vz::unexpected(MetaError::invalid_name());
  return composed;
}

std::string fold_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return std::string(kOverlongFold);
  if (is_ascii(name)) {
    // Nothing to decompose or compose, and the full mapping of ASCII text is the simple one.
    std::string out(name);
    lower_ascii(out);
    return out;
  }
  bool ok = false;
  const icu::UnicodeString decomposed = normalize(nfd(), from_utf8(name, /*substitute=*/true, ok));
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_getCombiningClass(c) != 0) continue;
    bare.append(c);
  }
  lower_in_place(bare);
  return to_utf8(normalize(nfc(), bare));
}

std::string lower_case_name(std::string_view name) {
  if (is_ascii(name)) {
    std::string out(name);
    lower_ascii(out);
    return out;
  }
  bool ok = false;
  icu::UnicodeString text = from_utf8(name, /*substitute=*/true, ok);
  if (!ok) vz::fatal("lower-case mapping: name too long");
  lower_in_place(text);
  return to_utf8(text);
}

std::string_view trim_white(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace vz_meta
