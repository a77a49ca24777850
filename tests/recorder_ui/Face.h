/*
 * Reads the recorder's test hook from the outside. hookRequest sends one line over a local stream
 * socket and returns the first answer line, or nothing on failure or timeout. Face wraps a parsed
 * json::Value of such an answer together with its raw text, and its accessors walk fixed keys:
 * "pad", "tray", "menu" and "windows", each holding "controls" or "items" arrays that
 * Control::from turns into structs. Every accessor tolerates missing keys by falling back to
 * defaults, so a Face whose answer failed to parse still answers, only with empty or -1 values.
 */
#pragma once
// The recorder's test hook, read from outside: one request line on its local
// socket, one answer line. FACE answers the visible state as JSON; Face gives it
// names the tests can read.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "recorder_ui/Json.h"

namespace uitest {

// A control as the hook reports it: global screen coordinates.
struct Control {
    // Keys missing from the answer leave these empty and the coordinates at zero.
    std::string name, text, tooltip;
    bool enabled = false, visible = false, checked = false;
    int x = 0, y = 0, w = 0, h = 0;

    // Integer halves round down, e.g. x = 10, w = 25 gives 22.
    int centreX() const { return x + w / 2; }
    int centreY() const { return y + h / 2; }

    // Missing "enabled" and "visible" read as true and missing "checked" as false, so an entry of
    // {} becomes an enabled, visible, zero-sized control at 0, 0.
    static Control from(const json::Value& v) {
        Control c;
        c.name = v["name"].asString();
        c.text = v["text"].asString();
        c.tooltip = v["tooltip"].asString();
        c.enabled = v["enabled"].asBool(true);
        c.visible = v["visible"].asBool(true);
        c.checked = v["checked"].asBool(false);
        c.x = v["x"].asInt();
        c.y = v["y"].asInt();
        c.w = v["w"].asInt();
        c.h = v["h"].asInt();
        return c;
    }
};

// A default Face holds a null value, so ok() is false and every accessor returns its fallback.
class Face {
public:
    Face() = default;
    explicit Face(json::Value v, std::string raw) : v_(std::move(v)), raw_(std::move(raw)) {}

    // True only when the answer parsed as a JSON object, not merely as some valid JSON.
    bool ok() const { return v_.isObject(); }
    const std::string& raw() const { return raw_; }
    const json::Value& json() const { return v_; }

    int pid() const { return v_["pid"].asInt(); }
    // Missing state and mode read as -1, so they cannot be mistaken for a real 0.
    int state() const { return v_["state"].asInt(-1); }
    int mode() const { return v_["mode"].asInt(-1); }
    bool countdown() const { return v_["countdown"].asBool(); }
    // An index past the end or a non-boolean entry reads false, e.g. with "flags": [true] flag(3)
    // is false.
    bool flag(std::size_t i) const {
        const auto& f = v_["flags"].items();
        return i < f.size() && f[i].asBool();
    }
    std::string recording() const { return v_["recording"].asString(); }

    // The Control Pad.
    const json::Value& pad() const { return v_["pad"]; }
    bool padVisible() const { return pad()["visible"].asBool(); }
    int padFace() const { return pad()["face"].asInt(-1); }
    std::string padTitle() const { return pad()["title"].asString(); }
    std::string padStatus() const { return pad()["status"].asString(); }
    std::vector<Control> padControls() const { return controlsOf(pad()); }
    // A visible pad control by object name.
    std::optional<Control> padControl(const std::string& name) const { return find(padControls(), name); }

    // The tray icon.
    const json::Value& tray() const { return v_["tray"]; }
    // An icon that is visible but reported unavailable still counts as not shown.
    bool trayShown() const { return tray()["available"].asBool() && tray()["visible"].asBool(); }
    std::string trayIcon() const { return tray()["icon"].asString(); }
    // The tray object is read with the same keys as a control; its name is forced to "tray"
    // whatever the answer holds.
    Control trayControl() const {
        Control c = Control::from(tray());
        c.name = "tray";
        return c;
    }

    // The open tray menu.
    bool menuVisible() const { return v_["menu"]["visible"].asBool(); }
    // Unlike menuItem, this list keeps hidden items too.
    std::vector<Control> menuItems() const {
        std::vector<Control> out;
        for (const auto& i : v_["menu"]["items"].items()) out.push_back(Control::from(i));
        return out;
    }
    std::optional<Control> menuItem(const std::string& name) const { return find(menuItems(), name); }

    // Other visible top-level windows (dialogs, message boxes, the player).
    const json::Value* window(const std::string& name) const {
        // Returns the first window with that name; the pointer points into v_, so it is valid only
        // while this Face lives and keeps its value.
        for (const auto& w : v_["windows"].items())
            if (w["name"].asString() == name) return &w;
        return nullptr;
    }
    std::vector<const json::Value*> windows() const {
        std::vector<const json::Value*> out;
        for (const auto& w : v_["windows"].items()) out.push_back(&w);
        return out;
    }
    // A control of a top-level window (dialogs, the mini bar, the player).
    std::optional<Control> windowControl(const std::string& win, const std::string& name) const {
        // An absent window and an absent control both give nullopt.
        const json::Value* w = window(win);
        return w ? find(controlsOf(*w), name) : std::nullopt;
    }
    // A holder without "controls" yields an empty list, because the null value has no items.
    static std::vector<Control> controlsOf(const json::Value& holder) {
        std::vector<Control> out;
        for (const auto& c : holder["controls"].items()) out.push_back(Control::from(c));
        return out;
    }

    // Every text the user can read on the pad: title, status, captions, tooltips.
    std::vector<std::string> padTexts() const {
        // Absent title, status or tooltips show up as empty strings, so the list always has two
        // entries plus two per control.
        std::vector<std::string> out{padTitle(), padStatus()};
        for (const auto& c : padControls()) {
            out.push_back(c.text);
            out.push_back(c.tooltip);
        }
        return out;
    }

private:
    // Returns a copy of the first visible match; a hidden control of the same name is skipped.
    static std::optional<Control> find(const std::vector<Control>& list, const std::string& name) {
        for (const auto& c : list)
            if (c.name == name && c.visible) return c;
        return std::nullopt;
    }

    json::Value v_;
    std::string raw_;
};

// One request, one answer line; nothing when the recorder does not answer in time.
inline std::optional<std::string> hookRequest(const std::string& socketPath, const std::string& line,
                                              int timeoutMs = 5000) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Closes the socket on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL, so a path as long as sun_path is rejected.
    if (socketPath.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    const std::string out = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // counts as failure.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return std::nullopt;
    std::string answer;
    // One deadline covers all reads together, not each poll separately.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // When poll brings no data, the loop recomputes the time left and stops at the deadline.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The peer closed: an answer without a newline is still returned if anything arrived.
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
        // Only the text before the first newline is returned; bytes after it are dropped.
        const auto nl = answer.find('\n');
        if (nl != std::string::npos) {
            answer.resize(nl);
            return answer;
        }
    }
    if (answer.empty()) return std::nullopt;
    return answer;
}

}  // namespace uitest
