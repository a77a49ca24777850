/*
 * Runs the trim verb: it checks a file and two millisecond marks, connects to the engine as its
 * event receiver with a queue sink, puts the engine in the Edit state and posts Trim with the
 * file's absolute path. It then waits one second at a time on the queue and on the connection's
 * closed event. The wait ends on TrimDone, on a TrimFailed whose p2 is 2, on a closed connection,
 * or at the ten-minute deadline, and elapsed seconds are shown meanwhile. Afterwards the state is
 * set to Ready or RecordingCaptured, the engine server is shut down and the client disconnects;
 * the work file holding the result is then printed or copied to -o.
 */
#include "tools/TrimCommand.h"

#include "tools/CommandSupport.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/EngineCodes.h"
#include "common/client/CDoorConnection.h"
#include "common/client/CEngineClient.h"
#include "common/client/EngineCalls.h"
#include "common/config/CConfig.h"
#include "common/folders/WorkPaths.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/RecordingRecovery.h"
#include "platform/Event.h"
#include "platform/Text.h"

const char* const kTrimHelp =
    "usage: lumora trim FILE --start MS --end MS [-o OUT]\n"
    "Cuts a recording to the part between the start and the end mark (milliseconds from\n"
    "its beginning) through the engine (starting it if needed), as the player's trim view\n"
    "does. Only the stretch from the start mark to the next key frame is re-encoded; the\n"
    "rest is copied. The result replaces the engine's work file; FILE itself is not\n"
    "changed. It becomes the event receiver, so it cannot run beside the recorder.\n"
    "  --start MS  start mark (0 or more)\n"
    "  --end MS    end mark, after the start mark; beyond the end keeps the rest\n"
    "  -o OUT      copy the result there (an existing file is not replaced); without it\n"
    "              the result's place (the work file) is printed\n"
    "Exit status: 0 trimmed, 1 error (the engine's text is shown), 2 bad arguments.\n";

namespace {

// A trim copies packets; even long recordings take seconds.
constexpr int kTrimWaitMs = 600000;

using namespace codes;
using namespace cli;

// Every argument error shows the trim help and returns its status.
int usage(const std::string& text) { return usageError(text, kTrimHelp); }

// Plain digits only: no leading '+'.
bool parseInt(const std::string& s, int& out) { return cli::parseInt(s, out, false); }

}  // namespace

int runTrimCommand(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string file, output;
    // The -1 values are only placeholders; haveStart and haveEnd record whether each mark was
    // given.
    int start = -1, end = -1;
    bool haveStart = false, haveEnd = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        OptionMatch m = OptionMatch::No;
        if (a == "--help" || a == "-h") {
            std::fputs(kTrimHelp, stdout);
            return kExitOk;
        } else if ((m = matchOption(args, i, "--start", v)) != OptionMatch::No) {
            // A start of 0 is allowed, but the end must be at least 1; the local parseInt refuses
            // a leading '+'.
            if (m == OptionMatch::Missing || !parseInt(v, start) || start < 0)
                return usage("--start needs milliseconds (0 or more)");
            haveStart = true;
        } else if ((m = matchOption(args, i, "--end", v)) != OptionMatch::No) {
            if (m == OptionMatch::Missing || !parseInt(v, end) || end < 1)
                return usage("--end needs milliseconds (1 or more)");
            haveEnd = true;
        } else if ((m = matchOption(args, i, "-o", output)) != OptionMatch::No ||
                   (m = matchOption(args, i, "--output", output)) != OptionMatch::No) {
            if (m == OptionMatch::Missing || output.empty()) return usage("-o needs a file name");
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown argument \"" + a + "\"");
        } else if (file.empty()) {
            file = a;
        } else {
            return usage("only one file can be trimmed at a time");
        }
    }
    if (file.empty()) return usage("trim needs a file");
    if (!haveStart || !haveEnd) return usage("trim needs --start and --end");
    // Equal marks are refused too: --start 5000 --end 5000 is a usage error. An end beyond the
    // recording is accepted and keeps the rest.
    if (end <= start) return usage("the end mark must come after the start mark");
    if (platform::sanitizeUtf8(file) != file) return usage("the file name is not valid UTF-8");

    std::error_code ec;
    // The path is sent to the engine as text, so it is made absolute and normalized; if absolute
    // fails it yields an empty path, which the next check reports as not a file.
    file = std::filesystem::absolute(file, ec).lexically_normal().string();
    if (!std::filesystem::is_regular_file(file, ec)) {
        std::fprintf(stderr, "lumora: %s is not a file\n", file.c_str());
        return kExitFailed;
    }
    // An existing target fails here, before the engine is reached, rather than after the trim.
    if (!output.empty() && outputTaken(output)) return kExitFailed;

    CConfig& cfg = CConfig::instance();
    cfg.setProgram(CConfig::Program::Recorder);
    cfg.load();

    // Engine messages reach this queue through the sink; the wait loop below pops them.
    CoutboundQueue queue("LumoraTrimQueue");
    CEngineClient client(nullptr, {});
    client.setSink(std::make_shared<QueueSink>(queue));
    if (!client.connect()) {
        // This result means another client already holds the receiver place.
        if (client.lastResult() == door::hr::CONNECT_E_ADVISELIMIT_)
            std::fprintf(stderr, "lumora: another client (the recorder?) is connected to the engine; "
                                 "trim from there or close it first\n");
        else
            std::fprintf(stderr, "lumora: cannot reach the engine. %s\n", client.adviceText().c_str());
        return kExitFailed;
    }
    CDoorConnection& conn = *client.connection();
    // send is true when the post returns a non-negative result; the first state change ignores it.
    auto send = [&](int command, int p1 = 0, int p2 = 0, const std::string& text = {}) {
        return enginecalls::postEngineCommand(conn, command, p1, p2, 0, 0, text) >= 0;
    };

    // As the player does: the edit state first, then the trim with the recording's path.
    send(cmd::SetDetailedState, dstate::Edit);
    std::fprintf(stderr, "lumora: trimming %s to [%d, %d] ms\n", file.c_str(), start, end);
    // The marks travel as p1 and p2, and the recording's path as the text.
    if (!send(cmd::Trim, start, end, file)) {
        std::fprintf(stderr, "lumora: the engine did not take the trim command\n");
        // On refusal the same cleanup as the normal end runs, in the same order, with the state
        // put back to Ready.
        send(cmd::SetDetailedState, dstate::Ready);
        enginecalls::shutDownServer(conn, 0);
        client.disconnect();
        return kExitFailed;
    }

    // On a terminal, progress is rewritten on one line with '\r'; otherwise each second gets its
    // own line.
    const bool tty = ::isatty(2) != 0;
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + std::chrono::milliseconds(kTrimWaitMs);
    bool done = false, failed = false;
    std::string errorText;
    int shownSeconds = 0;
    while (!done) {
        // Index 0 is the queue and index 1 the closed event; the 1000 ms timeout lets progress and
        // the deadline be checked at least once a second.
        const int which = platform::waitAny({queue.waitable(), {conn.closedEvent().fd(), false}}, 1000);
        MessageRecord m;
        // Each wake drains every queued message; messages on channels other than Main are skipped.
        while (!done && queue.pop(m)) {
            if (m.eType != chan::Main) continue;
            if (m.code == msg::TrimDone) {
                done = true;
            } else if (m.code == msg::TrimFailed && m.p2 == 2) {
                done = failed = true;
                errorText = platform::utf16ToUtf8(m.message);
            } else if (m.code == msg::Warning) {
                // While a '\r' progress line is showing, a newline comes first so the warning
                // starts its own line.
                std::fprintf(stderr, "%slumora: engine warning: %s\n", tty && shownSeconds ? "\n" : "",
                             platform::utf16ToUtf8(m.message).c_str());
            }
        }
        if (done) break;
        // The closed check comes after the drain, so a TrimDone queued before the connection
        // closed still counts.
        if (which == 1 || !conn.alive()) {
            reportClosed(conn);
            client.disconnect();
            return kExitFailed;
        }
        const auto now = std::chrono::steady_clock::now();
        const int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - began).count());
        // A line is printed only when the whole-second count grows; for example, waking at 2.4 s
        // and again at 2.9 s prints "2 s" once.
        if (secs > shownSeconds) {
            shownSeconds = secs;
            std::fprintf(stderr, tty ? "\rlumora: trimming, %d s " : "lumora: trimming, %d s\n", secs);
        }
        // A timeout is handled like a TrimFailed: failed is set and the normal cleanup runs.
        if (now >= deadline) {
            failed = true;
            errorText = "the engine did not finish the trim in time";
            break;
        }
    }
    // This ends the '\r' progress line before the final messages.
    if (tty && shownSeconds) std::fputc('\n', stderr);

    // The engine is left Ready after a failure and RecordingCaptured after a trim.
    send(cmd::SetDetailedState, failed ? dstate::Ready : dstate::RecordingCaptured);
    enginecalls::shutDownServer(conn, 0);
    client.disconnect();
    if (failed) {
        std::fprintf(stderr, "lumora: trim failed: %s\n", errorText.c_str());
        return kExitFailed;
    }
    // An MP4 is trimmed into the MP4 work file, whatever format the settings name.
    const std::string work = recordingContainer(file) == "mp4" ? workpaths::workFile(cfg.baseFolder(), false, true)
                                                              : cfg.workFilePath();
    // Without -o, nothing is copied: the work file's path is the result.
    if (output.empty()) {
        std::fprintf(stderr, "lumora: trimmed; the result is the work file\n");
        std::printf("%s\n", work.c_str());
        return kExitOk;
    }
    // copy_options::none makes an existing output an error, so no file is replaced; on failure the
    // result stays in the work file.
    std::filesystem::copy_file(work, output, std::filesystem::copy_options::none, ec);
    if (ec) {
        std::fprintf(stderr, "lumora: cannot copy the result to %s: %s (it stays in %s)\n", output.c_str(),
                     ec.message().c_str(), work.c_str());
        return kExitFailed;
    }
    std::fprintf(stderr, "lumora: trimmed\n");
    std::printf("%s\n", output.c_str());
    return kExitOk;
}
