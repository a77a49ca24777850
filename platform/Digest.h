#pragma once
// Message digests as lowercase hexadecimal text.
#include <string>
#include <string_view>

namespace platform {

std::string md5Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
// SHA-256 of a file's content; empty when it cannot be read.
std::string sha256FileHex(const std::string& path);

}  // namespace platform
