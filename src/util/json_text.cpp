/*
 * Writes the text with no indentation or line breaks, replacing bad UTF-8 instead of throwing.
 */
#include "util/json_text.h"

namespace mero {

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace mero
