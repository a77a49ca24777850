#pragma once
// The ScreenCast portal of xdg-desktop-portal on the session bus: the one way a
// Wayland desktop lets a program see the screen. start() runs the whole
// conversation (CreateSession, SelectSources, Start, OpenPipeWireRemote), each
// answer taken from its Request's Response signal, subscribed before the call,
// and every wait bounded. The session is closed when the object goes.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// Cursor modes as the portal numbers them.
enum PortalCursorMode : std::uint32_t {
    kPortalCursorHidden = 1,
    kPortalCursorEmbedded = 2,
    kPortalCursorMetadata = 4,
};

class PortalError : public std::runtime_error {
public:
    // response: the portal's answer (1 the user cancelled, 2 the other end
    // ended the conversation), or -1 when there was no answer at all.
    PortalError(int response, const std::string& what) : std::runtime_error(what), response_(response) {}
    int response() const { return response_; }

private:
    int response_;
};

struct PortalOptions {
    // A token from an earlier Start: may let the portal skip its chooser.
    std::string restoreToken;
    // The window the chooser belongs to ("x11:<hex id>"), empty when none.
    std::string parentWindow;
    // The longest wait for the user at the chooser.
    int chooserWaitMs = 60000;
    // The longest wait for any other answer.
    int answerWaitMs = 10000;
};

struct PortalGrant {
    int fd = -1;  // the PipeWire remote, owned by the ScreenCastPortal
    std::uint32_t node = 0;
    int width = 0, height = 0;  // 0 when the portal did not say
    std::uint32_t cursorMode = kPortalCursorHidden;
    std::string restoreToken;  // empty when the portal gave none
};

// True in a Wayland session: WAYLAND_DISPLAY set and XDG_SESSION_TYPE "wayland".
bool waylandSession();

// The cursor mode to ask for among those offered: METADATA, else EMBEDDED, else
// HIDDEN; 0 when none is offered (asking for one not offered closes the session).
std::uint32_t chooseCursorMode(std::uint32_t available);

class ScreenCastPortal {
public:
    ScreenCastPortal();
    ~ScreenCastPortal();
    ScreenCastPortal(const ScreenCastPortal&) = delete;
    ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

    // Throws PortalError: no bus, no portal, no ScreenCast, declined, time out.
    PortalGrant start(const PortalOptions& options);
    // Ends the portal session (and with it the stream); also done by the destructor.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
