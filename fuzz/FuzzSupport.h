#pragma once
// What the file-reader fuzzers share: a private folder for the inputs they hand to
// readers that take a path, and a quiet log (the readers log what they refuse).
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// A folder of this process's own, made once, ending in "/".
const std::string& folder();

// Writes the input as folder() + name and returns that path.
std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace fuzzsupport
