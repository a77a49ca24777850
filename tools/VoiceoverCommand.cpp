/*
 * Runs the voiceover verb: it parses a recording, an optional length and an output, makes the
 * recording an absolute readable path, picks an output name with the work file's extension, and
 * connects as the engine's event receiver. It then moves the engine through three phases. Starting
 * lasts until the audio encoder reports it has started; Recording lasts until the length has
 * passed, Ctrl-C arrives or the encoder stops; Merging lasts until MergeDone. One loop waits on
 * the message queue, the stop event and the connection's closed event, and each phase has its own
 * deadline. On success the engine is set to RecordingCaptured and shut down, and the work file is
 * copied to the output. On failure the voice-over is stopped and the state set to Ready before
 * shutting down.
 */
#include "tools/VoiceoverCommand.h"

#include "tools/CommandSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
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

const char* const kVoiceoverHelp =
    "usage: lumora voiceover FILE [--seconds N] [-o OUT]\n"
    "Records a new voice-over for the recording FILE through the engine (starting it if\n"
    "needed), the way the player does while it replays FILE: the microphone (the\n"
    "recordingDevice setting) is recorded, then the engine lays the sound over FILE's\n"
    "video in place of FILE's own sound. FILE itself is not changed.\n"
    "It becomes the engine's event receiver, so it cannot run beside the recorder.\n"
    "  --seconds N   length of the voice-over (default: the length of FILE)\n"
    "  -o OUT        where to put the result (default: the lumfolder setting, a name\n"
    "                with the date and time); an existing file is not replaced\n"
    "Ctrl-C ends the voice-over early and keeps what was spoken. The recorded time is\n"
    "shown while recording.\n"
    "Exit status: 0 done, 1 error (the engine's text is shown), 2 bad arguments.\n";

namespace {

// How long the engine may take to start the voice-over recorder.
constexpr int kStartWaitMs = 30000;
// The merge copies packets: a fraction of the length, with room for a slow disk.
constexpr int kMergeBaseWaitMs = 60000;
// The upper bound for --seconds is one day, 86400 seconds.
constexpr long long kMaxSeconds = 24LL * 3600;

using namespace codes;
using namespace cli;

// A seconds value of -1 means no --seconds was given, and the length is asked from the engine.
struct Options {
    std::string file;
    long long seconds = -1;
    std::string output;
};

int usage(const std::string& text) { return usageError(text, kVoiceoverHelp); }

// Returns a usage status or kExitOk; when help is set the caller prints the help, and no file is
// required.
int parse(int argc, char** argv, Options& o, bool& help) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool positionalOnly = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        OptionMatch m = OptionMatch::No;
        if (!positionalOnly && (a == "--help" || a == "-h")) {
            help = true;
            return kExitOk;
        }
        // After "--" every argument is a file name, so "-- -take.flv" names a file that starts
        // with '-'.
        if (!positionalOnly && a == "--") {
            positionalOnly = true;
        } else if (!positionalOnly && (m = matchOption(args, i, "--seconds", value)) != OptionMatch::No) {
            long long n = 0;
            // Values outside 1 to 86400 are refused; for example, --seconds 0 is a usage error.
            if (m == OptionMatch::Missing || !parseInt(value, n) || n < 1 || n > kMaxSeconds)
                return usage("--seconds needs a number from 1 to " + std::to_string(kMaxSeconds));
            o.seconds = n;
        } else if (!positionalOnly && ((m = matchOption(args, i, "-o", value)) != OptionMatch::No ||
                                       (m = matchOption(args, i, "--output", value)) != OptionMatch::No)) {
            if (m == OptionMatch::Missing || value.empty()) return usage("-o needs a file name");
            o.output = value;
        } else if (!positionalOnly && a.size() > 1 && a[0] == '-') {
            return usage("unknown argument \"" + a + "\"");
        } else {
            if (!o.file.empty()) return usage("only one recording can be given");
            if (a.empty()) return usage("the recording's name is empty");
            o.file = a;
        }
    }
    if (o.file.empty()) return usage("name the recording to give a voice-over");
    return kExitOk;
}

// Minutes are not wrapped into hours: 3725 seconds gives "62:05".
std::string clockText(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

}  // namespace

int runVoiceoverCommand(int argc, char** argv) {
    Options o;
    bool help = false;
    if (int rc = parse(argc, argv, o, help); rc != kExitOk) return rc;
    if (help) {
        std::fputs(kVoiceoverHelp, stdout);
        return kExitOk;
    }

    // The engine runs elsewhere: it gets the recording's full path.
    std::error_code ec;
    const std::filesystem::path source = std::filesystem::absolute(o.file, ec);
    // An error from absolute fails this test, since is_regular_file only runs when ec is clear and
    // then reuses ec.
    if (ec || !std::filesystem::is_regular_file(source, ec)) {
        std::fprintf(stderr, "lumora: %s is not a recording file\n", o.file.c_str());
        return kExitFailed;
    }
    // An unreadable file fails here, before the engine is reached.
    if (::access(source.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "lumora: cannot read %s: %s\n", o.file.c_str(), std::strerror(errno));
        return kExitFailed;
    }

    CConfig& cfg = CConfig::instance();
    cfg.setProgram(CConfig::Program::Recorder);
    cfg.load();
    // The engine leaves the result in the work file, so the output takes the work file's extension
    // and the copy keeps its container.
    const std::string work = cfg.workFilePath();
    const std::string output =
        chooseOutput(o.output, cfg, std::filesystem::path(work).extension().string(), "the result");
    if (output.empty()) return kExitFailed;

    // StopSignals is given this event; the loop below watches it at index 1 as a request to end
    // early.
    platform::Event stop("LumoraVoiceoverStop");
    StopSignals stopSignals(stop);

    CoutboundQueue queue("LumoraVoiceoverQueue");
    CEngineClient client(nullptr, {});
    client.setSink(std::make_shared<QueueSink>(queue));
    // The text is shown when another client already holds the receiver place.
    if (!connectReceiver(client, "another client (the recorder?) is connected to the engine; "
                                 "close it first"))
        return kExitFailed;
    CDoorConnection& conn = *client.connection();
    // Only p1 and the text parameter are carried; the other command fields are 0.
    auto send = [&](int command, int p1 = 0, const std::string& parameter = {}) {
        return enginecalls::postEngineCommand(conn, command, p1, 0, 0, 0, parameter) >= 0;
    };
    // finish shuts the engine server down and disconnects, then passes rc through.
    auto finish = [&](int rc) {
        enginecalls::shutDownServer(conn, 0);
        client.disconnect();
        return rc;
    };

    long long seconds = o.seconds;
    if (seconds < 0) {
        std::int32_t length = 0, width = 0, height = 0;
        // The length is used as seconds; a length under 1, as for a recording shorter than a
        // second, fails as well as an error result.
        if (enginecalls::getVideoSize(conn, source.string(), length, width, height) < 0 || length < 1) {
            std::fprintf(stderr, "lumora: the engine cannot read the length of %s; give --seconds\n",
                         o.file.c_str());
            return finish(kExitFailed);
        }
        seconds = length;
    }

    // As the player does: replaying (Playing), a fresh replay map, the recorder on.
    send(cmd::SetDetailedState, dstate::Playing);
    send(cmd::ClearReplayMap);
    send(cmd::StartVoiceOver);

    const bool tty = ::isatty(2) != 0;
    using clock = std::chrono::steady_clock;
    enum class Phase { Starting, Recording, Merging };
    Phase phase = Phase::Starting;
    bool done = false, failed = false, progressShown = false;
    // Heartbeats are counted only from the merge command on; requestMerge resets the count.
    int heartbeatsSinceMerge = 0;
    std::string errorText;
    // The first deadline covers only the start of the voice-over recorder.
    auto deadline = clock::now() + std::chrono::milliseconds(kStartWaitMs);
    std::optional<clock::time_point> endAt;
    auto endProgress = [&] {
        if (progressShown && tty) std::fputc('\n', stderr);
        progressShown = false;
    };
    // requestMerge runs once: later calls return at once. The merge deadline is 60 s plus the
    // length, so a 90 s voice-over gets 150 s.
    auto requestMerge = [&] {
        if (phase == Phase::Merging) return;
        phase = Phase::Merging;
        endProgress();
        std::fprintf(stderr, "lumora: laying the voice-over over the video\n");
        send(cmd::MergeVoiceOver, 0, source.string());
        heartbeatsSinceMerge = 0;
        deadline = clock::now() + std::chrono::milliseconds(kMergeBaseWaitMs) +
                   std::chrono::seconds(seconds);
    };

    while (!done) {
        // While recording, the wait ends at the earlier of the deadline and the end time, so the
        // length is enforced promptly.
        auto until = deadline;
        if (endAt && phase == Phase::Recording && *endAt < until) until = *endAt;
        const int waitMs = msUntil(until);
        // Index 0 is the queue, 1 the stop event and 2 the closed connection.
        const int which = platform::waitAny(
            {queue.waitable(), {stop.fd(), true}, {conn.closedEvent().fd(), false}}, waitMs);
        MessageRecord m;
        while (!done && queue.pop(m)) {
            const std::string text = platform::utf16ToUtf8(m.message);
            if (m.eType == chan::Overlay && m.code == msg::Heartbeat) {
                // The engine merges on its command thread and idles 5 s before a
                // heartbeat: a second one after the merge command means it has
                // finished with it, and no 102 means it failed.
                if (phase == Phase::Merging && ++heartbeatsSinceMerge >= 2) {
                    failed = true;
                    done = true;
                    errorText = "the engine could not merge the voice-over with " + o.file +
                                " (its log says why)";
                }
                continue;
            }
            // Only Main-channel messages drive the phases.
            if (m.eType != chan::Main) continue;
            switch (m.code) {
            case msg::Status:
                // Every status is echoed back to the engine with its p2.
                send(cmd::StatusEcho, m.p2);
                if (m.p2 == status::AudioEncoderStarted && phase == Phase::Starting) {
                    phase = Phase::Recording;
                    // The length is counted from the encoder's start, not from the StartVoiceOver
                    // command.
                    endAt = clock::now() + std::chrono::seconds(seconds);
                    // There is no deadline while recording; the end time, Ctrl-C or the encoder
                    // stopping ends it.
                    deadline = clock::time_point::max();
                    std::fprintf(stderr, "lumora: recording the voice-over for %s (Ctrl-C ends it early)\n",
                                 clockText(static_cast<int>(seconds)).c_str());
                } else if (m.p2 == status::AudioEncoderStopped && phase == Phase::Recording) {
                    // It ended by itself; what it recorded is kept.
                    endProgress();
                    std::fprintf(stderr, "lumora: the voice-over recorder stopped early\n");
                    requestMerge();
                } else if (m.p2 == status::EncoderError) {
                    failed = true;
                    done = true;
                    errorText = text.empty() ? "the engine reported an error" : text;
                }
                break;
            case msg::VoiceOverPosition:
                // Position messages outside the Recording phase are ignored.
                if (phase == Phase::Recording) {
                    std::fprintf(stderr, tty ? "\rlumora: voice-over %s " : "lumora: voice-over %s\n",
                                 clockText(m.p2).c_str());
                    progressShown = true;
                }
                break;
            case msg::MergeDone:
                // A MergeDone that comes before the merge was requested does not end the loop.
                if (phase == Phase::Merging) done = true;
                break;
            case msg::Warning:
                endProgress();
                if (phase == Phase::Merging) {
                    // The merge reports its failure this way; the recording is untouched.
                    failed = true;
                    done = true;
                    errorText = "the engine could not merge the voice-over with " + o.file + ": " + text;
                } else {
                    std::fprintf(stderr, "lumora: engine warning: %s\n", text.c_str());
                }
                break;
            default: break;
            }
        }
        if (done) break;
        // Ctrl-C merges what was recorded, fails before recording starts, and is only acknowledged
        // while merging.
        if (which == 1) {
            endProgress();
            if (phase == Phase::Recording) {
                std::fprintf(stderr, "lumora: ending the voice-over\n");
                requestMerge();
            } else if (phase == Phase::Starting) {
                failed = true;
                errorText = "interrupted before the voice-over started";
                break;
            } else {
                std::fprintf(stderr, "lumora: still waiting for the engine to finish the file\n");
            }
        }
        // A closed connection ends at once, without the StopVoiceOver and Ready steps of a
        // failure.
        if (which == 2 || !conn.alive()) {
            endProgress();
            reportClosed(conn);
            client.disconnect();
            return kExitFailed;
        }
        // When the length has passed, the merge is requested; requestMerge also moves the deadline
        // on for the merge.
        if (endAt && phase == Phase::Recording && clock::now() >= *endAt) requestMerge();
        // The deadline in force is the one for the current phase: the start wait, none while
        // recording, or the merge wait.
        if (clock::now() >= deadline) {
            failed = true;
            errorText = phase == Phase::Starting
                            ? "the engine did not start the voice-over recorder (is it busy?)"
                            : "the engine did not finish the voice-over in time";
            break;
        }
    }
    endProgress();

    if (failed) {
        // Back to idle: the recorder off (a no-op once it stopped) and Ready.
        send(cmd::StopVoiceOver);
        send(cmd::SetDetailedState, dstate::Ready);
        std::fprintf(stderr, "lumora: %s\n", errorText.c_str());
        return finish(kExitFailed);
    }
    send(cmd::SetDetailedState, dstate::RecordingCaptured);
    // The engine is shut down before the copy, and finish's result is not needed here; the result
    // is read from the work file.
    finish(kExitOk);

    // copy_options::none makes an existing output an error; on failure the result stays in the
    // work file.
    std::filesystem::copy_file(work, output, std::filesystem::copy_options::none, ec);
    if (ec) {
        std::fprintf(stderr, "lumora: cannot copy the result to %s: %s (it stays in %s)\n",
                     output.c_str(), ec.message().c_str(), work.c_str());
        return kExitFailed;
    }
    std::printf("%s\n", output.c_str());
    return kExitOk;
}
