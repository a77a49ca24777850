#pragma once
// Base64 as the settings file stores protected values.
#include <cstddef>
#include <optional>
#include <string>

namespace base64 {

// lineLength 0 writes one line; otherwise lines of that many characters joined by CR LF.
std::string encode(const std::string& bytes, std::size_t lineLength = 0);

// Skips white space (line breaks included). Nothing on any other stray character,
// bad padding, or when the result would exceed maxBytes.
std::optional<std::string> decode(const std::string& text, std::size_t maxBytes);

}  // namespace base64
