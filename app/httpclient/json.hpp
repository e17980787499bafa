// The server API's JSON rules: how bodies are written and how answers are read into records.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace json {

// ---- Writing --------------------------------------------------------------

// Return `text` as a JSON string: <, >, & as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// bytes that are not valid UTF-8 as \ufffd, other control characters as \u00xx.
std::string Quote(std::string_view text);

// Builds one compact JSON object, members in the order they are added.
class Object {
 public:
  // Add member `key` with text `value`.
  Object& Text(std::string_view key, std::string_view value);
  // Add member `key` with integer `value`.
  Object& Int(std::string_view key, std::int64_t value);
  // Add member `key` with the already encoded JSON `encoded`.
  Object& Raw(std::string_view key, std::string_view encoded);
  // Return the finished object text.
  std::string Done() const { return body_ + "}"; }

 private:
  void key(std::string_view key);
  std::string body_ = "{";
};

// Return `map` as a JSON object with its keys in ascending byte order.
std::string EncodeMap(const std::map<std::string, std::string>& map);

// ---- Reading --------------------------------------------------------------

using Value = nlohmann::ordered_json;

// Return the first JSON value of `body`; what follows it is not read. When `keys` are given,
// its objects keep only the members whose key matches one of them ignoring ASCII case, and
// its arrays no items (no record holds a list): the time taken then grows with the size of
// `body` alone, whatever it holds.
util::Result<Value> ParseFirst(std::string_view body, std::span<const std::string_view> keys = {});

// One member of a record: its JSON key and how a non-null value is stored.
struct Field {
  std::string key;
  std::function<util::Status(const Value&)> set;
};

// Fill the members of record `typeName` from object `v` (null leaves them at zero):
// keys matched exactly, else ignoring ASCII case; unknown keys ignored.
util::Status ReadObject(const Value& v, std::string_view typeName, std::initializer_list<Field> fields);

// Return a field that stores a whole number fitting in signed 64 bits into `target`.
Field IntField(std::string key, std::int64_t& target);
// Return a field that stores a JSON string into `target`.
Field TextField(std::string key, std::string& target);

}  // namespace json
