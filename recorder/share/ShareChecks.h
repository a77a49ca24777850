#pragma once
// The upload dialog's checks that are pure arithmetic on what was typed.
#include <cstdint>
#include <string>

namespace sharecheck {

// Files must stay below 100 MB.
constexpr std::uint64_t kMaxBytes = 104857600;
// The video site takes recordings up to this long.
constexpr int kMaxVideoSiteSeconds = 599;
constexpr int kMaxTag = 25;

enum class Tags { Ok, Unbalanced, TooLong };
// Blanks and commas separate tags; a double-quoted phrase is one tag.
Tags checkTags(const std::string& tags);

// "The file is 123.5 MB; ..." — the size in megabytes as the message prints it.
std::string megabytes(std::uint64_t bytes);


// The mail link for a finished mail share: no recipient, only a subject and a
// body, each percent-encoded, so that neither the typed title nor the address
// from the network can end a field early or add one of its own.
std::string mailLink(const std::string& title, const std::string& bodyText, const std::string& address);

}  // namespace sharecheck
