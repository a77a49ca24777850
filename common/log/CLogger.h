#pragma once
// The daily log: one file per day ("Lumora-YYYYMMDD.log"), one CR LF line per call,
// filtered by the enabled levels, mirrored into a ring of recent lines for error
// reports, and appended by the logger thread once it runs.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class CcmdQueue;
namespace platform {
class NamedLock;
}

class CLogger {
public:
    // Local wall-clock time of one line.
    struct LocalTime {
        int year = 1970, month = 1, day = 1;
        int hour = 0, minute = 0, second = 0, millisecond = 0;
    };
    using Clock = std::function<LocalTime()>;
    using ThreadNumberSource = std::function<unsigned long()>;
    // Takes a line ("<level> <text>") away from the local file, e.g. to send it to the
    // engine; returns true when it took it. Lines it logs itself are never forwarded.
    using Forwarder = std::function<bool(const std::string& levelAndText, unsigned long thread)>;

    // The engine writes "[0x<hex>]" thread numbers, the recorder "[%5u]" decimal ones;
    // each uses its own day-change lock.
    enum class Flavor { Engine, Recorder };

    static constexpr std::size_t kMaxText = 970;        // text of one log() call
    static constexpr std::size_t kMaxClientLine = 998;  // a client's preformatted line
    static constexpr std::size_t kRingLines = 100;      // recent lines kept for reports
    static constexpr std::size_t kEnabledBuffer = 12;   // enabled set incl. its NUL
    static constexpr int kDayChangeWaitMs = 2000;       // bounded: a stuck peer only delays the header
    static constexpr int kOpenAttempts = 100;           // a reader may hold the file briefly
    static constexpr const char* kDefaultLevels = "123";

    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // The process's logger, behind the free logLine() functions.
    static CLogger& instance();
    // "Kivex Server <version> (A)".
    static std::string defaultHeader();

    // Sets the folder (created here) and the enabled set (levels + "*"), and makes the
    // day-change lock. An empty lockName picks the flavour's ("KivexLogMutex",
    // "KivexLogMutexC"). Before start() lines go to standard error only.
    void start(const std::string& folder, std::string_view levels, Flavor flavor = Flavor::Engine,
               const std::string& lockName = {});
    void setHeader(std::string text);

    void log(int level, std::string_view text);
    void log(int level, std::u16string_view text);
    void logRaw(char levelChar, std::string_view text);
    // A line a client formatted itself (first character = its level), written under the
    // client's thread number. Always kept in the ring; written only when enabled.
    void logClientLine(std::string_view text, unsigned long threadNumber);

    // The last lines, each followed by "|| ".
    std::string recentLines() const;

    // Test and wiring hooks.
    void setClock(Clock clock);
    void setThreadNumberSource(ThreadNumberSource source);
    void setForwarder(Forwarder forwarder);

    // The enabled set as stored (levels + "*").
    std::string enabledSet() const;
    // The day's file, empty until the first line after start().
    std::string currentFile() const;

    // Logger-thread side: while a queue is attached, enabled lines are pushed to it as
    // internal command 27; otherwise they are appended at once by the calling thread.
    void attachQueue(CcmdQueue* queue);
    void detachQueue();
    // Appends one line (CR LF added) to the current file; gives up silently after
    // kOpenAttempts failed opens.
    void appendToFile(std::string_view line);

    // The line layout, exposed so the two layouts can be pinned.
    static std::string formatLine(Flavor flavor, const LocalTime& t, unsigned long thread,
                                  std::string_view levelAndText);
    static std::string fileNameFor(const LocalTime& t);

private:
    void writeLine(std::string_view levelAndText, unsigned long thread, const LocalTime& t);
    void dayChange(const LocalTime& t, unsigned long thread);
    void emitLine(const std::string& line);
    void remember(const std::string& line);
    bool enabled(char c) const;
    void logPrepared(char levelChar, std::string_view text);
    LocalTime now() const;
    unsigned long threadNumber() const;

    mutable std::mutex stateMutex_;
    std::string folder_;
    std::string enabled_;
    std::string header_;
    std::string currentFile_;
    long lastDate_ = -1;  // yyyymmdd of the previous line, -1 before the first
    bool started_ = false;
    Flavor flavor_ = Flavor::Engine;
    std::shared_ptr<platform::NamedLock> dayLock_;
    Clock clock_;
    ThreadNumberSource threadSource_;
    std::shared_ptr<const Forwarder> forwarder_;

    std::mutex dayMutex_;  // serialises day changes within the process

    mutable std::mutex ringMutex_;
    std::deque<std::string> ring_;

    std::mutex queueMutex_;
    CcmdQueue* queue_ = nullptr;
};
