#include "app/httpclient/json.hpp"

#include <limits>
#include <span>
#include <vector>

#include "util/text.hpp"

namespace json {
namespace {

const char* kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "a string";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::array:
      return "an array";
    case Value::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

util::Status mismatch(const Value& v, std::string_view expected) {
  std::string shown = v.is_number() ? "the number " + v.dump() : std::string(kindOf(v));
  return util::Fail("json: expected " + std::string(expected) + ", found " + shown);
}

}  // namespace

std::string Quote(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string o;
  o.reserve(text.size() + 2);
  o += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          o += "\\\"";
          break;
        case '\\':
          o += "\\\\";
          break;
        case '\b':
          o += "\\b";
          break;
        case '\f':
          o += "\\f";
          break;
        case '\n':
          o += "\\n";
          break;
        case '\r':
          o += "\\r";
          break;
        case '\t':
          o += "\\t";
          break;
        case '<':
          o += "\\u003c";
          break;
        case '>':
          o += "\\u003e";
          break;
        case '&':
          o += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            o += "\\u00";
            o += hex[c >> 4];
            o += hex[c & 0xF];
          } else {
            o += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto decoded = text::DecodeUtf8(text.substr(i));
    const size_t n = decoded ? decoded->length : 0;
    if (n == 0) {
      o += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      o += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      o.append(text.substr(i, n));
    }
    i += n;
  }
  o += '"';
  return o;
}

void Object::key(std::string_view k) {
  if (body_.size() > 1) body_ += ',';
  body_ += Quote(k);
  body_ += ':';
}

Object& Object::Text(std::string_view k, std::string_view value) {
  key(k);
  body_ += Quote(value);
  return *this;
}

Object& Object::Int(std::string_view k, std::int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

Object& Object::Raw(std::string_view k, std::string_view encoded) {
  key(k);
  body_ += encoded;
  return *this;
}

std::string EncodeMap(const std::map<std::string, std::string>& map) {
  // std::map orders its keys by byte value already.
  Object o;
  for (const auto& [k, v] : map) o.Text(k, v);
  return o.Done();
}

namespace {

// Builds the value from the parser's events, keeping only what a record can use: members whose
// key matches one of the wanted keys (all, when none are given). An unknown member is parsed
// but never built, so an answer costs little more than reading its bytes whatever it holds.
// Members are appended in the order read, without looking for an earlier member of the same
// name (the library's own object insertion looks through every member so far, which makes a
// large object cost the square of its size); a repeated key therefore appears twice, and a
// reader that takes the members in order ends with the last one, as the reading rules want.
// The members of an open container are gathered apart and moved into it when it closes:
// growing the object in place would copy whole subtrees (its members cannot be moved, their
// keys being const), and copying a deeply nested value recurses without bound.
class Builder {
 public:
  Builder(Value& root, std::span<const std::string_view> wanted) : root_(root), wanted_(wanted) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t n, const Value::string_t&) { return put(Value(n)); }
  bool string(Value::string_t& text) { return skipped() || put(Value(std::move(text))); }
  bool binary(Value::binary_t& bytes) { return skipped() || put(Value::binary(std::move(bytes))); }
  bool start_object(std::size_t) {
    if (!skipContainer()) open_.push_back(Open{true, {}, {}, {}});
    return true;
  }
  bool key(Value::string_t& k) {
    if (skip_ > 0) return true;
    if (!isWanted(k)) {
      skip_ = 1;  // the value that follows
      return true;
    }
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    if (closeSkipped()) return true;
    Open o = std::move(open_.back());
    open_.pop_back();
    Value object = Value::object();
    auto& members = static_cast<Value::object_t::Container&>(*object.get_ptr<Value::object_t*>());
    members.reserve(o.members.size());
    for (auto& [k, v] : o.members) members.emplace_back(std::move(k), std::move(v));
    return put(std::move(object));
  }
  bool start_array(std::size_t) {
    if (!skipContainer()) open_.push_back(Open{false, {}, {}, {}});
    return true;
  }
  bool end_array() {
    if (closeSkipped()) return true;
    Open o = std::move(open_.back());
    open_.pop_back();
    Value array = Value::array();
    *array.get_ptr<Value::array_t*>() = std::move(o.items);
    return put(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    bool object;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<Value> items;
    std::string key;
  };

  bool isWanted(std::string_view k) const {
    if (wanted_.empty()) return true;
    for (auto w : wanted_)
      if (text::EqualAsciiFold(w, k)) return true;
    return false;
  }

  // No record holds a list, so when keys are wanted an array is kept without its items.
  bool dropItems() const { return !wanted_.empty() && !open_.empty() && !open_.back().object; }

  // True when the value just read belongs to a skipped member (or a dropped item).
  bool skipped() {
    if (skip_ == 0 && !dropItems()) return false;
    if (skip_ == 1) skip_ = 0;
    return true;
  }

  // True when the container just opened is skipped (a skipped member, inside one, or a dropped item).
  bool skipContainer() {
    if (skip_ > 0) {
      ++skip_;
    } else if (dropItems()) {
      skip_ = 2;
    } else {
      return false;
    }
    return true;
  }

  // True when the container just closed was a skipped one.
  bool closeSkipped() {
    if (skip_ == 0) return false;
    if (--skip_ == 1) skip_ = 0;
    return true;
  }

  // Place `v` in the innermost open container, or make it the root.
  bool put(Value&& v) {
    if (skipped()) return true;
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (Open& top = open_.back(); top.object) {
      top.members.emplace_back(std::move(top.key), std::move(v));
    } else {
      top.items.push_back(std::move(v));
    }
    return true;
  }

  Value& root_;
  std::span<const std::string_view> wanted_;
  std::vector<Open> open_;
  int skip_ = 0;  // 0: building; 1: skipping the next value; n > 1: inside n - 1 skipped containers
  std::string error_;
};

}  // namespace

util::Result<Value> ParseFirst(std::string_view body, std::span<const std::string_view> keys) {
  Value v;
  Builder builder(v, keys);
  bool ok = false;
  try {
    ok = Value::sax_parse(body, &builder, Value::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return util::Fail(std::string("json: ") + e.what());
  }
  if (!ok) {
    std::string what = builder.error();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return util::Fail("json: " + what);
  }
  return util::Result<Value>(std::move(v));  // a copy would recurse through deep nesting
}

util::Status ReadObject(const Value& v, std::string_view typeName, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return mismatch(v, "an object for " + std::string(typeName));
  for (const auto& [key, value] : v.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields)
      if (f.key == key) match = &f;
    if (match == nullptr)
      for (const auto& f : fields)
        if (text::EqualAsciiFold(f.key, key)) {
          match = &f;
          break;
        }
    if (match == nullptr || value.is_null()) continue;
    if (auto st = match->set(value); !st) {
      return util::Fail(util::Error(
          st.error().message() + " (key \"" + match->key + "\" of " + std::string(typeName) + ")", st.error()));
    }
  }
  return {};
}

Field IntField(std::string key, std::int64_t& target) {
  return Field{std::move(key), [&target](const Value& v) -> util::Status {
                 if (v.is_number_integer()) {
                   if (v.is_number_unsigned() &&
                       v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                     return mismatch(v, "a whole number within 64 bits");
                   }
                   target = v.get<std::int64_t>();
                   return {};
                 }
                 return mismatch(v, "a whole number within 64 bits");
               }};
}

Field TextField(std::string key, std::string& target) {
  return Field{std::move(key), [&target](const Value& v) -> util::Status {
                 if (!v.is_string()) return mismatch(v, "a string");
                 target = v.get<std::string>();
                 return {};
               }};
}

}  // namespace json
