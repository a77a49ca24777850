#pragma once
// Whole-file reads and crash-safe whole-file writes for the small XML files
// (settings, statistics, reports).
#include <cstddef>
#include <string>

namespace fileio {

enum class ReadResult { Ok, Missing, Failed };

// Reads at most maxBytes; a longer file fails rather than being cut short.
ReadResult readFile(const std::string& path, std::string& out, std::size_t maxBytes);

// Writes into a temporary file beside the target and renames it into place, so
// a crash leaves either the old or the new content, never a mix. mode is the
// new file's permission (0600 for files holding account data).
bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode);

}  // namespace fileio
