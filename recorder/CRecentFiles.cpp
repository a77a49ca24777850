/*
 * Keeps at most kMaxEntries paths in memory, most recent first, mirrored in the text file at
 * path_. load replaces the list with the file's lines. add moves or inserts a path at the front
 * and rewrites the whole file through save. A missing file leaves the list empty, because getline
 * fails at once.
 */
#include "recorder/CRecentFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/folders/FileIO.h"

CRecentFiles::CRecentFiles(std::string path) : path_(std::move(path)) {}

void CRecentFiles::load() {
    entries_.clear();
    std::ifstream in(path_);
    std::string line;
    while (entries_.size() < kMaxEntries && std::getline(in, line)) {
        // Strips the carriage return of CRLF line ends, so files written with Windows line ends
        // load the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 2) continue;
        entries_.push_back(line);
    }
}

bool CRecentFiles::add(const std::string& path) {
    // One path per line: a name with a line break would become two entries.
    if (path.size() < 2 || path.find_first_of("\r\n") != std::string::npos) return false;
    // Every copy of the path is removed before it is inserted, so each path appears once and
    // re-adding one moves it to the top.
    entries_.erase(std::remove(entries_.begin(), entries_.end(), path), entries_.end());
    entries_.insert(entries_.begin(), path);
    if (entries_.size() > kMaxEntries) entries_.resize(kMaxEntries);
    return save();
}

bool CRecentFiles::save() const {
    std::string content;
    for (const auto& e : entries_) content += e + "\n";
    std::error_code ec;
    // A failure to create the folder is ignored here; the write below then fails and add returns
    // false.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    return fileio::writeFileAtomically(path_, content, 0600);
}
