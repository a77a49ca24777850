/*
 * Runs the upload, report and update-check commands from a terminal. Upload and report open a
 * Session as the engine's event receiver, write an upload parameters file and hand its path to the
 * engine with an Upload command, then followJob drains the message queue until the engine's
 * worker-done message, a Ctrl+C, a closed connection or a deadline. Before the job, upload to the
 * web service first runs logOn, whose answer file gives the upload address. Update-check connects
 * to no engine: it runs the download thread once in this process, with its own queue, and filters
 * the host's text through terminalText before printing.
 */
#include "tools/NetCommands.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/EngineCodes.h"
#include "common/Version.h"
#include "common/client/CDoorConnection.h"
#include "common/client/CEngineClient.h"
#include "common/client/EngineCalls.h"
#include "common/config/CConfig.h"
#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CServerShared.h"
#include "engine/net/CFileDownLoaderThread.h"
#include "engine/net/UploadParameters.h"
#include "engine/net/VideoSite.h"
#include "engine/net/WebService.h"
#include "platform/Event.h"
#include "platform/Text.h"
#include "tools/CommandSupport.h"
#include "tools/LogonAnswer.h"

namespace {

using namespace codes;
using namespace cli;

// Text from the update host as it may reach a terminal: control characters (C0,
// DEL, C1) could move the cursor, retitle the window or fake a line, so line
// breaks and tabs become blanks and the others "?".
std::string terminalText(const std::string& text) {
    // The byte scan below keeps multi-byte UTF-8 sequences intact and only inspects single bytes
    // and the two-byte C1 form. For example "a\tb\x1B" becomes "a b?".
    const std::string s = platform::sanitizeUtf8(text);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            out += '?';  // U+0080..U+009F, e.g. the one-character CSI
            // Skips the second byte so it is not copied on its own in the next round.
            ++i;
        } else {
            // Printable ASCII and every other UTF-8 byte pass through unchanged.
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Printed on stdout for --help, and handed to usageError with each argument error.
const char* const kUploadHelp =
    "usage: lumora upload FILE [--title T] [--description D] [--tags K] [--video-site]\n"
    "Logs on to the web service with the stored user name and password, uploads the\n"
    "recording through the engine (starting it if needed) and prints its address.\n"
    "With --video-site it is published on the video site with the stored video site\n"
    "account instead. Ctrl+C cancels the upload; the recording is not changed.\n"
    "Exit status: 0 uploaded, 1 failed or cancelled (the reason is shown), 2 bad arguments.\n";

const char* const kUpdateCheckHelp =
    "usage: lumora update-check\n"
    "Asks the update host for news and a newer version, as the engine does once a day.\n"
    "Prints the news not shown before, a newer version and where its installer was\n"
    "saved (it is checked against the version file, never run).\n"
    "Exit status: 0 checked, 1 the update host could not be asked, 2 bad arguments.\n";

const char* const kReportHelp =
    "usage: lumora report --comment TEXT [--reply-to ADDRESS] [--message TEXT]\n"
    "Sends an error report through the engine: the error message (default: a report\n"
    "from the command line), the engine's recent log lines, the system description,\n"
    "the settings without any account data, the usage counts and your comment.\n"
    "Exit status: 0 sent, 1 failed, 2 bad arguments.\n";

// Uploads of large recordings over slow links take long; the engine's own time-outs
// end a stuck transfer well before this.
constexpr int kJobWaitMs = 4 * 3600 * 1000;
// The log-on is one small exchange, bounded by the engine's connect and receive
// time-outs; this only guards against an engine that never answers.
constexpr int kLogonWaitMs = 2 * 3600 * 1000;

// The engine sends the reason right after the end; a second is plenty even under load.
constexpr int kLateReasonMs = 1000;

// One engine connection per command. The queue is declared before the client, so it is built
// before and destroyed after the client whose sink feeds it.
struct Session {
    CoutboundQueue queue{"LumoraNetQueue"};
    CEngineClient client{nullptr, {}};
    // Stays null until open() succeeds. send() dereferences it, so send() must only follow a
    // successful open().
    CDoorConnection* conn = nullptr;

    bool open() {
        // The sink is set before connecting, so messages the engine sends as soon as the
        // connection is up already land in the queue.
        client.setSink(std::make_shared<QueueSink>(queue));
        if (!connectReceiver(client, "another client (the recorder?) is connected to the engine; "
                                     "close it first"))
            return false;
        conn = client.connection();
        return true;
    }
    bool send(int command, const std::string& text = {}) {
        // The four numeric parameters are always 0. The text carries the log-on form or the
        // parameters file's path, and a negative result counts as not sent.
        return enginecalls::postEngineCommand(*conn, command, 0, 0, 0, 0, text) >= 0;
    }
    void close() {
        // Asks the engine to shut down only when a connection was made. Clearing conn afterwards
        // turns a second call into a disconnect alone.
        if (conn) enginecalls::shutDownServer(*conn, 0);
        client.disconnect();
        conn = nullptr;
    }
};

// The upload address the log-on answer announces.
std::string uploadUrlFrom(const std::string& answerFile, bool videoSite) {
    std::string content;
    // The read is capped at 1 << 20 = 1,048,576 bytes. Any result other than Ok gives an empty
    // string, which the caller reports as "no upload address".
    if (fileio::readFile(answerFile, content, 1 << 20) != fileio::ReadResult::Ok) return {};
    return uploadUrlOfLogonAnswer(content, videoSite);
}

// Reports upload progress on stderr. On a terminal it redraws one line in place with "\r";
// otherwise it writes one line per new percentage. The destructor ends an open line, so later
// messages start on a fresh line.
class ProgressBar {
public:
    ProgressBar() : tty_(::isatty(2) != 0) {}
    ~ProgressBar() { end(); }
    void show(int pct) {
        // Repeated percentages are dropped, so a log gets one line per distinct value.
        if (pct == last_) return;
        last_ = pct;
        if (tty_) {
            // Forty cells: fine enough to see it move, short enough for any terminal.
            const int cells = pct * 40 / 100;
            std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(cells), '#').c_str(),
                         std::string(static_cast<std::size_t>(40 - cells), ' ').c_str(), pct);
            // The drawn line has no newline yet. end() adds one before anything else is printed.
            open_ = true;
        } else {
            std::fprintf(stderr, "lumora: uploaded %d%%\n", pct);
        }
    }
    void end() {
        if (open_) std::fputc('\n', stderr);
        open_ = false;
    }

private:
    bool tty_;
    bool open_ = false;
    int last_ = -1;
};

// "Uploading 42%" -> 42; -1 for other texts.
int percentOf(const std::string& text) {
    // Takes the text between the last blank and the trailing "%". For "Uploading 42%" the last
    // blank is at 9 and size 13, so substr(10, 2) is "42". A text with no blank, such as "42%",
    // gives -1.
    if (text.empty() || text.back() != '%') return -1;
    const auto sp = text.find_last_of(' ');
    int v = -1;
    if (sp == std::string::npos || !parseInt(text.substr(sp + 1, text.size() - sp - 2), v, false)) return -1;
    return v;
}

// done means the worker-done message arrived and ok means a completion message came. closed means
// the connection was lost, and its reason was already printed by reportClosed. address is the
// completion text, and error is the last video-site error or warning text.
struct JobEnd {
    bool done = false, ok = false, cancelled = false, closed = false;
    std::string address, error;
};

// Waits for an upload job's messages up to 43; Ctrl+C posts a cancel (40).
JobEnd followJob(Session& s, platform::Event& stop, bool showProgress) {
    JobEnd r;
    ProgressBar bar;
    bool cancelSent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kJobWaitMs);
    while (!r.done) {
        // The result is read as the index in this list: 0 the queue, 1 the stop event, 2 the
        // closed event. Any other value, such as the deadline passing, only leads to the checks
        // below.
        const int which = platform::waitAny({s.queue.waitable(), {stop.fd(), true}, {s.conn->closedEvent().fd(), false}},
                                            msUntil(deadline));
        MessageRecord m;
        // Everything already queued is handled before the stop or close checks, so a completion
        // that arrived together with a Ctrl+C still counts.
        while (!r.done && s.queue.pop(m)) {
            if (m.eType != chan::Main) continue;
            const std::string text = platform::utf16ToUtf8(m.message);
            switch (m.code) {
            case msg::Progress: {
                const int pct = percentOf(text);
                // The report command passes showProgress false. Percentages are then not drawn,
                // but non-percentage progress texts are still printed.
                if (pct >= 0 && showProgress) {
                    bar.show(pct);
                } else if (pct < 0) {
                    bar.end();
                    std::fprintf(stderr, "lumora: %s\n", text.c_str());
                    if (text == "Upload cancelled") r.cancelled = true;
                }
                break;
            }
            case msg::UploadCompleted:
                r.ok = true;
                r.address = text;
                break;
            case msg::VideoSiteError:
                // A later error text replaces an earlier one, so the last reason before the end is
                // the one shown.
                r.error = text;
                break;
            case msg::Warning:
                bar.end();
                r.error = text;
                break;
            // This message ends the job whatever came before it; ok alone tells success.
            case msg::UploadWorkerDone: r.done = true; break;
            default: break;
            }
        }
        if (r.done) break;
        // Only the first Ctrl+C posts a cancel. The loop then keeps waiting for the engine to end
        // the job.
        if (which == 1 && !cancelSent) {
            bar.end();
            std::fprintf(stderr, "lumora: cancelling the upload\n");
            s.send(cmd::CancelUpload);
            cancelSent = true;
        }
        // alive() is checked as well, so a lost connection also ends the wait when it is not the
        // event that woke it.
        if (which == 2 || !s.conn->alive()) {
            reportClosed(*s.conn);
            r.closed = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            r.error = "the engine did not finish the job in time";
            break;
        }
    }
    bar.end();
    // The job failed without any reason, so messages still arriving are read for up to
    // kLateReasonMs.
    if (r.done && !r.ok && r.error.empty()) {
        // A refused video site log-in tells its reason (33) just after the job's end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLateReasonMs);
        MessageRecord m;
        do {
            while (s.queue.pop(m))
                if (m.eType == chan::Main && m.code == msg::Warning) r.error = platform::utf16ToUtf8(m.message);
        } while (r.error.empty() && platform::waitAny({s.queue.waitable()}, msUntil(until)) == 0);
    }
    // A cancel that was sent and not overtaken by a completion counts as cancelled, even when the
    // engine's "Upload cancelled" text never arrived.
    if (cancelSent && !r.ok) r.cancelled = true;
    return r;
}

// Waits for the log-on's answer: the answer file's path, or empty after saying why.
std::string logOn(Session& s, const CConfig& cfg) {
    // Sends the form built from the stored user name and log-on password. Failing to post counts
    // as a refused log-on.
    if (!s.send(cmd::LogOn, net::logonForm(cfg.username, cfg.logonPwd, true))) {
        std::fprintf(stderr, "lumora: the engine did not take the log-on\n");
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogonWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Only two waitables here, so index 1 is the closed connection. A Ctrl+C is not watched
        // during the log-on.
        const int which = platform::waitAny({s.queue.waitable(), {s.conn->closedEvent().fd(), false}}, msUntil(deadline));
        MessageRecord m;
        while (s.queue.pop(m)) {
            if (m.eType != chan::Main) continue;
            // The message text is the path of the answer file, which uploadUrlFrom reads.
            if (m.code == msg::LogonResponse) return platform::utf16ToUtf8(m.message);
            if (m.code == msg::LogonFailed) {
                std::fprintf(stderr, "lumora: log-on to %s failed (wrong user name or password, or the service "
                                     "cannot be reached; the engine's log says which)\n",
                             cfg.uploadURL.c_str());
                return {};
            }
        }
        if (which == 1 || !s.conn->alive()) {
            reportClosed(*s.conn);
            return {};
        }
    }
    std::fprintf(stderr, "lumora: the engine did not answer the log-on\n");
    return {};
}

}  // namespace

// Arguments start after argv[0], the verb. --help returns at once unless an earlier argument was
// already rejected. An argument starting with "-" that is no known option is an error, so a file
// name cannot begin with "-".
int runUploadCommand(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string file, title, description, tags;
    bool videoSite = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        OptionMatch m = OptionMatch::No;
        if (a == "--help" || a == "-h") {
            std::fputs(kUploadHelp, stdout);
            return kExitOk;
        } else if (a == "--video-site") {
            videoSite = true;
        } else if ((m = matchOption(args, i, "--title", v)) != OptionMatch::No) {
            if (m == OptionMatch::Missing) return usageError("--title needs a text", kUploadHelp);
            title = v;
        } else if ((m = matchOption(args, i, "--description", v)) != OptionMatch::No) {
            if (m == OptionMatch::Missing) return usageError("--description needs a text", kUploadHelp);
            description = v;
        } else if ((m = matchOption(args, i, "--tags", v)) != OptionMatch::No) {
            if (m == OptionMatch::Missing) return usageError("--tags needs a text", kUploadHelp);
            tags = v;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("unknown argument \"" + a + "\"", kUploadHelp);
        } else if (file.empty()) {
            file = a;
        } else {
            return usageError("only one file can be uploaded at a time", kUploadHelp);
        }
    }
    if (file.empty()) return usageError("upload needs a file", kUploadHelp);
    // An argument is refused when sanitizing would change it, that is when it is not valid UTF-8.
    for (const std::string* t : {&file, &title, &description, &tags})
        if (platform::sanitizeUtf8(*t) != *t) return usageError("the arguments must be valid UTF-8", kUploadHelp);
    std::error_code ec;
    // The path is handed to the engine, a separate connection partner, so it is made absolute and
    // normalised here rather than left relative to this shell's directory.
    file = std::filesystem::absolute(file, ec).lexically_normal().string();
    if (!std::filesystem::is_regular_file(file, ec)) {
        std::fprintf(stderr, "lumora: %s is not a file\n", file.c_str());
        return kExitFailed;
    }

    CConfig& cfg = CConfig::instance();
    // The recorder's settings supply the stored accounts, upload address and base folder used
    // below.
    cfg.setProgram(CConfig::Program::Recorder);
    cfg.load();
    // Checked before any connection, so a missing account sends nothing to the engine.
    if (videoSite && !net::isVideoSiteAccount(cfg.youtubeUsername, cfg.youtubePwd)) {
        std::fprintf(stderr, "lumora: no video site account is set (the recorder's Options, Login page); nothing was "
                             "sent\n");
        return kExitFailed;
    }
    // Only followJob watches this event, so Ctrl+C cancels only once the job has been handed over.
    platform::Event stop("LumoraUploadStop");
    StopSignals stopSignals(stop);
    Session s;
    if (!s.open()) return kExitFailed;

    net::UploadParameters p;
    p.lumFilename = file;
    p.lumTitle = title;
    p.lumDescription = description;
    p.lumTags = tags;
    p.lumInvite = "2";
    p.youtubeUpload = videoSite;
    // The web service needs a log-on to learn the upload address. A video site upload skips it and
    // leaves uploadURL empty.
    if (!videoSite) {
        std::fprintf(stderr, "lumora: logging on to %s\n", cfg.uploadURL.c_str());
        const std::string answer = logOn(s, cfg);
        if (answer.empty()) {
            s.close();
            return kExitFailed;
        }
        p.uploadURL = uploadUrlFrom(answer, false);
        if (p.uploadURL.empty()) {
            std::fprintf(stderr, "lumora: the web service's answer gives no upload address\n");
            s.close();
            return kExitFailed;
        }
    }
    // The parameters file goes in the work folder. An empty path means it could not be written.
    const std::string params = net::writeUploadParametersFile(workpaths::workFolder(cfg.baseFolder()), p);
    if (params.empty() || !s.send(cmd::Upload, params)) {
        std::fprintf(stderr, "lumora: the upload job could not be handed to the engine\n");
        s.close();
        return kExitFailed;
    }
    const JobEnd r = followJob(s, stop, true);
    // The parameters file is removed whatever the outcome. Errors are ignored through ec.
    std::filesystem::remove(params, ec);
    s.close();
    if (r.ok) {
        std::fprintf(stderr, "lumora: uploaded\n");
        // Only the address goes to stdout and all status to stderr, so a script can capture the
        // address alone.
        std::printf("%s\n", r.address.c_str());
        return kExitOk;
    }
    // A closed connection prints nothing more here, because reportClosed already said why.
    if (r.cancelled)
        std::fprintf(stderr, "lumora: upload cancelled; %s is unchanged\n", file.c_str());
    else if (!r.closed)
        std::fprintf(stderr, "lumora: upload failed: %s\n", r.error.empty() ? "no reason given" : r.error.c_str());
    return kExitFailed;
}

// --comment is required, though its text may be empty; haveComment records that it was given.
// --message replaces the default error message.
int runReportCommand(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string comment, replyTo, message = "Error report sent from the command line";
    bool haveComment = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        OptionMatch m = OptionMatch::No;
        if (a == "--help" || a == "-h") {
            std::fputs(kReportHelp, stdout);
            return kExitOk;
        } else if ((m = matchOption(args, i, "--comment", v)) != OptionMatch::No) {
            if (m == OptionMatch::Missing) return usageError("--comment needs a text", kReportHelp);
            comment = v;
            haveComment = true;
        } else if ((m = matchOption(args, i, "--reply-to", v)) != OptionMatch::No) {
            if (m == OptionMatch::Missing) return usageError("--reply-to needs an address", kReportHelp);
            replyTo = v;
        } else if ((m = matchOption(args, i, "--message", v)) != OptionMatch::No) {
            if (m == OptionMatch::Missing) return usageError("--message needs a text", kReportHelp);
            message = v;
        } else {
            return usageError("unknown argument \"" + a + "\"", kReportHelp);
        }
    }
    if (!haveComment) return usageError("report needs --comment", kReportHelp);
    for (const std::string* t : {&comment, &replyTo, &message})
        if (platform::sanitizeUtf8(*t) != *t) return usageError("the arguments must be valid UTF-8", kReportHelp);

    CConfig& cfg = CConfig::instance();
    cfg.setProgram(CConfig::Program::Recorder);
    cfg.load();
    platform::Event stop("LumoraReportStop");
    StopSignals stopSignals(stop);
    Session s;
    if (!s.open()) return kExitFailed;
    net::UploadParameters p;
    // The same Upload command carries the report. Unlike the upload, no log-on is done here; the
    // service address from the settings goes in logonURL.
    p.infoUpload = true;
    p.secure = true;
    p.lumTitle = "error";
    p.errorMessage = message;
    p.UserComment = comment;
    p.ReplyTo = replyTo;
    p.logonURL = cfg.uploadURL;
    p.resourcePath = net::kSessionPath;
    const std::string params = net::writeUploadParametersFile(workpaths::workFolder(cfg.baseFolder()), p);
    if (params.empty() || !s.send(cmd::Upload, params)) {
        std::fprintf(stderr, "lumora: the report could not be handed to the engine\n");
        s.close();
        return kExitFailed;
    }
    // showProgress is false, so no bar is drawn for the report.
    const JobEnd r = followJob(s, stop, false);
    std::error_code ec;
    std::filesystem::remove(params, ec);
    s.close();
    if (r.ok) {
        std::fprintf(stderr, "lumora: error report sent to %s\n", cfg.uploadURL.c_str());
        return kExitOk;
    }
    if (!r.closed)
        std::fprintf(stderr, "lumora: the report was not sent: %s\n", r.error.empty() ? "no reason given" : r.error.c_str());
    return kExitFailed;
}

int runUpdateCheckCommand(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The loop body always returns. The first argument is either --help or an error, so any
    // argument at all ends the command.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUpdateCheckHelp, stdout);
            return kExitOk;
        }
        return usageError("update-check takes no arguments", kUpdateCheckHelp);
    }
    CConfig& cfg = CConfig::instance();
    cfg.setProgram(CConfig::Program::Recorder);
    cfg.load();
    // The check's messages come back here instead of going to a client.
    CoutboundQueue out("LumoraUpdateQueue");
    CServerShared shared("LumoraUpdateCheckMutex");
    // The download thread gets the loaded settings, this local queue and its own shared state. No
    // engine is involved.
    net::NetContext ctx{cfg, out, shared};
    // No usage report from here: the engine keeps its own schedule for that.
    net::CFileDownLoaderThread check(ctx, nullptr);
    const auto r = check.runOnce();
    // checked is false when the version file could not be read from the update host.
    if (!r.checked) {
        std::fprintf(stderr, "lumora: could not read the version file from %s\n", cfg.updateHost.c_str());
        return kExitFailed;
    }
    // Every text from the update host passes through terminalText before reaching the terminal.
    for (const auto& n : r.info.news) std::printf("news: %s\n", terminalText(n).c_str());
    // An empty installer address means no newer version. The built-in version text is printed
    // without its first character.
    if (r.info.installerUrl.empty()) {
        std::printf("no newer version than %s\n", std::string(kVersionText).substr(1).c_str());
        return kExitOk;
    }
    std::printf("newer version: %s\n", terminalText(r.info.version).c_str());
    // A newer version was announced, but no installer path came back.
    if (r.installer.empty()) {
        std::fprintf(stderr, "lumora: the installer could not be downloaded or did not match the version file\n");
        return kExitFailed;
    }
    std::printf("installer saved: %s\n", terminalText(r.installer).c_str());
    return kExitOk;
}
