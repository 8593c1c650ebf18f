#include "StrictJson.h"

#include <set>
#include <vector>

namespace host::board {

using nlohmann::json;

namespace {

// Builds the value while it is read, one event at a time (nlohmann's callback parser looks
// through the parent's members at every object end, so a long array of objects took quadratic
// time). A refusal stops the reading at once with its message.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  json Root;
  std::string Error;

  bool null() override { return Value(nullptr); }
  bool boolean(bool v) override { return Value(v); }
  bool number_integer(number_integer_t v) override { return Value(v); }
  bool number_unsigned(number_unsigned_t v) override { return Value(v); }
  bool number_float(number_float_t v, const string_t&) override { return Value(v); }
  bool string(string_t& v) override { return Value(std::move(v)); }
  bool binary(binary_t&) override { return Refuse(Where() + ": binary value"); }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    Frame& f = open_.back();
    f.key = k;
    if (!f.keys.insert(k).second) return Refuse(Where() + ": key given twice");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // A number beyond a double's range comes here as well (out_of_range).
    return Refuse(std::string("not valid JSON: ") + e.what());
  }

 private:
  struct Frame {
    json* value;
    std::set<std::string> keys;  // of an object
    std::string key;             // the member being read
  };

  bool Refuse(std::string message) {
    if (Error.empty()) Error = std::move(message);
    return false;
  }
  std::string Where() const {
    std::string p;
    for (const Frame& f : open_)
      if (f.value->is_object() && !f.key.empty()) p += (p.empty() ? "" : ".") + f.key;
    return p.empty() ? std::string("(top level)") : p;
  }
  // Places v in the container being read (or as the root) and returns where it went.
  json* Place(json&& v) {
    if (open_.empty()) {
      Root = std::move(v);
      return &Root;
    }
    json& parent = *open_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[open_.back().key];
    slot = std::move(v);
    return &slot;
  }
  bool Deep() const { return open_.size() > kMaxJsonDepth; }
  bool Value(json v) {
    if (Deep()) return Refuse(Where() + ": nested deeper than " + std::to_string(kMaxJsonDepth));
    Place(std::move(v));
    return true;
  }
  bool Open(json container) {
    if (Deep()) return Refuse(Where() + ": nested deeper than " + std::to_string(kMaxJsonDepth));
    json* placed = Place(std::move(container));
    open_.push_back(Frame{placed, {}, {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  std::vector<Frame> open_;
};

}  // namespace

std::optional<json> ParseStrictJson(const std::string& text, std::string* error) {
  StrictBuilder builder;
  bool read = false;
  try {
    read = json::sax_parse(text, &builder);
  } catch (const json::exception& e) {
    builder.Error = std::string("not valid JSON: ") + e.what();
  }
  if (read) return std::move(builder.Root);
  if (error) *error = builder.Error.empty() ? "not valid JSON" : builder.Error;
  return std::nullopt;
}

bool ParseIntegerText(const std::string& text, uint64_t max, uint64_t* value) {
  size_t at = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (text.size() > 1 && text[0] == '0') {
    return false;
  }
  if (at == text.size()) return false;
  uint64_t v = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = unsigned(c - 'A' + 10);
    else
      return false;
    if (v > (~uint64_t(0) - digit) / base) return false;
    v = v * base + digit;
  }
  if (v > max) return false;
  *value = v;
  return true;
}

}  // namespace host::board
