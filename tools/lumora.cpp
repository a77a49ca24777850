// lumora: talk to the Lumora engine from a shell — is it running, post a
// command, watch its messages, stop it.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Version.h"
#include "common/client/CDoorConnection.h"
#include "common/client/CEngineClient.h"
#include "common/client/DoorPaths.h"
#include "common/client/EngineCalls.h"
#include "common/queue/CoutboundQueue.h"
#include "platform/Event.h"
#include "platform/Text.h"
#include "tools/CommandSupport.h"
#include "tools/InfoCommand.h"
#include "tools/NetCommands.h"
#include "tools/RecordCommand.h"
#include "tools/RecoverCommand.h"
#include "tools/TrimCommand.h"
#include "tools/VoiceoverCommand.h"

namespace {

using namespace cli;

// Dispatches the verb in argv[1] to a handler and returns that handler's result as the process
// exit status. The status and exit verbs only open an engine door that already exists, so they
// never start an engine. The post and events verbs go through CEngineClient, which may start one.
// The events verb also registers as the single event receiver and drains the engine's messages
// through an outbound queue. Any exception that escapes a handler ends as kExitFailed.
constexpr int kExitNotRunning = 3;
constexpr int kExitVersionMismatch = 4;

// This is the engine command number that the help texts give for stopping the engine; exitEngine
// posts it with all four integer arguments zero and an empty text.
constexpr int kExitCommand = 18;
// This is how long exitEngine waits for the engine's end of the connection to close; it is printed
// as 10 seconds by dividing by 1000.
constexpr int kStopWaitMs = 10000;

const char* const kMainHelp =
    "usage: lumora VERB [ARGS]   (lumora VERB --help for more)\n"
    "  status                     is an engine running, and does its version match\n"
    "  post CMD [P1 [P2 [P3 [P4]]]] [--text T]\n"
    "                             post one engine command (starts the engine if needed)\n"
    "  events [--count N]         print the engine's messages as they arrive\n"
    "  exit                       stop the engine (command 18)\n"
    "  record [--seconds N] [--region X,Y,W,H] [--no-audio] [-o FILE]\n"
    "                             record the screen through the engine\n"
    "  voiceover FILE [--seconds N] [-o OUT]\n"
    "                             give a recording a new voice-over through the engine\n"
    "  recover [FILE] [-o OUT]    finish a recording cut off when the engine died\n"
    "  info FILE                  a recording's length and picture size\n"
    "  trim FILE --start MS --end MS [-o OUT]\n"
    "                             cut a recording to the marks through the engine\n"
    "  upload FILE [--title T] [--description D] [--tags K] [--video-site]\n"
    "                             upload a recording through the engine, print its address\n"
    "  update-check               news, a newer version and its downloaded installer\n"
    "  report --comment TEXT      send an error report through the engine\n"
    "  --version                  print lumora's version text\n";

const char* const kStatusHelp =
    "usage: lumora status\n"
    "Tells whether an engine is running for this user and whether its version matches\n"
    "lumora's own. An engine refuses a client of another version and then shuts down;\n"
    "lumora only ever offers its own version text.\n"
    "Exit status: 0 running and matching, 3 not running, 4 version mismatch, 1 error.\n";

const char* const kPostHelp =
    "usage: lumora post CMD [P1 [P2 [P3 [P4]]]] [--text T]\n"
    "Posts engine command CMD with up to four integer arguments (missing ones are 0)\n"
    "and a text argument. When no engine is running, the controller (holvan) starts\n"
    "one; it keeps running afterwards (lumora exit stops it). The engine acts on the\n"
    "command later and only in the states that allow it; lumora reports only that the\n"
    "engine took it.\n"
    "Exit status: 0 posted, 1 error, 2 bad arguments.\n";

const char* const kEventsHelp =
    "usage: lumora events [--count N]\n"
    "Becomes the engine's event receiver (starting the engine if needed) and prints\n"
    "every engine message on its own line until interrupted, until N messages were\n"
    "printed, or until the engine goes away. Only one receiver is possible at a time.\n"
    "Line layout: eType=E code=C p2=.. p3=.. p4=.. flags=.. text=\"...\"\n"
    "Exit status: 0 done, 1 error or engine gone, 2 bad arguments.\n";

const char* const kExitHelp =
    "usage: lumora exit\n"
    "Asks a running engine to stop (command 18) and waits up to 10 s for it to end.\n"
    "The engine takes the command only while it is idle (not recording or editing).\n"
    "Exit status: 0 stopped or none running, 1 still running or error.\n";

// A help flag counts at any position, so "lumora post 5 --help" prints help instead of posting;
// every handler in this file checks this before parsing anything else.
bool wantsHelp(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

// Quotes a message text so that one message stays one line.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                // An escape of one byte is four characters plus the terminator, so 8 bytes leave
                // room.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Opens a running engine's door without starting one. Nothing when none runs;
// err tells why.
std::unique_ptr<CDoorConnection> openRunning(int& err) {
    const std::string path = doors::engineDoorPath();
    // An empty path is reported as EACCES, which notRunning does not count as absent, so callers
    // print it as an error.
    if (path.empty()) {
        err = EACCES;
        return nullptr;
    }
    return CDoorConnection::open(path, err);
}

// Only these two errno values count as no engine running; any other value is shown to the user as
// a failure to reach the door.
bool notRunning(int err) { return err == ENOENT || err == ECONNREFUSED; }

int status(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        std::fputs(kStatusHelp, stdout);
        return kExitOk;
    }
    if (!args.empty()) return usageError("status takes no arguments", kStatusHelp);
    int err = 0;
    auto c = openRunning(err);
    if (!c) {
        if (notRunning(err)) {
            std::printf("engine: not running\n");
            return kExitNotRunning;
        }
        std::fprintf(stderr, "lumora: cannot reach the engine's door: %s\n",
                     err == EPERM ? "it belongs to another user" : std::strerror(err));
        return kExitFailed;
    }
    // The process id comes from the connection's peer, before any call is made on it.
    std::printf("engine: running (process %d)\n", static_cast<int>(c->peer().pid));
    std::string version = kVersionText;
    // Only 0 counts as a match; E_FAIL_ is read as the engine refusing this version text, and any
    // other result is treated as no usable answer.
    std::int32_t hr = enginecalls::checkVersion(*c, version);
    if (hr == 0) {
        std::printf("version: %s (matches)\n", kVersionText);
        return kExitOk;
    }
    if (hr == door::hr::E_FAIL_) {
        std::printf("version: mismatch (the engine refused %s and is shutting down)\n", kVersionText);
        return kExitVersionMismatch;
    }
    std::fprintf(stderr, "lumora: the engine did not answer the version check (%s)\n",
                 hresultText(hr).c_str());
    return kExitFailed;
}

int post(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        std::fputs(kPostHelp, stdout);
        return kExitOk;
    }
    std::vector<std::int32_t> ints;
    std::optional<std::string> text;
    // Arguments are scanned in order: --text takes a value, any other dash word that is not a
    // negative number is an unknown option, and everything else must parse as an int32. For
    // example, "-5" becomes the integer -5 while "-x" is rejected.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        if (const OptionMatch m = matchOption(args, i, "--text", value); m != OptionMatch::No) {
            if (m == OptionMatch::Missing) return usageError("--text needs a value", kPostHelp);
            if (text) return usageError("--text given twice", kPostHelp);
            text = value;
        } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
            return usageError("unknown option \"" + a + "\"", kPostHelp);
        } else {
            std::int32_t v = 0;
            if (!parseInt(a, v))
                return usageError("\"" + a + "\" is not a 32-bit integer", kPostHelp);
            // The limit is checked after parsing, so a bad sixth value is reported as not an
            // integer; five values fill CMD plus P1 to P4.
            if (ints.size() == 5) return usageError("at most CMD and four arguments", kPostHelp);
            ints.push_back(v);
        }
    }
    if (ints.empty()) return usageError("post needs a command number", kPostHelp);
    // Missing arguments become 0, so "post 7 3" posts command 7 with (3, 0, 0, 0).
    ints.resize(5, 0);
    const std::string parameter = text.value_or("");
    // Text that sanitizeUtf8 would alter is rejected rather than sent changed.
    if (platform::sanitizeUtf8(parameter) != parameter)
        return usageError("the text is not valid UTF-8", kPostHelp);

    CEngineClient::Options options;
    options.adviseEvents = false;  // leave the one event slot to the recorder
    CEngineClient client(nullptr, {}, options);
    if (!client.connect()) {
        std::fprintf(stderr, "lumora: %s\n", unreachableText(client).c_str());
        return kExitFailed;
    }
    std::int32_t hr = enginecalls::postEngineCommand(*client.connection(), ints[0], ints[1], ints[2],
                                                     ints[3], ints[4], parameter);
    // The connection is dropped before the result is reported; startedEngine is still read
    // afterwards for the success line.
    client.disconnect();
    // Only a negative result is a failure; a non-negative one means the engine accepted the
    // command, not that it acted on it.
    if (hr < 0) {
        std::fprintf(stderr, "lumora: the engine did not take command %d (%s)\n", ints[0],
                     hresultText(hr).c_str());
        return kExitFailed;
    }
    std::printf("posted command %d (%d, %d, %d, %d)%s\n", ints[0], ints[1], ints[2], ints[3], ints[4],
                client.startedEngine() ? " to a newly started engine" : "");
    return kExitOk;
}

int events(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        std::fputs(kEventsHelp, stdout);
        return kExitOk;
    }
    // A value of -1 means no limit; each --count reassigns this, so the last one given wins.
    long long count = -1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string value;
        const OptionMatch m = matchOption(args, i, "--count", value);
        // Every argument must be --count; anything else, including a bare number, is rejected.
        if (m == OptionMatch::No) return usageError("unknown argument \"" + args[i] + "\"", kEventsHelp);
        std::int32_t n = 0;
        // Zero and negative counts are refused, so count is either -1 or at least 1.
        if (m == OptionMatch::Missing || !parseInt(value, n) || n < 1)
            return usageError("--count needs a positive number", kEventsHelp);
        count = n;
    }

    // StopSignals is tied to this event; in the wait below, its firing is index 1 and ends the
    // loop with status 0.
    platform::Event interrupt("LumoraInterrupt");
    StopSignals stopSignals(interrupt);

    CoutboundQueue queue("LumoraEventQueue");
    CEngineClient client(nullptr, {});
    // Engine messages reach this thread only through this sink and its queue, which the loop below
    // pops.
    client.setSink(std::make_shared<QueueSink>(queue));
    if (!connectReceiver(client, "another client already receives the engine's events"))
        return kExitFailed;
    std::fprintf(stderr, "lumora: receiving engine messages%s\n",
                 client.startedEngine() ? " (engine started)" : "");

    int rc = kExitOk;
    long long printed = 0;
    CDoorConnection* conn = client.connection();
    for (;;) {
        // The returned index follows the list order: 0 for the queue, 1 for the interrupt, 2 for
        // the connection closing; the timeout of -1 waits without limit.
        int which = platform::waitAny({queue.waitable(), {interrupt.fd(), true},
                                       {conn->closedEvent().fd(), false}},
                                      -1);
        MessageRecord m;
        // The queue is drained before any exit check, so messages that arrived along with an
        // interrupt or a close still print, but never past the count. For example, with --count 2
        // and three messages queued, two print and the loop ends.
        while ((count < 0 || printed < count) && queue.pop(m)) {
            std::printf("eType=%d code=%d p2=%d p3=%d p4=%d flags=%d text=%s\n", m.eType, m.code, m.p2,
                        m.p3, m.p4, m.flags, quoted(platform::utf16ToUtf8(m.message)).c_str());
            std::fflush(stdout);
            ++printed;
        }
        if (count >= 0 && printed >= count) break;
        if (which == 1) break;
        // alive() is checked even when the queue woke the wait, so a dead engine is reported
        // instead of being waited on again.
        if (which == 2 || !conn->alive()) {
            reportClosed(*conn);
            rc = kExitFailed;
            break;
        }
        // This is reached only when the queue index did not fire and the connection is still
        // alive.
        if (which == platform::kWaitFailed) {
            std::fprintf(stderr, "lumora: waiting for messages failed\n");
            rc = kExitFailed;
            break;
        }
    }
    // Withdraw as receiver the orderly way: after a plain disconnect the engine
    // would count its undeliverable messages and end itself as if we had vanished.
    if (conn->alive()) enginecalls::shutDownServer(*conn, 0);
    client.disconnect();
    return rc;
}

int exitEngine(const std::vector<std::string>& args) {
    if (wantsHelp(args)) {
        std::fputs(kExitHelp, stdout);
        return kExitOk;
    }
    if (!args.empty()) return usageError("exit takes no arguments", kExitHelp);
    int err = 0;
    auto c = openRunning(err);
    if (!c) {
        if (notRunning(err)) {
            std::printf("engine: not running\n");
            return kExitOk;
        }
        std::fprintf(stderr, "lumora: cannot reach the engine's door: %s\n",
                     err == EPERM ? "it belongs to another user" : std::strerror(err));
        return kExitFailed;
    }
    // The command goes over the bare door connection, and no version check is made on it first.
    std::int32_t hr = enginecalls::postEngineCommand(*c, kExitCommand, 0, 0, 0, 0, {});
    if (hr < 0) {
        std::fprintf(stderr, "lumora: the engine did not take the exit command (%s)\n",
                     hresultText(hr).c_str());
        return kExitFailed;
    }
    // The engine ends its process; its end of the connection closes with it.
    if (!c->closedEvent().wait(kStopWaitMs)) {
        std::fprintf(stderr,
                     "lumora: the engine took the exit command but is still running after %d s\n"
                     "(it stops only while idle, and only once a client has announced itself)\n",
                     kStopWaitMs / 1000);
        return kExitFailed;
    }
    std::printf("engine: stopped\n");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // With SIGPIPE ignored, writing to a vanished engine returns an error instead of killing
        // the process.
        std::signal(SIGPIPE, SIG_IGN);
        if (argc < 2) {
            std::fputs(kMainHelp, stderr);
            return kExitUsage;
        }
        const std::string verb = argv[1];
        // The built-in handlers get only the words after the verb, so an empty vector means no
        // arguments.
        std::vector<std::string> args(argv + 2, argv + argc);
        if (verb == "--help" || verb == "-h" || verb == "help") {
            std::fputs(kMainHelp, stdout);
            return kExitOk;
        }
        if (verb == "--version") {
            std::printf("lumora %s\n", kVersionText);
            return kExitOk;
        }
        if (verb == "status") return status(args);
        if (verb == "post") return post(args);
        if (verb == "events") return events(args);
        if (verb == "exit") return exitEngine(args);
        if (verb == "record") return runRecordCommand(argc - 1, argv + 1);
        if (verb == "recover") return runRecoverCommand(argc - 1, argv + 1);
        if (verb == "info") return runInfoCommand(argc - 1, argv + 1);
        if (verb == "trim") return runTrimCommand(argc - 1, argv + 1);
        if (verb == "voiceover") return runVoiceoverCommand(argc - 1, argv + 1);
        if (verb == "upload") return runUploadCommand(argc - 1, argv + 1);
        if (verb == "update-check") return runUpdateCheckCommand(argc - 1, argv + 1);
        if (verb == "report") return runReportCommand(argc - 1, argv + 1);
        std::fprintf(stderr, "lumora: unknown verb \"%s\"\n%s", verb.c_str(), kMainHelp);
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "lumora: unexpected error\n");
    }
    return kExitFailed;
}
