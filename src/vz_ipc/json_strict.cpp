#include "vz_ipc/json_strict.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vz/platform/zero.hpp"

namespace vz_ipc {
namespace {

using Json = nlohmann::json;

// Zeroes a string's whole buffer (growing it to its capacity first fills the tail with zeros).
void wipe(std::string& s) {
  s.resize(s.capacity());
  vz::secure_zero(s.data(), s.size());
  s.clear();
}

// Builds a Json value from SAX events: `stack_` holds the open arrays and objects, `slot_` the
// place the next value goes (a member just named, or null for the next array element or root).
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override {
    Json s(v);
    wipe(v);
    return put(std::move(s));
  }
  bool binary(binary_t&) override { return false; }  // never produced by the text parser

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    bool fresh = !obj.contains(k);
    if (fresh) slot_ = &obj[k];
    wipe(k);
    return fresh;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Json take() { return std::move(root_); }

 private:
  // Places a value where the next one goes; returns where it now lives.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= max_depth_) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const std::size_t max_depth_;
  Json root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
};

}  // namespace

std::optional<Json> parse_strict(std::string_view text, std::size_t max_depth) {
  Builder b(max_depth);
  if (!Json::sax_parse(text.begin(), text.end(), &b)) return std::nullopt;
  return b.take();
}

void wipe_strings(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& v : value) wipe_strings(v);
  }
}

}  // namespace vz_ipc
