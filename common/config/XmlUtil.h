#pragma once
// Small helpers around TinyXML shared by the settings, statistics and language files.
#include <cstdint>
#include <string>

class TiXmlDocument;

namespace xmlutil {

// Parses UTF-8 XML text. False (with a reason for the log) on malformed text and
// on nesting too deep to be one of our files, which would otherwise exhaust the
// stack inside the recursive parser.
bool parse(const std::string& content, TiXmlDocument& doc, std::string& error);

// The document as text, with the declaration, indented as TinyXML prints it.
std::string print(const TiXmlDocument& doc);

// Integer with automatic base ("0x78" hex, "010" octal), 0 for null or no digits,
// clamped to the 32-bit range.
std::int32_t parseInt(const char* text);
std::int64_t parseInt64(const char* text);

}  // namespace xmlutil
