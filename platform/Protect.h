#pragma once
// Data protection for stored secrets: libsodium secretbox under a random
// per-user key kept in a 0600 file in the user's data folder.
#include <optional>
#include <string>

namespace platform {

// The key file; defaults to $XDG_DATA_HOME/lumora/protect.key. Tests point it elsewhere.
void setProtectKeyFile(const std::string& path);
std::string protectKeyFile();

// Returns nonce + ciphertext, or nothing when the key cannot be made or read.
std::optional<std::string> protectData(const std::string& plain);
// Nothing when the blob was not made with this user's key or was altered.
std::optional<std::string> unprotectData(const std::string& blob);

}  // namespace platform
