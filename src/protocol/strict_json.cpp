#include "protocol/strict_json.h"

#include <vector>

namespace mero {
namespace {

class StrictDomBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictDomBuilder(Json& root, RepeatedMembers* repeated) : root_(root), repeated_(repeated) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return semantic("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (stack_.size() >= STRICT_JSON_MAX_DEPTH) return semantic("recursion limit exceeded");
    Json* slot = place(Json::object());
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    return true;
  }
  bool key(string_t& k) override {
    Json& object = *stack_.back();
    if (stack_.size() == 1) top_member_ = k;
    if (object.contains(k)) {
      if (repeated_ == nullptr || !root_.is_object()) return semantic("duplicate field `" + k + "`");
      repeated_->emplace(top_member_, k);  // keeps the first repetition inside that member
    }
    pending_key_ = &(object[k] = nullptr);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= STRICT_JSON_MAX_DEPTH) return semantic("recursion limit exceeded");
    Json* slot = place(Json::array());
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error_ = ex.what();
    syntax_position_ = position;
    return false;
  }

  const std::string& semantic_error() const { return semantic_error_; }
  const std::string& syntax_error() const { return syntax_error_; }
  std::size_t syntax_position() const { return syntax_position_; }

 private:
  bool put(Json value) { return place(std::move(value)) != nullptr; }

  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *pending_key_ = std::move(value);
    return pending_key_;
  }

  bool semantic(std::string text) {
    semantic_error_ = std::move(text);
    return false;
  }

  Json& root_;
  RepeatedMembers* repeated_;
  std::string top_member_;
  std::vector<Json*> stack_;
  Json* pending_key_ = nullptr;
  std::string semantic_error_;
  std::string syntax_error_;
  std::size_t syntax_position_ = 0;
};

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
// error while parsing value - invalid literal; last read: 'x'"; keep the part after the position.
std::string describe_syntax_error(const std::string& what) {
  const auto colon = what.find(": ");
  std::string text = colon == std::string::npos ? what : what.substr(colon + 2);
  return text;
}

}  // namespace

std::string json_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Json> parse_strict_json(std::string_view text, RepeatedMembers* repeated) {
  // The JSON library skips a leading byte-order mark and stops at a NUL byte as if the text ended
  // there; outside input holds neither.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte-order mark" + json_position(text, 0));
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("unexpected NUL byte" + json_position(text, nul + 1));
  }
  Json root;
  StrictDomBuilder builder(root, repeated);
  bool ok = false;
  std::size_t consumed_hint = text.size();
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()) + json_position(text, consumed_hint));
  }
  if (ok) return root;
  if (!builder.semantic_error().empty()) {
    // Points at the end of the text read so far is not known here; report the end of the value.
    return fail(builder.semantic_error() + json_position(text, text.size()));
  }
  const std::size_t pos = builder.syntax_position() == 0 ? 0 : builder.syntax_position() - 1;
  return fail(describe_syntax_error(builder.syntax_error()) + json_position(text, pos + 1));
}

}  // namespace mero
