// File names from outside (a received operation, a name typed through the mounted drive): the
// stored form and the folded form.
//
// Input: the name's bytes.
//
// Expectations: a stored form is valid UTF-8, 1 to 255 bytes, not "." or "..", holds no '/' and no
// U+0000, and is its own stored form; folding never fails, gives valid UTF-8 for any bytes, and
// folds a name of at most 255 bytes and its stored form alike.
#include "fuzz.hpp"
#include "vz_meta/encoding.hpp"
#include "vz_meta/names.hpp"

namespace {

using namespace vz_meta;
using vz_fuzz::Bytes;

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  const std::vector<std::string> names = {
      "notes.txt", "R\xc3\xa9sum\xc3\xa9", "Re\xcc\x81sume\xcc\x81", "\xce\x9f\xce\x94\xce\x9f\xce\xa3",
      "\xc4\xb0stanbul", "Stra\xc3\x9f" "e", "\xef\xac\x81le", "\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1",
      "a\xcc\x81\xcc\x82\xcc\x83\xcc\x84", "..", "a/b", std::string("a\0b", 3), "\xff", std::string(255, 'x')};
  std::vector<Bytes> out;
  for (const std::string& n : names) out.push_back(Bytes(n.begin(), n.end()));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = vz_fuzz::as_text(vz_fuzz::Input(data, size));
  const std::string folded = fold_name(name);
  VZ_FUZZ_CHECK(valid_utf8(folded));
  auto stored = normalise_name(name);
  if (!stored) return 0;
  const std::string& s = *stored;
  VZ_FUZZ_CHECK(valid_utf8(s));
  VZ_FUZZ_CHECK(!s.empty() && s.size() <= kMaxNameBytes && s != "." && s != "..");
  VZ_FUZZ_CHECK(s.find('/') == std::string::npos && s.find('\0') == std::string::npos);
  auto again = normalise_name(s);
  VZ_FUZZ_CHECK(again.has_value() && *again == s);
  // Within the length a device can author, a name and its stored form are one name to folding.
  if (name.size() <= kMaxNameBytes) VZ_FUZZ_CHECK(fold_name(s) == folded);
  return 0;
}
