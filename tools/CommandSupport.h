#pragma once
// Client-side pieces shared by lumora's verbs.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/client/CEngineClient.h"
#include "common/queue/CoutboundQueue.h"

class CConfig;
class CDoorConnection;
namespace platform {
class Event;
}

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Every engine message in order on one queue, for the verb's own loop.
class QueueSink : public IEngineEvents {
public:
    explicit QueueSink(CoutboundQueue& q) : q_(q) {}
    std::int32_t OnNewEngineMessage(std::int32_t eType, std::int32_t p1, std::int32_t p2,
                                    std::int32_t p3, std::int32_t p4, std::int32_t flags,
                                    const std::string& message) override {
        q_.post(eType, p1, p2, p3, p4, flags, message);
        return 0;
    }

private:
    CoutboundQueue& q_;
};

// A whole-string integer; a leading '+' only when allowPlus.
template <typename T>
bool parseInt(const std::string& s, T& out, bool allowPlus = true) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = b + s.size();
    if (allowPlus && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e;
}

// Whether args[i] is the option `name`, given as "name VALUE" or "name=VALUE". On
// a match, i moves past a separate value and value holds it; Missing when the
// option is last and has none.
enum class OptionMatch { No, Value, Missing };
OptionMatch matchOption(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                        std::string& value);

// Prints the error and the verb's help; returns kExitUsage.
int usageError(const std::string& text, const char* help);

// "cannot reach the engine (result). advice"
std::string unreachableText(const CEngineClient& c);

// Connects as the event receiver; on failure prints why (busyText when another
// client holds the event slot).
bool connectReceiver(CEngineClient& client, const char* busyText);

// A dated name in the lumfolder setting's folder.
std::string defaultRecordingName(const CConfig& cfg, const std::string& extension);

// True, after saying so, when something already stands at output.
bool outputTaken(const std::string& output);

// True when a file can be made in the folder that is to hold path.
bool folderWritable(const std::string& path, std::string& why);

// The file a verb will save to: asked (-o) or a dated name with the extension in
// the lumfolder folder. Empty, after saying why, when nothing may be saved there;
// what names the result in that message ("the recording", "the result").
std::string chooseOutput(const std::string& asked, const CConfig& cfg, const std::string& extension,
                         const char* what);

// Says that the engine went away, and why.
void reportClosed(const CDoorConnection& conn);

// Milliseconds left until `until`, never below 0.
int msUntil(std::chrono::steady_clock::time_point until);

// Sets stop on SIGINT, SIGTERM and SIGHUP while it lives.
class StopSignals {
public:
    explicit StopSignals(platform::Event& stop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

}  // namespace cli
