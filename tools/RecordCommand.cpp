/*
 * Records the screen through the engine from a terminal. It parses the options, connects as the
 * engine's event receiver, rewrites the settings file when an option must change a setting, sends
 * the recorder's start sequence and then runs one loop over engine messages, Ctrl-C, an optional
 * time limit and the connection's closed event. A single deadline is first the start wait, then
 * unbounded while recording, then the stop wait once a stop is sent. After the loop the settings
 * file is put back and reloaded, the engine is shut down and the engine's work file is copied to
 * the output and removed.
 */
#include "tools/RecordCommand.h"

#include "tools/CommandSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <cerrno>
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
#include "common/folders/FileIO.h"
#include "common/queue/CoutboundQueue.h"
#include "platform/Event.h"
#include "platform/Text.h"

// Printed on stdout for --help and handed to usageError by usage().
const char* const kRecordHelp =
    "usage: lumora record [--seconds N] [--region X,Y,W,H] [--no-audio] [--sound S] [--frame-mode M] [-o FILE]\n"
    "Records the screen through the engine (starting it if needed), the way the recorder\n"
    "does: it becomes the engine's event receiver, so it cannot run beside the recorder.\n"
    "  --seconds N       stop after N seconds of recording (default: until Ctrl-C)\n"
    "  --region X,Y,W,H  record only this rectangle of the screen; it is scaled to the\n"
    "                    recording size (recWidth x recHeight in the settings)\n"
    "  --no-audio        record without sound\n"
    "  --sound S         the sound to record: mic, desktop (what the speakers play) or both\n"
    "  --frame-mode M    capture method for this recording: gdi (screen copy), mirror, vnc,\n"
    "                    portal (a Wayland desktop's screen sharing; the default there)\n"
    "  -o FILE           where to put the recording (default: the lumfolder setting, a\n"
    "                    name with the date and time); an existing file is not replaced.\n"
    "                    FILE.mp4 records MP4 (H.264 + AAC), FILE.flv or FILE.avi the\n"
    "                    Flash or AVI format; any other name the format in the settings\n"
    "The engine takes its settings only from Kivex.xml, so --no-audio, --sound, --frame-mode\n"
    "and a format chosen by -o\n"
    "save the settings with the changed value, tell the engine to reload them (command\n"
    "53) and put the file back as it was afterwards.\n"
    "Ctrl-C stops the recording and keeps what was recorded. The elapsed time is shown\n"
    "while recording.\n"
    "Exit status: 0 recorded, 1 error (the engine's text is shown), 2 bad arguments.\n";

namespace {

// How long the engine may take to start a recording, and to finish one.
constexpr int kStartWaitMs = 30000;
// Both waits are relative deadlines. The start wait begins when the commands are sent. The stop
// wait begins when a stop is requested or a recorder error arrives during recording.
constexpr int kStopWaitMs = 40000;

using namespace codes;
using namespace cli;

// seconds stays -1 when no limit was given. region holds exactly four checked values once set. An
// unset optional leaves that setting as the settings file has it.
struct Options {
    long long seconds = -1;
    std::optional<std::vector<int>> region;
    bool noAudio = false;
    std::optional<std::string> frameMode;
    std::optional<std::string> sound;
    std::string output;
    // From the output's extension: MP4 or not; unset for other names.
    std::optional<bool> mp4;
};

// The match is case-insensitive: "Clip.MP4" gives true, "a.avi" false and "a.webm" no value, which
// keeps the format from the settings.
std::optional<bool> mp4ByName(const std::string& file) {
    std::string ext = std::filesystem::path(file).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".mp4") return true;
    if (ext == ".flv" || ext == ".avi") return false;
    return std::nullopt;
}

int usage(const std::string& text) { return usageError(text, kRecordHelp); }

// Returns kExitOk, or the usage error's status.
int parse(int argc, char** argv, Options& o, bool& help) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        OptionMatch m = OptionMatch::No;
        if (a == "--help" || a == "-h") {
            help = true;
            return kExitOk;
        }
        if (a == "--no-audio") {
            o.noAudio = true;
        } else if ((m = matchOption(args, i, "--seconds", value)) != OptionMatch::No) {
            int n = 0;
            // Zero, negatives and texts that are not numbers are all rejected, so a limit is at
            // least 1 s.
            if (m == OptionMatch::Missing || !parseInt(value, n) || n < 1)
                return usage("--seconds needs a positive number");
            o.seconds = n;
        } else if ((m = matchOption(args, i, "--region", value)) != OptionMatch::No) {
            if (m == OptionMatch::Missing) return usage("--region needs X,Y,W,H");
            std::vector<int> v;
            std::size_t start = 0;
            // Splits at commas. For the last piece, comma is npos, so the length exceeds what is
            // left and substr takes the rest. "10,20,640,480" gives four values and "10,20,640"
            // gives three, which is rejected below.
            for (;;) {
                const std::size_t comma = value.find(',', start);
                int n = 0;
                if (!parseInt(value.substr(start, comma - start), n))
                    return usage("--region needs four integers X,Y,W,H");
                v.push_back(n);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (v.size() != 4) return usage("--region needs four integers X,Y,W,H");
            // Each value must lie in 0..65535, and width and height must be at least 1.
            if (v[0] < 0 || v[1] < 0 || v[2] < 1 || v[3] < 1 || v[0] > 65535 || v[1] > 65535 ||
                v[2] > 65535 || v[3] > 65535)
                return usage("--region needs X,Y >= 0 and W,H >= 1");
            o.region = v;
        } else if ((m = matchOption(args, i, "--sound", value)) != OptionMatch::No) {
            if (m == OptionMatch::Missing || (value != "mic" && value != "desktop" && value != "both"))
                return usage("--sound needs mic, desktop or both");
            o.sound = value;
        } else if ((m = matchOption(args, i, "--frame-mode", value)) != OptionMatch::No) {
            if (m == OptionMatch::Missing || (value != "gdi" && value != "mirror" && value != "vnc" &&
                                              value != "portal"))
                return usage("--frame-mode needs gdi, mirror, vnc or portal");
            o.frameMode = value;
        } else if ((m = matchOption(args, i, "-o", value)) != OptionMatch::No ||
                   (m = matchOption(args, i, "--output", value)) != OptionMatch::No) {
            if (m == OptionMatch::Missing || value.empty()) return usage("-o needs a file name");
            o.output = value;
            o.mp4 = mp4ByName(value);
        } else {
            return usage("unknown argument \"" + a + "\"");
        }
    }
    return kExitOk;
}

// The settings file as it was before this recording changed it.
class SettingsChange {
public:
    // When no option changes a setting it returns true and touches nothing. A format choice counts
    // only when it differs from the loaded setting. On failure why holds the text to show, and the
    // file is as before.
    bool apply(const Options& o, CConfig& cfg, std::string& why) {
        const bool formatChange = o.mp4 && *o.mp4 != cfg.mp4Recording;
        if (!o.noAudio && !o.frameMode && !o.sound && !formatChange) return true;
        path_ = cfg.filePath();
        base_ = cfg.baseFolder();
        std::string original;
        // The read is capped at 16 MiB. Failed aborts; any other result than Ok counts as no file,
        // so restore() removes the file instead of rewriting it.
        const auto r = fileio::readFile(path_, original, 16u << 20);
        if (r == fileio::ReadResult::Failed) {
            why = "cannot read the settings file " + path_;
            return false;
        }
        existed_ = r == fileio::ReadResult::Ok;
        original_ = std::move(original);
        if (o.noAudio) cfg.recordAudio = false;
        if (o.frameMode) cfg.frameMode = *o.frameMode;
        if (o.mp4) cfg.mp4Recording = *o.mp4;
        if (o.sound) cfg.soundSource = *o.sound;
        // Set before saving, so the restore() after a failed save puts the original bytes back.
        changed_ = true;
        if (!cfg.save()) {
            restore();
            why = "cannot save the settings file " + path_;
            return false;
        }
        return true;
    }
    bool changed() const { return changed_; }
    // Puts the file back byte for byte (or removes it when there was none).
    // The portal's restore token is the exception: the engine replaced it during
    // the recording and the old one no longer works.
    bool restore() {
        if (!changed_) return true;
        // Cleared first, so each later call returns at once.
        changed_ = false;
        // Reads the token the engine left in the changed file before it is overwritten. After the
        // original is back, a token that differs is written into it through a fresh CConfig.
        const std::string token = readToken();
        const bool ok = existed_ ? fileio::writeFileAtomically(path_, original_, 0600)
                                 : ::unlink(path_.c_str()) == 0 || errno == ENOENT;
        if (!ok || token == readToken()) return ok;
        CConfig back;
        back.setBaseFolder(base_);
        back.load();
        back.portalRestoreToken = token;
        return back.save();
    }

private:
    std::string readToken() const {
        // A separate CConfig loaded from the saved base folder, so the shared instance's values
        // are not disturbed.
        CConfig now;
        now.setBaseFolder(base_);
        now.load();
        return now.portalRestoreToken;
    }

    std::string path_;
    std::string base_;
    std::string original_;
    bool existed_ = false;
    bool changed_ = false;
};

// Unknown codes fall back to their number, for example "status 7".
std::string statusName(int s) {
    switch (s) {
    case status::EncoderStarted: return "started";
    case status::EncoderPaused: return "paused";
    case status::EncoderResumed: return "resumed";
    case status::EncoderStopped: return "stopped";
    default: return "status " + std::to_string(s);
    }
}

}  // namespace

int runRecordCommand(int argc, char** argv) {
    Options o;
    bool help = false;
    // A usage error returns its status before any settings are loaded or any connection is made.
    if (int rc = parse(argc, argv, o, help); rc != kExitOk) return rc;
    if (help) {
        std::fputs(kRecordHelp, stdout);
        return kExitOk;
    }

    CConfig& cfg = CConfig::instance();
    cfg.setProgram(CConfig::Program::Recorder);
    cfg.load();
    // Without -o the default extension follows the settings: .mp4 when MP4 recording is on,
    // otherwise .avi for the alternate encoding, otherwise .flv. An empty result ends the command.
    const std::string output =
        chooseOutput(o.output, cfg, cfg.mp4Recording ? ".mp4" : cfg.alternateEncoding ? ".avi" : ".flv",
                     "the recording");
    if (output.empty()) return kExitFailed;
    std::string why;

    platform::Event stop("LumoraRecordStop");
    StopSignals stopSignals(stop);

    CoutboundQueue queue("LumoraRecordQueue");
    CEngineClient client(nullptr, {});
    client.setSink(std::make_shared<QueueSink>(queue));
    if (!connectReceiver(client, "another client (the recorder?) is connected to the engine; "
                                 "record from there or close it first"))
        return kExitFailed;
    CDoorConnection& conn = *client.connection();
    // Returns whether the command was posted. The results are not checked below.
    auto send = [&](int command, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0) {
        return enginecalls::postEngineCommand(conn, command, p1, p2, p3, p4, {}) >= 0;
    };

    SettingsChange settings;
    // A failed apply has left the file unchanged, so the engine is shut down and nothing needs
    // restoring.
    if (!settings.apply(o, cfg, why)) {
        std::fprintf(stderr, "lumora: %s\n", why.c_str());
        enginecalls::shutDownServer(conn, 0);
        client.disconnect();
        return kExitFailed;
    }
    // The engine reads its settings only from the file, so it must reload before the start for the
    // changed values to apply.
    if (settings.changed()) send(cmd::ReloadConfig);

    // As the recorder starts one: size, start, zoom state and rectangle.
    send(cmd::SetRecordingSize, 0, 0);
    send(cmd::StartRecording, 0);
    // The zoom state is echoed before the capture rectangle is set. Without a region, zoom is
    // turned off.
    if (o.region) {
        send(cmd::StatusEcho, status::Zoomed);
        send(cmd::SetCaptureRect, (*o.region)[0], (*o.region)[1], (*o.region)[2], (*o.region)[3]);
    } else {
        send(cmd::StatusEcho, status::ZoomOff);
    }

    const bool tty = ::isatty(2) != 0;
    bool started = false, stopSent = false, finished = false, failed = false, progressShown = false;
    std::string errorText;
    using clock = std::chrono::steady_clock;
    // Until the encoder reports its start, only kStartWaitMs bounds the wait.
    auto deadline = clock::now() + std::chrono::milliseconds(kStartWaitMs);
    std::optional<clock::time_point> stopAt;
    auto endProgress = [&] {
        if (progressShown && tty) std::fputc('\n', stderr);
        progressShown = false;
    };
    // Runs at most once and replaces the deadline with the stop wait.
    auto requestStop = [&] {
        if (stopSent) return;
        stopSent = true;
        send(cmd::StopRecording);
        deadline = clock::now() + std::chrono::milliseconds(kStopWaitMs);
    };
    // A Ctrl-C before the start is remembered. The stop is sent as soon as the start arrives, so
    // the recording is still closed properly.
    bool interrupted = false;

    while (!finished) {
        auto until = deadline;
        // Wakes at the earlier of the deadline and the time limit, as long as no stop has been
        // sent.
        if (stopAt && !stopSent && *stopAt < until) until = *stopAt;
        const int waitMs = msUntil(until);
        const int which = platform::waitAny(
            {queue.waitable(), {stop.fd(), true}, {conn.closedEvent().fd(), false}}, waitMs);
        MessageRecord m;
        while (!finished && queue.pop(m)) {
            if (m.eType != chan::Main) continue;
            const std::string text = platform::utf16ToUtf8(m.message);
            switch (m.code) {
            case msg::Status:
                switch (m.p2) {
                case status::EncoderStarted:
                case status::EncoderResumed:
                case status::EncoderPaused:
                    // Each encoder state is echoed back to the engine, as the recorder does.
                    send(cmd::StatusEcho, m.p2);
                    if (m.p2 == status::EncoderStarted && !started) {
                        started = true;
                        std::fprintf(stderr, "lumora: recording%s\n",
                                     o.seconds > 0 ? (" for " + std::to_string(o.seconds) + " s").c_str()
                                                   : " (Ctrl-C stops)");
                        // The time limit counts from the start message, so the engine's start-up
                        // time is not part of it.
                        if (o.seconds > 0) stopAt = clock::now() + std::chrono::seconds(o.seconds);
                        deadline = clock::time_point::max();
                        if (interrupted) requestStop();
                    } else {
                        endProgress();
                        std::fprintf(stderr, "lumora: recording %s\n", statusName(m.p2).c_str());
                    }
                    break;
                case status::EncoderStopped:
                    send(cmd::StatusEcho, m.p2);
                    finished = true;
                    // A stop whose p3 is not StoppedWithFrames means the file holds no pictures.
                    // It still ends the loop, but as a failure, unless an earlier error text is
                    // kept.
                    if (m.p3 != status::StoppedWithFrames && !failed) {
                        failed = true;
                        errorText = "the recording holds no pictures";
                    }
                    break;
                case status::RecorderError:
                case status::EncoderError:
                    send(cmd::StatusEcho, m.p2);
                    // Only the first error text is kept; later errors do not replace it.
                    if (!failed) errorText = text.empty() ? "the engine reported an error" : text;
                    failed = true;
                    // Before the start nothing more will come. A capture fault during the
                    // recording stops the encoder, which then closes the file: wait for
                    // that, or the copy could miss the file's end. A failing writer closes
                    // the file, then reports its error instead of a stop.
                    if (started && m.p2 == status::RecorderError) {
                        endProgress();
                        std::fprintf(stderr, "lumora: %s; finishing the file\n", errorText.c_str());
                        deadline = clock::now() + std::chrono::milliseconds(kStopWaitMs);
                        break;
                    }
                    finished = true;
                    break;
                default: break;
                }
                break;
            case msg::Progress:
                // Progress before the start is ignored. On a terminal, "\r" overwrites the same
                // line each time.
                if (started) {
                    std::fprintf(stderr, tty ? "\rlumora: recording %s " : "lumora: recording %s\n",
                                 text.c_str());
                    progressShown = true;
                }
                break;
            case msg::Warning:
                endProgress();
                std::fprintf(stderr, "lumora: engine warning: %s\n", text.c_str());
                break;
            case msg::FramesDropped:
                endProgress();
                std::fprintf(stderr, "lumora: %d of %d frames came late (at most %d at once); a "
                                     "lower frame rate or recording size may help\n",
                             m.p3, m.p2, m.p4);
                break;
            default: break;
            }
        }
        if (finished) break;
        // The first Ctrl-C stops the recording, or marks it to stop at its start. Once a stop is
        // pending, further Ctrl-Cs only say that the wait goes on.
        if (which == 1) {
            endProgress();
            if (interrupted && stopSent) {
                std::fprintf(stderr, "lumora: still waiting for the engine to finish the file\n");
            } else {
                interrupted = true;
                std::fprintf(stderr, "lumora: stopping\n");
                if (started) requestStop();
            }
        }
        // The engine is gone, so it is not shut down. The settings file is still put back, and the
        // work file is left for recovery.
        if (which == 2 || !conn.alive()) {
            endProgress();
            reportClosed(conn);
            if (started)
                std::fprintf(stderr, "lumora: what was recorded stays in %s; the engine's next start keeps it "
                                     "aside and \"lumora recover\" finishes it\n",
                             cfg.workFilePath().c_str());
            settings.restore();
            client.disconnect();
            return kExitFailed;
        }
        // The time limit has passed, so the stop is sent.
        if (stopAt && !stopSent && clock::now() >= *stopAt) requestStop();
        // Once recording has started, the deadline is unbounded, so this fires only after a stop
        // request or a recorder error, or before the start.
        if (clock::now() >= deadline) {
            endProgress();
            if (!failed)
                errorText = started ? "the engine did not finish the recording in time"
                                    : "the engine did not start recording (is another recording running?)";
            failed = true;
            break;
        }
    }
    endProgress();

    // Zoom is turned off again only when a region turned it on.
    if (o.region) send(cmd::StatusEcho, status::ZoomOff);
    if (settings.changed()) {
        // The file is put back before the reload, so the engine drops the temporary values.
        if (!settings.restore())
            std::fprintf(stderr, "lumora: could not put the settings file back as it was\n");
        send(cmd::ReloadConfig);
    }
    enginecalls::shutDownServer(conn, 0);
    client.disconnect();

    // Nothing was recorded, so there is no file to copy.
    if (!started) {
        std::fprintf(stderr, "lumora: %s\n", errorText.c_str());
        return kExitFailed;
    }
    // Whatever was recorded is kept, also after a fault.
    const std::string work = cfg.workFilePath();
    std::error_code ec;
    if (!std::filesystem::exists(work, ec)) {
        std::fprintf(stderr, "lumora: %s; no recording was made\n",
                     errorText.empty() ? "the engine wrote no file" : errorText.c_str());
        return kExitFailed;
    }
    // copy_options::none makes the copy fail when the output already exists, so an existing file
    // is never replaced. The work file then stays where it is.
    std::filesystem::copy_file(work, output, std::filesystem::copy_options::none, ec);
    if (ec) {
        std::fprintf(stderr, "lumora: cannot copy the recording to %s: %s (it stays in %s)\n",
                     output.c_str(), ec.message().c_str(), work.c_str());
        return kExitFailed;
    }
    // The copy is the recording now: a work file left behind would look like an
    // unsaved recording to the next recorder.
    std::filesystem::remove(work, ec);
    // A recording that started and then failed is still copied. Its path goes to stdout, but the
    // exit status is 1.
    if (failed) {
        std::fprintf(stderr, "lumora: %s\n", errorText.c_str());
        std::printf("%s\n", output.c_str());
        return kExitFailed;
    }
    std::printf("%s\n", output.c_str());
    return kExitOk;
}
