/*
 * Runs `lumora export`: checks the arguments and both paths, connects to the engine as its event
 * receiver, and posts a single ExportMp4 command carrying the input and output names. It then
 * loops, waiting on the message queue fed by QueueSink, the connection's closed event and a stop
 * event set by StopSignals, until the engine reports done or failed or a deadline runs out.
 * Progress is drawn as a redrawn bar on a terminal, or as one line per report otherwise. A Ctrl-C
 * sends CancelExport and keeps waiting for the engine's final word. Except when the connection
 * closes, each path after the connection calls leave, which shuts the engine down and disconnects.
 */
#include "tools/ExportCommand.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/EngineCodes.h"
#include "common/client/CDoorConnection.h"
#include "common/client/CEngineClient.h"
#include "common/client/EngineCalls.h"
#include "common/config/CConfig.h"
#include "common/queue/CoutboundQueue.h"
#include "platform/Event.h"
#include "platform/Text.h"
#include "tools/CommandSupport.h"

const char* const kExportHelp =
    "usage: lumora export FILE [-o OUT.mp4 | -o OUT.gif [--width N] [--fps N]]\n"
    "Re-encodes a recording (FLV or AVI) into an MP4 that every player, phone and video\n"
    "site takes: H.264 (yuv420p, tuned to keep text sharp) and AAC sound, the same length\n"
    "and timing as FILE, the index at the front for streaming. The engine does the work\n"
    "(it is started if needed) and reports its progress; FILE is not changed.\n"
    "It becomes the engine's event receiver, so it cannot run beside the recorder.\n"
    "Ctrl-C cancels the export and leaves no partial file.\n"
    "  -o OUT   the MP4 file (an existing file is not replaced); without it a dated\n"
    "           name in the recordings folder (setting lumfolder)\n"
    "A name ending in .gif makes an animated GIF instead (no sound), for short clips:\n"
    "  --width N  at most N pixels wide, the height in the picture's shape (default 640;\n"
    "             a narrower recording keeps its size)\n"
    "  --fps N    N pictures a second, 1 to 30 (default 10)\n"
    "Exit status: 0 exported, 1 error or cancelled (the engine's text is shown),\n"
    "2 bad arguments.\n";

namespace {

using namespace codes;
using namespace cli;

// An hour of 1080p takes about an hour on two cores; beyond four without a word of
// progress, the engine is stuck.
constexpr int kSilenceLimitMs = 4 * 3600 * 1000;
// After Ctrl-C, the engine stops at its next packet; this is plenty.
constexpr int kCancelWaitMs = 30000;
// Width of the progress bar in characters: fits an 80-column terminal with the text.
constexpr int kBarWidth = 40;

// Prints text with the export help and yields kExitUsage.
int usage(const std::string& text) { return usageError(text, kExportHelp); }

void showProgress(bool tty, int percent) {
    if (!tty) {
        std::fprintf(stderr, "lumora: exporting, %d %%\n", percent);
        return;
    }
    // Example: 37 % fills 37*40/100 = 14 '#' and leaves 26 spaces.
    const int filled = percent * kBarWidth / 100;
    // The leading '\r' redraws the same line with no newline, so any later line must first end the
    // bar (see barShown).
    std::fprintf(stderr, "\rlumora: exporting [%s%s] %3d %%", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kBarWidth - filled), ' ').c_str(), percent);
}

}  // namespace

int runExportCommand(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string file, output, widthText, rateText;
    // Zero stays when the option is not given and is passed to the engine as is.
    int gifWidth = 0, gifRate = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        OptionMatch m = OptionMatch::No;
        if (a == "--help" || a == "-h") {
            std::fputs(kExportHelp, stdout);
            return kExitOk;
        } else if ((m = matchOption(args, i, "-o", output)) != OptionMatch::No ||
                   (m = matchOption(args, i, "--output", output)) != OptionMatch::No) {
            // Also rejects "-o=" and "--output=", which match with an empty value.
            if (m == OptionMatch::Missing || output.empty()) return usage("-o needs a file name");
        } else if ((m = matchOption(args, i, "--width", widthText)) != OptionMatch::No) {
            char* end = nullptr;
            const long v = std::strtol(widthText.c_str(), &end, 10);
            // *end must be the terminator, so "12px" fails; accepted widths run from 16 to 1920.
            if (m == OptionMatch::Missing || widthText.empty() || *end || v < 16 || v > 1920)
                return usage("--width needs a number of pixels from 16 to 1920");
            gifWidth = static_cast<int>(v);
        } else if ((m = matchOption(args, i, "--fps", rateText)) != OptionMatch::No) {
            char* end = nullptr;
            const long v = std::strtol(rateText.c_str(), &end, 10);
            if (m == OptionMatch::Missing || rateText.empty() || *end || v < 1 || v > 30)
                return usage("--fps needs a number from 1 to 30");
            gifRate = static_cast<int>(v);
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown argument \"" + a + "\"");
        } else if (file.empty()) {
            file = a;
        } else {
            return usage("only one file can be exported at a time");
        }
    }
    if (file.empty()) return usage("export needs a file");
    // The last four characters decide, case-insensitively, so "clip.GIF" counts as a GIF.
    const bool gif = output.size() >= 4 && strcasecmp(output.c_str() + output.size() - 4, ".gif") == 0;
    if ((gifWidth || gifRate) && !gif) return usage("--width and --fps are for a GIF (-o OUT.gif)");
    // The engine takes both names in one text, one per line.
    if (platform::sanitizeUtf8(file) != file || platform::sanitizeUtf8(output) != output)
        return usage("the file name is not valid UTF-8");
    // A line break would split a name, because the command text uses one to separate input from
    // output.
    if (file.find('\n') != std::string::npos || output.find('\n') != std::string::npos)
        return usage("a file name with a line break cannot be exported");

    std::error_code ec;
    // The engine is given a whole, normalised path rather than the caller's relative one.
    file = std::filesystem::absolute(file, ec).lexically_normal().string();
    if (!std::filesystem::is_regular_file(file, ec)) {
        std::fprintf(stderr, "lumora: %s is not a file\n", file.c_str());
        return kExitFailed;
    }
    CConfig& cfg = CConfig::instance();
    // The recorder's settings are loaded before chooseOutput reads lumfolder from them.
    cfg.setProgram(CConfig::Program::Recorder);
    cfg.load();
    output = chooseOutput(output, cfg, ".mp4", "the MP4 file");
    if (output.empty()) return kExitFailed;
    // A default name already sits in an absolute folder; an asked -o name may not, so it is made
    // absolute here.
    output = std::filesystem::absolute(output, ec).lexically_normal().string();

    CoutboundQueue queue("LumoraExportQueue");
    CEngineClient client(nullptr, {});
    client.setSink(std::make_shared<QueueSink>(queue));
    // connectReceiver has already printed why on failure.
    if (!connectReceiver(client, "another client (the recorder?) is connected to the engine; "
                                 "export from there or close it first"))
        return kExitFailed;
    CDoorConnection& conn = *client.connection();
    // True when the post result is not negative.
    auto send = [&](int command, int p1 = 0, const std::string& text = {}) {
        return enginecalls::postEngineCommand(conn, command, p1, 0, 0, 0, text) >= 0;
    };
    auto leave = [&] {
        enginecalls::shutDownServer(conn, 0);
        client.disconnect();
    };

    platform::Event stop;
    // Installed before the command is posted, so Ctrl-C during the whole export reaches the loop;
    // the destructor restores default handling on every return.
    StopSignals signals(stop);
    std::fprintf(stderr, "lumora: exporting %s to %s\n", file.c_str(), output.c_str());
    // gifWidth and gifRate travel as the second and third numbers; the text is "FILE\nOUT".
    if (enginecalls::postEngineCommand(conn, cmd::ExportMp4, 0, gifWidth, gifRate, 0, file + "\n" + output) < 0) {
        std::fprintf(stderr, "lumora: the engine did not take the export command\n");
        leave();
        return kExitFailed;
    }

    const bool tty = ::isatty(2) != 0;
    bool done = false, failed = false, cancelling = false, barShown = false;
    std::string errorText;
    auto lastWord = std::chrono::steady_clock::now();
    // Only read once cancelling is true.
    auto cancelAsked = lastWord;
    while (!done) {
        // The one-second timeout lets the deadline checks below run even when nothing arrives;
        // which is 1 for a closed connection and 2 for the stop event.
        const int which = platform::waitAny({queue.waitable(), {conn.closedEvent().fd(), false}, {stop.fd(), true}}, 1000);
        MessageRecord m;
        // The whole queue is drained before the connection state is checked, so a final message
        // that arrived just before the engine closed still counts.
        while (!done && queue.pop(m)) {
            if (m.eType != chan::Main) continue;
            // p2 is the percent; any progress report, even during a cancel, resets the silence
            // timer, but only while not cancelling is it drawn.
            if (m.code == msg::ExportProgress) {
                lastWord = std::chrono::steady_clock::now();
                if (!cancelling) {
                    showProgress(tty, m.p2);
                    barShown = true;
                }
            } else if (m.code == msg::ExportDone) {
                done = true;
            } else if (m.code == msg::ExportFailed) {
                done = failed = true;
                errorText = platform::utf16ToUtf8(m.message);
            } else if (m.code == msg::Warning) {
                // The leading newline ends an unfinished bar line so the warning starts at the
                // left.
                std::fprintf(stderr, "%slumora: engine warning: %s\n", tty && barShown ? "\n" : "",
                             platform::utf16ToUtf8(m.message).c_str());
            }
        }
        if (done) break;
        // The engine is gone, so leave is skipped and only the client is disconnected.
        if (which == 1 || !conn.alive()) {
            if (tty && barShown) std::fputc('\n', stderr);
            reportClosed(conn);
            client.disconnect();
            return kExitFailed;
        }
        const auto now = std::chrono::steady_clock::now();
        // Only the first stop acts; later signals change nothing, and the loop keeps waiting for
        // the engine's own final message.
        if (which == 2 && !cancelling) {
            cancelling = true;
            cancelAsked = now;
            std::fprintf(stderr, "%slumora: cancelling the export\n", tty && barShown ? "\n" : "");
            // The cancel line already ended the bar, so no newline is owed.
            barShown = false;
            // The send result is not checked; the cancel deadline below still bounds the wait.
            send(cmd::CancelExport);
        }
        // A cancel gets 30 s; otherwise four hours without progress, counted from the command or
        // the last report, ends the wait.
        if ((cancelling && now - cancelAsked > std::chrono::milliseconds(kCancelWaitMs)) ||
            now - lastWord > std::chrono::milliseconds(kSilenceLimitMs)) {
            failed = true;
            errorText = cancelling ? "the engine did not stop the export" : "the engine stopped reporting progress";
            break;
        }
    }
    if (tty && barShown) std::fputc('\n', stderr);
    leave();
    if (failed) {
        std::fprintf(stderr, "lumora: export failed: %s\n", errorText.c_str());
        return kExitFailed;
    }
    std::fprintf(stderr, "lumora: exported\n");
    // Only the output path goes to stdout, so a script can take it; everything else goes to
    // stderr.
    std::printf("%s\n", output.c_str());
    return kExitOk;
}
