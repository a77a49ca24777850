#include "common/log/CLogger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include "common/EngineCodes.h"
#include "common/Version.h"
#include "common/queue/CcmdQueue.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace {

// Set while a forwarder runs, so that what it logs itself stays local.
thread_local bool tlForwarding = false;

// Cuts to at most max bytes without splitting a UTF-8 character.
void cutUtf8(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
}

// One call makes one line: the text ends at a NUL (as a C string would), line breaks
// become spaces, invalid UTF-8 becomes "?", and the result is cut to max bytes.
std::string prepareText(std::string_view text, std::size_t max) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    std::string s = platform::sanitizeUtf8(text);
    std::replace_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    cutUtf8(s, max);
    return s;
}

long dateKey(const CLogger::LocalTime& t) { return t.year * 10000L + t.month * 100L + t.day; }

unsigned short us(int v) { return static_cast<unsigned short>(v); }

}  // namespace

CLogger::CLogger() : enabled_(std::string(kDefaultLevels) + "*") {}

CLogger::~CLogger() = default;

CLogger& CLogger::instance() {
    // Never destroyed: static destructors elsewhere may still log at exit.
    static CLogger* logger = new CLogger;
    return *logger;
}

std::string CLogger::defaultHeader() { return std::string("Kivex Server ") + kVersionText + " (A)"; }

void CLogger::start(const std::string& folder, std::string_view levels, Flavor flavor,
                    const std::string& lockName) {
    try {
        // Two places stay reserved in the buffer: the "*" of header lines and the NUL.
        constexpr std::size_t kMaxLevels = kEnabledBuffer - 2;
        std::string given(levels.substr(0, levels.find('\0')));
        std::string kept = given;
        bool cut = false;
        if (kept.size() > kMaxLevels) {
            // Repeated characters carry no meaning; drop them before cutting.
            std::string unique;
            for (char c : kept)
                if (unique.find(c) == std::string::npos) unique += c;
            kept = unique;
            cutUtf8(kept, kMaxLevels);
            cut = true;
        }

        std::string dir = folder;
        if (!dir.empty() && dir.back() != '/') dir += '/';
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
        }

        std::string name = lockName;
        if (name.empty()) name = flavor == Flavor::Engine ? "KivexLogMutex" : "KivexLogMutexC";
        auto lock = std::make_shared<platform::NamedLock>(name);
        int lockError = 0;
        if (!lock->valid()) {
            lockError = lock->lastError();
            lock.reset();
        }

        {
            std::lock_guard lk(stateMutex_);
            folder_ = dir;
            enabled_ = kept + "*";
            flavor_ = flavor;
            dayLock_ = std::move(lock);
            // A (new) folder starts its own file with a header.
            lastDate_ = -1;
            currentFile_.clear();
            started_ = !dir.empty();
        }

        if (lockError != 0 && lockError != EACCES) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "Error creating Mutex: %u", static_cast<unsigned>(lockError));
            logRaw('3', buf);
        }
        if (cut)
            log(2, "CLogger::start - loglevel \"" + given + "\" is longer than " +
                       std::to_string(kMaxLevels) + " characters; using \"" + kept + "\"");
    } catch (...) {
        // Logging never throws; without a folder lines still reach standard error.
    }
}

void CLogger::setHeader(std::string text) {
    std::lock_guard lk(stateMutex_);
    header_ = std::move(text);
}

void CLogger::log(int level, std::string_view text) {
    try {
        if (level < 0 || level > 9) return;
        const char c = static_cast<char>('0' + level);
        if (!enabled(c)) return;
        logPrepared(c, prepareText(text, kMaxText));
    } catch (...) {
    }
}

void CLogger::log(int level, std::u16string_view text) {
    try {
        if (level < 0 || level > 9 || !enabled(static_cast<char>('0' + level))) return;
        log(level, platform::utf16ToUtf8(text));
    } catch (...) {
    }
}

void CLogger::logRaw(char levelChar, std::string_view text) {
    try {
        if (!enabled(levelChar)) return;
        logPrepared(levelChar, prepareText(text, kMaxText));
    } catch (...) {
    }
}

void CLogger::logClientLine(std::string_view text, unsigned long threadNumber) {
    try {
        std::string line = prepareText(text, kMaxClientLine);
        if (line.empty()) return;  // no level character: nothing to write
        writeLine(line, threadNumber, now());
    } catch (...) {
    }
}

void CLogger::logPrepared(char levelChar, std::string_view text) {
    std::string levelAndText;
    levelAndText.reserve(text.size() + 2);
    levelAndText += levelChar;
    levelAndText += ' ';
    levelAndText += text;
    const unsigned long thread = threadNumber();

    std::shared_ptr<const Forwarder> forwarder;
    {
        std::lock_guard lk(stateMutex_);
        forwarder = forwarder_;
    }
    if (forwarder && *forwarder && !tlForwarding) {
        tlForwarding = true;
        bool took = false;
        try {
            took = (*forwarder)(levelAndText, thread);
        } catch (...) {
        }
        tlForwarding = false;
        if (took) return;
    }
    writeLine(levelAndText, thread, now());
}

void CLogger::writeLine(std::string_view levelAndText, unsigned long thread, const LocalTime& t) {
    dayChange(t, thread);
    Flavor flavor;
    {
        std::lock_guard lk(stateMutex_);
        flavor = flavor_;
    }
    std::string line = formatLine(flavor, t, thread, levelAndText);
    remember(line);
    if (enabled(levelAndText.front())) emitLine(line);
}

void CLogger::dayChange(const LocalTime& t, unsigned long thread) {
    const long date = dateKey(t);
    std::shared_ptr<platform::NamedLock> lock;
    {
        std::lock_guard lk(stateMutex_);
        // The whole date, not only the weekday: a line a week after the last one
        // still belongs in a new file.
        if (!started_ || lastDate_ == date) return;
        lock = dayLock_;
    }

    // Threads of this process queue up here even when the named lock is missing, so
    // that no line of the new day overtakes its header. Both waits share one bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDayChangeWaitMs);
    // Polled: a timed wait on a mutex (pthread_mutex_clocklock) is invisible to
    // ThreadSanitizer. 1 ms steps are short against the bound and rare: days change once a day.
    std::unique_lock local(dayMutex_, std::defer_lock);
    while (!local.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return;  // the next line tries again
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Released on every way out, exceptions included.
    struct Release {
        platform::NamedLock* held = nullptr;
        ~Release() {
            if (held) held->unlock();
        }
    } release;
    if (lock) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        switch (lock->lock(std::max<int>(0, static_cast<int>(left.count())))) {
        case platform::LockResult::Acquired:
            release.held = lock.get();
            break;
        case platform::LockResult::Timeout:
            return;  // the next line tries again
        case platform::LockResult::Failed:
            break;  // as if there were no lock: the day must still change
        }
    }

    std::string header;
    Flavor flavor;
    {
        std::lock_guard lk(stateMutex_);
        // Another thread may have changed the day while this one waited.
        if (!started_ || lastDate_ == date) return;
        currentFile_ = folder_ + fileNameFor(t);
        header = header_;
        flavor = flavor_;
    }
    if (!header.empty()) {
        std::string line = formatLine(flavor, t, thread, "* " + prepareText(header, kMaxText));
        remember(line);
        emitLine(line);
    }
    // Only now may other lines of this day pass: the header is ahead of them.
    std::lock_guard lk(stateMutex_);
    lastDate_ = date;
}

void CLogger::emitLine(const std::string& line) {
    bool started;
    {
        std::lock_guard lk(stateMutex_);
        started = started_;
    }
    if (!started) {
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    {
        std::lock_guard lk(queueMutex_);
        if (queue_) {
            queue_->push(codes::origin::Logger, codes::icmd::LogLine, 0, 0, platform::utf8ToUtf16(line));
            return;
        }
    }
    appendToFile(line);
}

void CLogger::appendToFile(std::string_view line) {
    try {
        const std::string path = currentFile();
        if (path.empty()) return;
        std::string buf;
        buf.reserve(line.size() + 2);
        buf.append(line);
        buf.append("\r\n");
        for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
            std::FILE* f = std::fopen(path.c_str(), "abe");
            if (!f) continue;
            // One fwrite of less than the stdio buffer: a single append at fclose.
            std::fwrite(buf.data(), 1, buf.size(), f);
            std::fclose(f);
            return;
        }
    } catch (...) {
    }
}

void CLogger::remember(const std::string& line) {
    std::lock_guard lk(ringMutex_);
    if (ring_.size() >= kRingLines) ring_.pop_front();
    ring_.push_back(line);
}

std::string CLogger::recentLines() const {
    std::string out;
    try {
        std::lock_guard lk(ringMutex_);
        for (const auto& l : ring_) {
            out += l;
            out += "|| ";
        }
    } catch (...) {
    }
    return out;
}

bool CLogger::enabled(char c) const {
    std::lock_guard lk(stateMutex_);
    return enabled_.find(c) != std::string::npos;
}

std::string CLogger::enabledSet() const {
    std::lock_guard lk(stateMutex_);
    return enabled_;
}

std::string CLogger::currentFile() const {
    std::lock_guard lk(stateMutex_);
    return currentFile_;
}

void CLogger::setClock(Clock clock) {
    std::lock_guard lk(stateMutex_);
    clock_ = std::move(clock);
}

void CLogger::setThreadNumberSource(ThreadNumberSource source) {
    std::lock_guard lk(stateMutex_);
    threadSource_ = std::move(source);
}

void CLogger::setForwarder(Forwarder forwarder) {
    auto p = forwarder ? std::make_shared<const Forwarder>(std::move(forwarder)) : nullptr;
    std::lock_guard lk(stateMutex_);
    forwarder_ = std::move(p);
}

void CLogger::attachQueue(CcmdQueue* queue) {
    std::lock_guard lk(queueMutex_);
    queue_ = queue;
}

void CLogger::detachQueue() {
    std::lock_guard lk(queueMutex_);
    queue_ = nullptr;
}

CLogger::LocalTime CLogger::now() const {
    Clock clock;
    {
        std::lock_guard lk(stateMutex_);
        clock = clock_;
    }
    if (clock) return clock();
    using namespace std::chrono;
    const auto tp = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&secs, &tm);
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int>(duration_cast<milliseconds>(tp.time_since_epoch()).count() % 1000);
    return t;
}

unsigned long CLogger::threadNumber() const {
    ThreadNumberSource source;
    {
        std::lock_guard lk(stateMutex_);
        source = threadSource_;
    }
    return source ? source() : platform::currentThreadNumber();
}

std::string CLogger::formatLine(Flavor flavor, const LocalTime& t, unsigned long thread,
                                std::string_view levelAndText) {
    const std::string level(levelAndText.substr(0, 1));
    char head[128];
    if (flavor == Flavor::Engine)
        std::snprintf(head, sizeof head, "%1.1s %4.4hu/%2.2hu/%2.2hu %2.2hu:%2.2hu:%2.2hu.%3.3hu [0x%lx]",
                      level.c_str(), us(t.year), us(t.month), us(t.day), us(t.hour), us(t.minute),
                      us(t.second), us(t.millisecond), thread);
    else
        std::snprintf(head, sizeof head, "%1.1s %4.4hu/%2.2hu/%2.2hu %2.2hu:%2.2hu:%2.2hu.%3.3hu [%5u]",
                      level.c_str(), us(t.year), us(t.month), us(t.day), us(t.hour), us(t.minute),
                      us(t.second), us(t.millisecond), static_cast<unsigned>(thread));
    std::string line(head);
    if (levelAndText.size() > 1) line.append(levelAndText.substr(1));
    return line;
}

std::string CLogger::fileNameFor(const LocalTime& t) {
    char name[64];
    std::snprintf(name, sizeof name, "Lumora-%4.4hu%2.2hu%2.2hu.log", us(t.year), us(t.month), us(t.day));
    return name;
}
