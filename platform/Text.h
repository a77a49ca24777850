#pragma once
// UTF-8 / UTF-16 conversion. Anything that cannot be converted (invalid bytes,
// lone surrogates) becomes "?", as at the engine's door.
#include <string>
#include <string_view>

namespace platform {

std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);
// Repairs invalid UTF-8 in place of the same "?" rule.
std::string sanitizeUtf8(std::string_view s);
// Every byte but RFC 3986's unreserved characters as %XX (form values, mailto fields).
std::string percentEncode(std::string_view s);

}  // namespace platform
