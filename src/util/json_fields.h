// Reads the members of a JSON object received from outside into typed fields. Keys are
// case-sensitive; an optional member that is absent or null counts as not given; integers must be
// JSON integers (no fraction, no exponent) inside the range of their type. The first problem is
// kept as the error text ("missing field `x`", "invalid type for field `x`, expected ...", and
// "duplicate field `x`" for a member read that was given twice, see RepeatedMembers).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_text.h"

namespace mero {

// Members of an object that hold a repetition: the member's name, and the name given twice
// (the member's own name, or that of a member inside it).
using RepeatedMembers = std::map<std::string, std::string>;

class JsonFieldReader {
 public:
  explicit JsonFieldReader(const Json& object, const RepeatedMembers* repeated = nullptr)
      : object_(object), repeated_(repeated) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Keeps the first error, such as one of a nested record.
  void adopt(const std::string& error) {
    if (error_.empty()) error_ = error;
  }

  // The member under key; nullptr when absent, or (with the error set) when it holds a repetition.
  const Json* find(const char* key) {
    if (repeated_ != nullptr) {
      if (const auto r = repeated_->find(key); r != repeated_->end()) {
        adopt("duplicate field `" + r->second + "`");
        return nullptr;
      }
    }
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  std::string required_string(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return missing<std::string>(key);
    if (!v->is_string()) return wrong_type<std::string>(key, "a string");
    return v->get<std::string>();
  }

  // A string that may be absent (the empty text) but, when given, is a string and not null.
  std::string string_or_empty(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return std::string();
    if (!v->is_string()) return wrong_type<std::string>(key, "a string");
    return v->get<std::string>();
  }

  std::optional<std::string> optional_string(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return wrong_type<std::optional<std::string>>(key, "a string");
    return v->get<std::string>();
  }

  template <class Int>
  Int required_int(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return missing<Int>(key);
    return to_int<Int>(*v, key).value_or(Int{});
  }

  template <class Int>
  std::optional<Int> optional_int(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return to_int<Int>(*v, key);
  }

  bool required_bool(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return missing<bool>(key);
    if (!v->is_boolean()) return wrong_type<bool>(key, "a boolean");
    return v->get<bool>();
  }

  std::vector<std::string> required_string_array(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return missing<std::vector<std::string>>(key);
    if (!v->is_array()) return wrong_type<std::vector<std::string>>(key, "a sequence of strings");
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) return wrong_type<std::vector<std::string>>(key, "a sequence of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  template <class Int>
  std::optional<std::vector<Int>> optional_int_array(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_array()) return wrong_type<std::optional<std::vector<Int>>>(key, "a sequence of integers");
    std::vector<Int> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
      auto n = to_int<Int>(item, key);
      if (!n) return std::nullopt;
      out.push_back(*n);
    }
    return out;
  }

  // The array under key, or nullptr (with the error set) when it is missing or not an array.
  const Json* required_array(const char* key) {
    const Json* v = find(key);
    if (v == nullptr) return missing<const Json*>(key);
    if (!v->is_array()) return wrong_type<const Json*>(key, "a sequence");
    return v;
  }

 private:
  template <class T>
  T missing(const char* key) {
    adopt(std::string("missing field `") + key + "`");
    return T{};
  }

  template <class T>
  T wrong_type(const char* key, const char* expected) {
    adopt(std::string("invalid type for field `") + key + "`, expected " + expected);
    return T{};
  }

  template <class Int>
  std::optional<Int> to_int(const Json& v, const char* key) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(n);
    } else if (v.is_number_integer()) {
      const auto n = v.get<int64_t>();
      if (n >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
          (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<Int>::max()))) {
        return static_cast<Int>(n);
      }
    }
    const std::string expected = std::string(std::numeric_limits<Int>::is_signed ? "a signed " : "an unsigned ") +
                                 std::to_string(8 * sizeof(Int)) + "-bit integer";
    wrong_type<int>(key, expected.c_str());
    return std::nullopt;
  }

  const Json& object_;
  const RepeatedMembers* repeated_;
  std::string error_;
};

}  // namespace mero
