// The services scripts/test provides: a private X server, a private PulseAudio daemon
// with a capture source, and private folders instead of the user's own. Tests that
// capture the screen or sound rely on these; when this fails, look here first.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// Last: Xlib's macros (None, Bool, Status) break other headers.
#include <X11/Xlib.h>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Run by hand, the test program has none of the services: skip, not fail.
#define SKIP_WITHOUT_SERVICES()                                                   \
    do {                                                                          \
        if (env("DISPLAY").empty() || env("PULSE_SERVER").empty())                \
            GTEST_SKIP() << "DISPLAY or PULSE_SERVER unset: run through scripts/test"; \
    } while (0)

struct CommandResult {
    int status = -1;
    std::string output;
};

// Fixed command lines only: nothing from outside goes into them.
CommandResult runCommand(const char* command) {
    CommandResult r;
    FILE* pipe = popen(command, "r");
    if (!pipe) return r;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    r.status = pclose(pipe);
    return r;
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// A folder that only this user can enter.
void expectPrivateFolder(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, ::getuid()) << path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
}

}  // namespace

TEST(Services, XServerIsReachableWith1920x1080Screen) {
    SKIP_WITHOUT_SERVICES();
    std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
    ASSERT_TRUE(dpy) << "cannot open X display " << env("DISPLAY");

    const int screen = DefaultScreen(dpy.get());
    EXPECT_EQ(DisplayWidth(dpy.get(), screen), 1920);
    EXPECT_EQ(DisplayHeight(dpy.get(), screen), 1080);
    EXPECT_EQ(DefaultDepth(dpy.get(), screen), 24);

    // Screen capture copies through shared memory.
    int opcode = 0, event = 0, error = 0;
    EXPECT_TRUE(XQueryExtension(dpy.get(), "MIT-SHM", &opcode, &event, &error));
}

TEST(Services, PulseAudioAnswersOnItsPrivateSocket) {
    SKIP_WITHOUT_SERVICES();
    const std::string server = env("PULSE_SERVER");
    ASSERT_EQ(server.rfind("unix:", 0), 0u) << server;
    const std::string socket = server.substr(5);

    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    expectPrivateFolder(socket.substr(0, socket.rfind('/')));

    const CommandResult info = runCommand("pactl info 2>&1");
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Server String: " + server + "\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Default Sink: lumora_sink"), std::string::npos) << info.output;
}

TEST(Services, PulseAudioListsTheNullSinkMonitorAsSource) {
    SKIP_WITHOUT_SERVICES();
    const CommandResult sources = runCommand("pactl list short sources 2>&1");
    ASSERT_EQ(sources.status, 0) << sources.output;
    EXPECT_NE(sources.output.find("lumora_sink.monitor"), std::string::npos) << sources.output;
}

TEST(Services, HomeAndRuntimeFoldersArePrivate) {
    SKIP_WITHOUT_SERVICES();
    const std::string home = env("HOME");
    ASSERT_FALSE(home.empty());
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_NE(home, pw->pw_dir) << "tests must not use the real home folder";
    EXPECT_NE(home, "/root");
    expectPrivateFolder(home);

    const std::string runtime = env("XDG_RUNTIME_DIR");
    ASSERT_FALSE(runtime.empty());
    expectPrivateFolder(runtime);

    // Nothing may steer a test back into the user's own folders.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        EXPECT_TRUE(env(name).empty()) << name << "=" << env(name);
}
