/*
 * Checks page messages and records against the field table in page_protocol::TABLE, which is
 * parsed on first use. page_message_problem picks the table section by direction and by the
 * message's "type", and page_record_problem picks it by record name. Both hand the field list to
 * members_problem, which reports the first mismatch as text for the operator.
 */
#include "page_protocol.h"

namespace console {

namespace {

using Json = nlohmann::json;

const Json& table() {
  // A function-local static is initialised once, even when several threads reach it first; after
  // that the table is only read.
  static const Json parsed = Json::parse(page_protocol::TABLE);
  return parsed;
}

bool has_type(const Json& value, std::string_view type) {
  if (type == "integer") return value.is_number_integer();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  // A type name not listed here, other than "any", matches no value.
  return type == "any";
}

// Checks the members of value against fields ({"name": "type" or "type?"}); skip is a member
// the fields leave out on purpose (the "type" of a message).
std::optional<std::string> members_problem(const Json& fields, const Json& value, std::string_view what,
                                           std::string_view skip) {
  if (!value.is_object()) return std::string(what) + " is no JSON object";
  // Example: fields {"id": "integer", "name": "string?"} fail against {"id": "x"} because "id" is
  // not an integer. They pass against {"id": 1}, since "name" is optional.
  for (const auto& [name, spec] : fields.items()) {
    std::string type = spec.get<std::string>();
    const bool optional = !type.empty() && type.back() == '?';
    if (optional) type.pop_back();
    const auto it = value.find(name);
    if (it == value.end()) {
      if (optional) continue;
      return std::string(what) + " lacks \"" + name + "\"";
    }
    if (!has_type(*it, type)) return std::string(what) + ": \"" + name + "\" is not " + (type == "integer" ? "an " : "a ") + type;
  }
  // The second pass rejects members the table does not list, except skip.
  for (const auto& [name, member] : value.items()) {
    if (name != skip && !fields.contains(name)) return std::string(what) + " has the unknown member \"" + name + "\"";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> page_message_problem(PageDirection direction, const Json& message) {
  if (!message.is_object()) return "the message is no JSON object";
  const auto type = message.find(page_protocol::TYPE);
  if (type == message.end() || !type->is_string()) return "the message has no \"type\" text";
  const auto& section = table()[direction == PageDirection::ToConsole ? "toConsole" : "toPage"];
  const auto fields = section.find(type->get<std::string>());
  if (fields == section.end()) return "unknown message type \"" + type->get<std::string>() + "\"";
  return members_problem(*fields, message, "\"" + type->get<std::string>() + "\"", page_protocol::TYPE);
}

std::optional<std::string> page_record_problem(std::string_view record, const Json& value) {
  const auto& section = table()["records"];
  const auto fields = section.find(std::string(record));
  if (fields == section.end()) return "unknown record " + std::string(record);
  // Records carry no "type" member, so an empty skip is passed.
  return members_problem(*fields, value, "record " + std::string(record), {});
}

}  // namespace console
