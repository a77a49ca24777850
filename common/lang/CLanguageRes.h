#pragma once
// Numbered user-facing texts from the XLIFF 1.2 language file of one culture.
#include <mutex>
#include <string>
#include <vector>

class CLanguageRes {
public:
    // The process's texts, in the culture of the setting "languagePref".
    static CLanguageRes& instance();

    // Loads culture's texts from the language file found in folder, else the
    // current folder, else the program folder, else the installed data folder
    // (<prefix>/share/lumora). Failures leave single spaces.
    explicit CLanguageRes(const std::string& culture, const std::string& folder = {});

    // Replaces the texts with another culture's (the options switch live).
    void load(const std::string& culture, const std::string& folder = {});

    // Text number n; a single space for 0, negative, missing or beyond the list.
    std::u16string text(int n) const;
    std::string textUtf8(int n) const;

    // The cultures the language file translates into, numbered from 1; empty beyond.
    std::string culture(int i) const;
    std::vector<std::string> cultures() const;

    // The culture last asked for.
    std::string cultureName() const;

    // "LumLang.xml" for en-US and sv-SE, "LumLang_<culture>.xml" otherwise.
    static std::string fileName(const std::string& culture);
    // A culture name may only be letters, digits, "-" and "_": it becomes part of
    // a file name and must not lead out of the folder.
    static bool validCulture(const std::string& culture);

private:
    mutable std::mutex mutex_;
    std::string culture_;
    std::vector<std::u16string> texts_;  // text n at index n - 1
    std::vector<std::string> cultures_;
};
