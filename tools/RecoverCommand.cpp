/*
 * Runs the recover verb: it reads at most one file name and an -o target, loads the recorder's
 * settings, and without a file name picks the first of the cut-off recordings kept in the work
 * folder. Before picking, it rescues the work file itself if a marker is left there and no engine
 * answers. The chosen file must be a non-empty regular file of a known container; recoverRecording
 * then writes the finished copy to the chosen output. A file taken from the work folder is removed
 * after success or after NothingToRecover, while a file named on the command line is left alone.
 * Only the output path goes to stdout; progress and errors go to stderr.
 */
#include "tools/RecoverCommand.h"

#include "tools/CommandSupport.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/client/CDoorConnection.h"
#include "common/client/DoorPaths.h"
#include "common/config/CConfig.h"
#include "common/folders/WorkRecovery.h"
#include "engine/media/RecordingRecovery.h"
#include "platform/Text.h"

const char* const kRecoverHelp =
    "usage: lumora recover [FILE] [-o OUT]\n"
    "Finishes a recording that was cut off because the engine was killed or the machine\n"
    "lost power while recording: everything that reached the disk is kept (a packet cut\n"
    "off mid-write at the end is left out) and the file gets what a normal stop writes\n"
    "(FLV: its duration and size; AVI: its index; MP4: a normal MP4 of the fragments,\n"
    "index in front). No engine is needed.\n"
    "  FILE      the cut-off recording (.flv, .avi or .mp4). Without it: the newest one the\n"
    "            engine kept in its work folder (KivexWrk-recovered-*), or the work file\n"
    "            itself when the engine died and has not been started since; it is\n"
    "            removed from the work folder once it has been recovered\n"
    "  -o OUT    where to put the result (default: the lumfolder setting, a name with\n"
    "            the date and time); an existing file is not replaced\n"
    "Exit status: 0 recovered, 1 nothing to recover or the file cannot be recovered,\n"
    "2 bad arguments.\n";

namespace {

using namespace cli;

// The engine counts as running when its door path is known and a connection to it opens; an empty
// path counts as not running, and the opened connection is only tested against null.
bool engineRunning() {
    const std::string path = doors::engineDoorPath();
    if (path.empty()) return false;
    int err = 0;
    return CDoorConnection::open(path, err) != nullptr;
}

}  // namespace

int runRecoverCommand(int argc, char** argv) {
    // The verb name in argv[0] is skipped.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string source, asked;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        OptionMatch m = OptionMatch::No;
        // Arguments are handled in order, so "recover --help -z" prints help while "recover -z
        // --help" fails on -z first.
        if (a == "--help" || a == "-h") {
            std::fputs(kRecoverHelp, stdout);
            return kExitOk;
        }
        // Both spellings fill value; a missing or empty value is a usage error, and a later -o
        // replaces an earlier one.
        if ((m = matchOption(args, i, "-o", value)) != OptionMatch::No ||
            (m = matchOption(args, i, "--output", value)) != OptionMatch::No) {
            if (m == OptionMatch::Missing || value.empty()) return usageError("-o needs a file name", kRecoverHelp);
            asked = value;
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option \"" + a + "\"", kRecoverHelp);
        } else if (source.empty() && !a.empty()) {
            source = a;
        } else {
            return usageError("recover takes at most one file", kRecoverHelp);
        }
    }
    // A name is refused when sanitizing would alter it, for both the source and the -o target.
    if (platform::sanitizeUtf8(source) != source || platform::sanitizeUtf8(asked) != asked)
        return usageError("the file name is not valid UTF-8", kRecoverHelp);

    // The program is set before load, so the loaded settings are the recorder's; workFolder and
    // chooseOutput read them below.
    CConfig& cfg = CConfig::instance();
    cfg.setProgram(CConfig::Program::Recorder);
    cfg.load();

    bool fromWorkFolder = false;
    if (source.empty()) {
        const std::string folder = cfg.workFolder();
        // With an engine running, a marker belongs to the recording it is making.
        if (workrecovery::markerPresent(folder) && !engineRunning()) {
            // A rescued file is only reported here; the list read next decides what is recovered.
            if (auto kept = workrecovery::rescueDeadRecording(folder))
                std::fprintf(stderr, "lumora: the last recording was cut off; kept it as %s\n", kept->path.c_str());
        }
        // The message below calls files.front() the newest, so this relies on the list putting the
        // newest first.
        const auto files = workrecovery::recoveredFiles(folder);
        if (files.empty()) {
            std::fprintf(stderr, "lumora: no cut-off recording to recover in %s\n", folder.c_str());
            return kExitFailed;
        }
        source = files.front();
        fromWorkFolder = true;
        if (files.size() > 1)
            std::fprintf(stderr, "lumora: %zu cut-off recordings wait in %s; recovering the newest\n", files.size(),
                         folder.c_str());
    }

    // The container is derived here but only tested after the file checks, so a missing file is
    // reported as not a file before any complaint about its type.
    const std::string container = recordingContainer(source);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source, ec)) {
        std::fprintf(stderr, "lumora: %s is not a file\n", source.c_str());
        return kExitFailed;
    }
    // With an error code, file_size returns the all-ones value on failure, not 0, so a size that
    // cannot be read is not reported as empty.
    if (std::filesystem::file_size(source, ec) == 0) {
        std::fprintf(stderr, "lumora: cannot recover %s: it is empty (cut off before anything was written)\n",
                     source.c_str());
        return kExitFailed;
    }
    if (container.empty()) {
        std::fprintf(stderr, "lumora: cannot recover %s: it is not an FLV, AVI or MP4 recording\n", source.c_str());
        return kExitFailed;
    }
    // An empty result means no output name could be chosen.
    const std::string output = chooseOutput(asked, cfg, "." + container, "the recording");
    if (output.empty()) return kExitFailed;

    std::fprintf(stderr, "lumora: recovering %s\n", source.c_str());
    quietMediaLibraries();
    RecoveryReport r;
    try {
        r = recoverRecording(source, output);
    } catch (const NothingToRecover& e) {
        std::fprintf(stderr, "lumora: cannot recover %s: %s\n", source.c_str(), e.what());
        // Kept aside by the engine, it holds only a header: nothing is lost with it,
        // and left there it would stand in front of every older recording.
        if (fromWorkFolder && std::filesystem::remove(source, ec))
            std::fprintf(stderr, "lumora: removed %s\n", source.c_str());
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora: cannot recover %s: %s\n", source.c_str(), e.what());
        return kExitFailed;
    }
    // The temporary string behind the dropped-packets note lives until the end of the full
    // expression, so its c_str stays valid for this fprintf.
    std::fprintf(stderr, "lumora: recovered %.1f s (%lld pictures, %lld sound packets)%s\n", r.seconds,
                 r.videoPackets, r.audioPackets,
                 r.dropped > 0 ? (", left out " + std::to_string(r.dropped) + " cut-off or damaged packets").c_str()
                               : "");
    // Removing the recovered work-folder file lets the next run reach the next kept recording; a
    // failed removal is only reported, and the exit status stays 0.
    if (fromWorkFolder) {
        std::filesystem::remove(source, ec);
        if (ec)
            std::fprintf(stderr, "lumora: could not remove %s: %s\n", source.c_str(), ec.message().c_str());
    }
    // stdout carries only the result path, so a script can capture it.
    std::printf("%s\n", output.c_str());
    return kExitOk;
}
