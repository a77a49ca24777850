#pragma once
// Usage counters of the engine, kept across runs in base/Kivex/KvxStats.xml.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class TiXmlElement;

class CUserStats {
public:
    // Counter indices (the numbers engine command 94 carries).
    enum Index : int {
        kRecord = 0,
        kTotalLen = 1,
        kTotalSavedSize = 2,
        kTotalUploadSize = 3,
        kDiscard = 4,
        // 5 is not a counter
        kSave = 6,
        kPlay = 7,
        kVoiceover = 8,
        kZoom = 9,
        kLock = 10,
        kAnnotate = 11,
        kUpload = 12,
        kLumMail = 13,
        kErrors = 14,
        kZoomWindow = 15,
        kZoomWindowResize = 16,
        kZoomWindowShape = 17,
        kTrim = 18,
    };
    static constexpr int kCount = 19;

    // The engine's counters, loaded at first use from the configured base folder
    // and saved when the process ends.
    static CUserStats& instance();

    // Loads path when it exists; the destructor saves there.
    explicit CUserStats(std::string path);
    ~CUserStats();
    CUserStats(const CUserStats&) = delete;
    CUserStats& operator=(const CUserStats&) = delete;

    // Adds amount to the counter; index 5 and indices outside 0..18 change nothing.
    // Safe from any thread.
    void add(int index, std::int32_t amount);
    std::int32_t value(int index) const;

    // Writes the whole file anew (the folder is created); false when it cannot.
    bool save() const;
    const std::string& path() const { return path_; }

    // Sets the four totals as attributes of e and appends the keysPressed child:
    // the file's `Lumora` element, also the report's usage section.
    void writeTo(TiXmlElement& e) const;

private:
    void load();

    std::string path_;
    std::array<std::atomic<std::int32_t>, kCount> counters_{};
};
