// UTF-8 inside the agent, UTF-16 at the Windows system boundary.
#pragma once

#include <string>
#include <string_view>

namespace utf16 {

// Return UTF-8 text `text` as UTF-16.
std::wstring Widen(std::string_view text);
// Return UTF-16 text `text` as UTF-8.
std::string Narrow(std::wstring_view text);

}  // namespace utf16
