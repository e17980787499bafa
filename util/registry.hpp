// Values under HKEY_LOCAL_MACHINE, read and written whole, so that a value can be put back
// exactly as it was (its type and bytes, or its absence). Windows only: elsewhere every call
// fails with kWindowsOnly.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace registry {

// What a call says on a system without a registry.
inline constexpr const char* kWindowsOnly = "the Windows registry is available on Windows only";

// The registry's value types that the agent writes.
inline constexpr unsigned long kString = 1;  // REG_SZ
inline constexpr unsigned long kBinary = 3;  // REG_BINARY

// One value as the registry holds it; `exists` false: no value of that name.
struct Value {
  bool exists = false;
  unsigned long type = 0;
  std::string data;  // the raw bytes (UTF-16LE with its terminating zero for REG_SZ)
  bool operator==(const Value&) const = default;
};

// Return a REG_SZ value holding UTF-8 text `text`.
Value String(const std::string& text);
// Return a REG_BINARY value holding `bytes`.
Value Binary(const std::string& bytes);
// Return the text of REG_SZ or REG_EXPAND_SZ value `v` as UTF-8 (empty for another type).
std::string Text(const Value& v);

// Return value `name` of key `key` below HKEY_LOCAL_MACHINE (a missing key or value reads as
// a value that does not exist).
util::Result<Value> Read(const std::string& key, const std::string& name);
// Set value `name` of key `key` (created with its parents when missing) to `v`; a `v` that does
// not exist removes the value (nothing to do when it is already missing).
util::Status Write(const std::string& key, const std::string& name, const Value& v);
// Return true when key `key` exists below HKEY_LOCAL_MACHINE.
util::Result<bool> KeyExists(const std::string& key);
// Return the names of the subkeys of `key` (none when it is missing).
util::Result<std::vector<std::string>> SubKeys(const std::string& key);
// Return the names of the values of `key` (none when it is missing).
util::Result<std::vector<std::string>> ValueNames(const std::string& key);

}  // namespace registry
