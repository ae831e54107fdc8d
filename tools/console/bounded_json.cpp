/*
 * Checks JSON from outside with a SAX pass that counts nesting and builds no value, and parses
 * into a value only text that passed that check. Depth and malformed input are therefore refused
 * before any tree exists. json_problem runs the check. parse_bounded_json and parse_members both
 * call it first and then parse the text a second time; parse_members also drops, through a parser
 * callback, every top-level member not asked for.
 */
#include "bounded_json.h"

#include <algorithm>
#include <vector>

namespace console {

namespace {

using Json = nlohmann::json;

// Counts nesting and stops the (iterative) parser at the first level too deep; keeps nothing.
class DepthCheck {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // Keeps the parser's own message so json_problem can report it; returning false ends the
    // parse.
    problem = e.what();
    (void)position;
    return false;
  }

  std::optional<std::string> problem;

 private:
  bool enter() {
    // Objects and arrays count alike: with MAX_JSON_DEPTH 64, the 65th nested opening fails here
    // and the parse stops.
    if (++depth_ > MAX_JSON_DEPTH) {
      problem = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<std::string> json_problem(std::string_view text) {
  DepthCheck check;
  // The final true makes anything but whitespace after the value an error, so "{} x" fails.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &check, Json::input_format_t::json, true);
  if (ok) return std::nullopt;
  // A failed parse that recorded no reason is still reported, as "not JSON".
  return check.problem.value_or("not JSON");
}

mero::Result<Json> parse_bounded_json(std::string_view text) {
  if (auto problem = json_problem(text)) return mero::fail(*problem);
  return Json::parse(text, nullptr, false);
}

mero::Result<Json> parse_members(std::string_view text, std::initializer_list<std::string_view> keys) {
  if (auto problem = json_problem(text)) return mero::fail(*problem);
  const std::vector<std::string_view> wanted(keys);
  // Depth-1 keys are the members of the top-level object: returning false for one drops that
  // member and its value unbuilt, while deeper events are kept, so a wanted member keeps its whole
  // value.
  const auto keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      const auto& name = parsed.get_ref<const std::string&>();
      return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    }
    return true;
  };
  auto value = Json::parse(text, keep, false);
  // A top-level array or scalar passes json_problem but is refused here.
  if (!value.is_object()) return mero::fail("not a JSON object");
  return value;
}

}  // namespace console
