/*
 * Runs `lumora info`: checks for one file argument, makes it an absolute path, and asks the engine
 * for its length and picture size. It first connects as the event receiver and, if that fails,
 * connects again without events, so the size can be asked even while the recorder holds the slot.
 * When the call fails and events are on, it waits up to a second for the engine's Warning carrying
 * the reason. Only the result line goes to stdout.
 */
#include "tools/InfoCommand.h"

#include "tools/CommandSupport.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/EngineCodes.h"
#include "common/client/CEngineClient.h"
#include "common/queue/CoutboundQueue.h"
#include "platform/Text.h"

const char* const kInfoHelp =
    "usage: lumora info FILE\n"
    "Asks the engine (starting it if needed) for the length in seconds and the picture\n"
    "size of a recording, and prints one line: FILE: length N s, W x H.\n"
    "Exit status: 0 read, 1 the file cannot be read or no engine, 2 bad arguments.\n";

namespace {

using namespace cli;

// The engine sends its reason (message 33) right after the failing call.
constexpr int kReasonWaitMs = 1000;

}  // namespace

int runInfoCommand(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --help anywhere wins, even beside other arguments.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kInfoHelp, stdout);
            return kExitOk;
        }
    }
    // Exactly one argument, and it must not be empty.
    if (args.size() != 1 || args[0].empty()) {
        std::fprintf(stderr, "lumora: info needs exactly one file\n%s", kInfoHelp);
        return kExitUsage;
    }
    if (platform::sanitizeUtf8(args[0]) != args[0]) {
        std::fprintf(stderr, "lumora: the file name is not valid UTF-8\n");
        return kExitUsage;
    }
    std::error_code ec;
    // The engine runs in its own folder: it needs the whole path.
    const std::string file = std::filesystem::absolute(args[0], ec).lexically_normal().string();

    // With the event slot the engine's reason for a failure can be shown; when the
    // recorder holds it, the size is still asked without.
    CoutboundQueue queue("LumoraInfoQueue");
    auto client = std::make_unique<CEngineClient>(nullptr, CEngineClient::MainCommandPoster{});
    client->setSink(std::make_shared<QueueSink>(queue));
    // False when the slot is taken or the engine cannot be reached; the second attempt covers
    // both.
    bool events = client->connect();
    if (!events) {
        CEngineClient::Options options;
        options.adviseEvents = false;
        // Replacing the pointer destroys the first client.
        client = std::make_unique<CEngineClient>(nullptr, CEngineClient::MainCommandPoster{}, options);
        if (!client->connect()) {
            std::fprintf(stderr, "lumora: cannot reach the engine. %s\n", client->adviceText().c_str());
            return kExitFailed;
        }
    }
    std::fprintf(stderr, "lumora: reading %s\n", file.c_str());
    std::int32_t length = 0, width = 0, height = 0;
    const bool ok = client->videoSize(file, length, width, height);
    std::string reason;
    // Without the event slot no Warning can arrive, so no wait is made.
    if (!ok && events) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReasonWaitMs);
        // Waits in 50 ms steps and stops at the first reason or after a second.
        while (reason.empty() && std::chrono::steady_clock::now() < until) {
            queue.event().wait(50);
            MessageRecord m;
            while (queue.pop(m)) {
                // Within one drained batch, the last Warning wins.
                if (m.eType == codes::chan::Main && m.code == codes::msg::Warning)
                    reason = platform::utf16ToUtf8(m.message);
            }
        }
    }
    client->disconnect();
    if (!ok) {
        std::fprintf(stderr, "lumora: cannot read %s%s%s\n", file.c_str(), reason.empty() ? "" : ": ",
                     reason.c_str());
        return kExitFailed;
    }
    // One line in the form "FILE: length N s, W x H".
    std::printf("%s: length %d s, %d x %d\n", file.c_str(), length, width, height);
    return kExitOk;
}
