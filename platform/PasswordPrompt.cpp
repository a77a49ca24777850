/*
 * Decides whether the keyboard focus sits in a password prompt by reading the focused window's
 * class hint and title and, without a match, those of its parents up to the top-level window.
 * Matching is a case-insensitive substring test against two fixed word lists, so a class such as
 * "pinentry-gtk Pinentry" or a title such as "Enter Password" counts. The X connection is opened
 * on the first query and kept for later ones. Errors from windows that vanish during the walk are
 * trapped and make the answer false.
 */
#include "platform/PasswordPrompt.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>

#include "platform/XConnection.h"
#include "platform/XErrorTrap.h"

namespace platform {

namespace {

// Classes of the desktops' password prompts.
constexpr const char* kPromptClasses[] = {"pinentry", "askpass", "polkit", "gcr-prompter", "keyring",
                                          "kdesu", "gksu", "lxqt-sudo", "authentication-agent"};
// Words in titles that ask for a secret.
constexpr const char* kPromptTitles[] = {"password", "passphrase", "passwort", "mot de passe", "contraseña",
                                         "lösenord", "authenticate", "authentication required", "unlock"};
// Parents climbed from the focus to its top-level window at most.
constexpr int kMaxDepth = 16;

// Lowercases byte by byte through unsigned char, so tolower never receives a negative value; under
// the default C locale, bytes above 127 (UTF-8 letters outside ASCII) pass through unchanged.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Prefers the UTF-8 _NET_WM_NAME property, reading at most 256 32-bit units (1024 bytes), and
// falls back to WM_NAME through XFetchName when that property is absent, of another type, or
// empty.
std::string windowTitle(Display* dpy, Window w) {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, netName, 0, 256, False, utf8, &type, &format, &items, &after, &data) == Success &&
        data) {
        // Only an 8-bit UTF8_STRING value is accepted; items then counts bytes, which gives the
        // string's length.
        if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

// Returns "name class" joined by one space, e.g. "pinentry Pinentry". The result is empty when the
// window has no class hint, and a missing part leaves only the space and the other part.
std::string windowClass(Display* dpy, Window w) {
    XClassHint hint{};
    std::string cls;
    if (XGetClassHint(dpy, w, &hint)) {
        if (hint.res_name) cls += hint.res_name;
        cls += ' ';
        if (hint.res_class) cls += hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    return cls;
}

}  // namespace

PasswordPrompt::PasswordPrompt(std::string displayName) : displayName_(std::move(displayName)) {}
PasswordPrompt::~PasswordPrompt() = default;

bool PasswordPrompt::LooksLikePrompt(const std::string& windowClass, const std::string& title) {
    const std::string c = lower(windowClass), t = lower(title);
    for (const char* k : kPromptClasses)
        if (c.find(k) != std::string::npos) return true;
    for (const char* k : kPromptTitles)
        if (t.find(k) != std::string::npos) return true;
    return false;
}

bool PasswordPrompt::focused() {
    // Opened once, on the first call; every later call reuses the same connection.
    if (!connection_) connection_ = std::make_unique<XConnection>(displayName_);
    Display* dpy = connection_->get();
    if (!dpy || !connection_->usable()) return false;
    XErrorTrap trap(dpy);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    bool prompt = false;
    // The focus is often a child of the prompt's top-level window: climb to the root.
    for (int depth = 0; focus != None && focus != PointerRoot && depth < kMaxDepth && !prompt; ++depth) {
        prompt = LooksLikePrompt(windowClass(dpy, focus), windowTitle(dpy, focus));
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        // A failed XQueryTree ends the walk and keeps whatever verdict was reached so far.
        if (!XQueryTree(dpy, focus, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) break;
        focus = parent;
    }
    // A window gone meanwhile: nothing known.
    if (trap.failed()) return false;
    connection_->usable();
    return prompt;
}

}  // namespace platform
