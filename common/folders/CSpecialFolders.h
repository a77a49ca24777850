#pragma once
// Special-folder names ("CSIDL_MYVIDEO" ...) to real folders, and the few file
// operations both programs need. Paths use "/".
#include <cstdint>
#include <string>

class CSpecialFolders {
public:
    static CSpecialFolders& instance();

    // The folder number for one of the 48 known names (exact case), -1 otherwise.
    static int folderNumber(const std::string& name);

    // A text not starting with "CSIDL_" comes back unchanged; so does a name that is
    // unknown, numbered 0 (CSIDL_DESKTOP) or has no folder here. Callers detect
    // failure by getting their own text back. Nothing is created.
    std::string resolve(const std::string& text) const;

    bool exists(const std::string& path) const;
    // Size of a file in bytes; 0 when it cannot be found (or is a folder).
    std::int64_t fileSize(const std::string& path) const;
    // Deletes a file even when it has no write permission. Folders are refused.
    bool deleteFile(const std::string& path) const;
    // Creates the folder and any missing parents; one trailing "/" is ignored.
    // Errors are ignored (callers check exists()).
    void createFolder(const std::string& path) const;

    // After / up to and including the last "/"; the whole text when that "/" is
    // missing or at position 0 or 1.
    static std::string fileNamePart(const std::string& path);
    static std::string folderPart(const std::string& path);

    // Folder of the running program, ending in "/".
    std::string programFolder() const;
    // The data folder (language files, skins, help book), ending in "/": the one
    // LUMORA_DATA_DIR names; else an installed copy's <prefix>/share/lumora/ beside
    // its <prefix>/bin/; else the program folder (a build tree keeps the data there).
    // Every reader of those files asks here.
    std::string dataFolder() const;

private:
    CSpecialFolders() = default;
};
