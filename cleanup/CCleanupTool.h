#pragma once
// Zemtra's check, run before Lumora's files are removed: stop the controller, then
// make sure no recorder is left running, asking the user to close one that is.
// Exit code 0: no recorder runs any more (or none did); 1: the user chose Cancel.
#include <functional>
#include <memory>
#include <string>
#include <vector>

// How the user is asked "You must close Lumora if it is running." with OK and Cancel.
class IClosePrompt {
public:
    enum class Answer { Ok, Cancel, NoOneToAsk };
    virtual ~IClosePrompt() = default;
    virtual Answer ask(const std::string& text, const std::string& caption) = 0;
};

class CCleanupTool {
public:
    static constexpr int kExitDone = 0;
    static constexpr int kExitCancelled = 1;
    // The recorder's single-instance lock and its probe socket, beside each other.
    static constexpr const char* kLockName = "KIVEX-A28EB6D0-E903-42f9-995A-4280022B7E49.lock";
    static constexpr const char* kProbeSocket = "dorvin.sock";
    // A recorder that does not answer its probe this fast is hung and counts as gone.
    static constexpr int kProbeTimeoutMs = 200;
    // Time for a recorder the user is closing to end (it ends early once the lock is free).
    static constexpr int kCloseWaitMs = 10000;

    struct Deps {
        // Asks the controller to stop; failures are of no interest.
        std::function<void()> stopController;
        // Runtime folders whose recorders count: the user's own, and for root every user's.
        std::vector<std::string> folders;
        IClosePrompt* prompt = nullptr;
        std::string text = "You must close Lumora if it is running.";
        std::string caption = "Lumora";
        int closeWaitMs = kCloseWaitMs;
    };

    explicit CCleanupTool(Deps deps);
    ~CCleanupTool();
    CCleanupTool(const CCleanupTool&) = delete;
    CCleanupTool& operator=(const CCleanupTool&) = delete;

    // The whole check; never throws (any failure ends with 0, as the uninstaller expects).
    int run();

    // Whether a recorder holds the lock in folder (a lock that cannot be opened for
    // want of rights counts as held). A free lock is kept until the tool ends.
    bool lockHeld(const std::string& folder);
    // Whether a recorder in folder answers its probe in time.
    static bool recorderAnswers(const std::string& folder, int timeoutMs = kProbeTimeoutMs);

private:
    int check();
    bool anyAnswers() const;

    Deps deps_;
    std::vector<int> heldLocks_;
};

// The runtime folders to look in: the caller's own; when run as root (by the package
// manager), those of other users that can only be theirs: a logged-in user's
// runtime folder (userRuntime/<uid>/lumora) and a fallback folder (tmp/lumora-<uid>),
// each a real folder owned by the uid it names with mode 0700. Anything else could
// have been planted by any local user to make the tool ask again and again.
std::vector<std::string> recorderFolders(const std::string& tmp = "/tmp", const std::string& userRuntime = "/run/user");

// Whether path is a folder (not a link) owned by uid that only its owner can use.
bool privateFolderOf(const std::string& path, unsigned uid);
