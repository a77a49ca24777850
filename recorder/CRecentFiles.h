#pragma once
// The recent-files list "lumList.txt": one full path per line, most recent
// first, at most ten.
#include <string>
#include <vector>

class CRecentFiles {
public:
    static constexpr std::size_t kMaxEntries = 10;  // the menu has ten slots

    explicit CRecentFiles(std::string path);

    // Reads the file (missing: empty list). Stops at ten entries; lines shorter
    // than two characters are skipped.
    void load();
    // Moves or inserts path at the top, cuts back to ten and rewrites the file.
    bool add(const std::string& path);

    const std::vector<std::string>& entries() const { return entries_; }
    const std::string& path() const { return path_; }

private:
    bool save() const;
    std::string path_;
    std::vector<std::string> entries_;
};
