/*
 * Drives the ScreenCast interface of xdg-desktop-portal over the session bus with GIO. Impl owns a
 * private main context and a private bus connection. start() pushes that context as the thread
 * default, so the Response signals that request() subscribes to are dispatched only while
 * request() iterates it. start() reads the version and the offered source and cursor types, then
 * runs CreateSession (which yields the session handle), SelectSources, Start (which yields the
 * stream and perhaps a restore token) and OpenPipeWireRemote (which yields the fd). Impl keeps
 * that fd until closeSession. Each failure throws PortalError: -1 when nothing answered, otherwise
 * the portal's response code.
 */
#include "platform/ScreenCastPortal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Deleters that let unique_ptr own GLib objects; each drops one reference or frees one error.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// Accepts null so callers can pass raw whether or not an error was set.
std::string errorText(GError* e) { return e && e->message ? e->message : "unknown error"; }

// A name for handle_token and session_handle_token: unique in this process.
std::string nextToken(const char* what) {
    static std::atomic<unsigned> counter{0};
    // For example, the third call to nextToken("s") in process 1234 gives "lumora_s1234_3".
    return std::string("lumora_") + what + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

struct Response {
    bool arrived = false;
    // Starts at 2, the portal's "ended" value, until a real answer overwrites it.
    std::uint32_t code = 2;
    Variant results;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
    auto* r = static_cast<Response*>(data);
    // Only the first well-typed Response counts; duplicates and malformed parameters are ignored.
    if (r->arrived || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    // The @a{sv} form hands over a new reference, which results then owns.
    g_variant_get(params, "(u@a{sv})", &r->code, &results);
    r->results.reset(results);
    r->arrived = true;
}

}  // namespace

bool waylandSession() {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // An empty WAYLAND_DISPLAY counts as unset.
    return wl && *wl && type && std::strcmp(type, "wayland") == 0;
}

std::uint32_t chooseCursorMode(std::uint32_t available) {
    // Tried in order of preference: available 3 (hidden and embedded) gives 2, and available 8 or
    // 0 gives 0.
    for (const std::uint32_t m : {kPortalCursorMetadata, kPortalCursorEmbedded, kPortalCursorHidden})
        if (available & m) return m;
    return 0;
}

struct ScreenCastPortal::Impl {
    std::unique_ptr<GMainContext, ContextUnref> context{g_main_context_new()};
    std::unique_ptr<GDBusConnection, ObjectUnref> bus;
    std::string sender;  // our unique name as request paths spell it
    std::string session;
    // The PipeWire fd from OpenPipeWireRemote; closeSession closes it.
    int fd = -1;

    void connect() {
        GError* raw = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        Error err(raw);
        // errorText reads raw while err still owns it, so the message outlives the throw's
        // construction.
        if (!address) throw PortalError(-1, "no session bus: " + errorText(raw));
        // A connection of our own: its signals come to our context only, and it
        // goes when we are done.
        raw = nullptr;
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        g_free(address);
        err.reset(raw);
        if (!c) throw PortalError(-1, "cannot connect to the session bus: " + errorText(raw));
        // Without this, a connection that closes could end the whole process.
        g_dbus_connection_set_exit_on_close(c, FALSE);
        bus.reset(c);
        std::string name = g_dbus_connection_get_unique_name(c);
        // A unique name such as ":1.42" becomes "1_42", the spelling request object paths use.
        if (!name.empty() && name[0] == ':') name.erase(0, 1);
        for (char& ch : name)
            if (ch == '.') ch = '_';
        sender = name;
    }

    Variant call(const char* path, const char* iface, const char* method, GVariant* args, const char* replyType,
                 int timeoutMs, GUnixFDList** fdsOut = nullptr) {
        GError* raw = nullptr;
        // Synchronous; a timeout or a D-Bus error returns null, which becomes a PortalError. The
        // floating args variant is consumed by the call.
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            bus.get(), kService, path, iface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
            G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, fdsOut, nullptr, &raw);
        Error err(raw);
        if (!reply) throw PortalError(-1, std::string("the screen-sharing portal refused ") + method + ": " + errorText(raw));
        return Variant(reply);
    }

    std::uint32_t property(const char* name, int timeoutMs) {
        Variant v = call(kObject, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kScreenCast, name),
                         "(v)", timeoutMs);
        GVariant* inner = nullptr;
        g_variant_get(v.get(), "(v)", &inner);
        Variant holder(inner);
        // A value that is not a uint32 reads as 0, so a missing property looks like version 0 or
        // "nothing offered".
        return g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
    }

    // One portal call whose answer comes as a Response signal. options gets the
    // handle_token; args is built around it by makeArgs.
    template <class MakeArgs>
    Variant request(const char* method, MakeArgs makeArgs, int waitMs) {
        const std::string token = nextToken("r");
        // The path is predicted before the call so the subscription exists before the answer can
        // arrive. Sender "1_42" with token "lumora_r1234_5" gives
        // ".../desktop/request/1_42/lumora_r1234_5".
        const std::string path = std::string(kObject) + "/request/" + sender + "/" + token;
        Response response;
        // Any sender: the path is ours alone, and a sender filter by well-known
        // name can miss an answer sent from the portal's unique name.
        const guint sub = g_dbus_connection_signal_subscribe(bus.get(), nullptr, kRequest, "Response", path.c_str(),
                                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse,
                                                             &response, nullptr);
        // Unsubscribes on every exit, throws included, so onResponse never writes into a destroyed
        // response.
        struct Unsubscribe {
            GDBusConnection* c;
            guint id;
            ~Unsubscribe() { g_dbus_connection_signal_unsubscribe(c, id); }
        } unsubscribe{bus.get(), sub};
        Variant handle = call(kObject, kScreenCast, method, makeArgs(token), "(o)", waitMs);
        // The deadline is counted from when the call returns, not from when it was sent.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!response.arrived) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            // A timer on our context wakes the blocking iteration at the deadline, so a signal
            // that never comes cannot block forever. Each pass makes and destroys its own timer.
            GSource* timer = g_timeout_source_new(static_cast<guint>(left));
            g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, context.get());
            g_main_context_iteration(context.get(), TRUE);
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        if (!response.arrived) {
            // Tell the portal we stopped waiting, so a chooser does not stay up.
            const gchar* h = nullptr;
            g_variant_get(handle.get(), "(&o)", &h);
            // Asynchronous with no callback: the Close is sent without waiting for its reply.
            g_dbus_connection_call(bus.get(), kService, h, kRequest, "Close", nullptr, nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
            throw PortalError(-1, std::string("the screen-sharing portal did not answer ") + method + " within " +
                                      std::to_string(waitMs / 1000) + " s");
        }
        if (response.code == 1) throw PortalError(1, "Screen sharing was cancelled: nothing was chosen to record.");
        if (response.code != 0)
            throw PortalError(static_cast<int>(response.code),
                              std::string("The desktop refused to share the screen (") + method + " answered " +
                                  std::to_string(response.code) + ").");
        return std::move(response.results);
    }

    void closeSession() {
        // The fd goes first; the session's Close is then sent with a 2 s limit, and the session
        // name is cleared whether or not the Close succeeded.
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (!session.empty() && bus) {
            GVariant* r = g_dbus_connection_call_sync(bus.get(), kService, session.c_str(), kSession, "Close", nullptr,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        session.clear();
    }
};

ScreenCastPortal::ScreenCastPortal() : impl_(std::make_unique<Impl>()) {}

ScreenCastPortal::~ScreenCastPortal() {
    close();
}

void ScreenCastPortal::close() {
    // Nothing to close if start() never connected.
    if (!impl_->bus) return;
    g_main_context_push_thread_default(impl_->context.get());
    impl_->closeSession();
    g_main_context_pop_thread_default(impl_->context.get());
}

PortalGrant ScreenCastPortal::start(const PortalOptions& options) {
    Impl& p = *impl_;
    // Signals subscribed on this thread are delivered through our own context.
    g_main_context_push_thread_default(p.context.get());
    // Pops the context on every exit from start(), throws included.
    struct Pop {
        GMainContext* c;
        ~Pop() { g_main_context_pop_thread_default(c); }
    } pop{p.context.get()};

    if (!p.bus) p.connect();
    // Ends any earlier session, so calling start again invalidates the fd of the previous grant.
    p.closeSession();
    const int wait = options.answerWaitMs;
    std::uint32_t types = 0, cursors = 0, version = 0;
    try {
        version = p.property("version", wait);
        types = p.property("AvailableSourceTypes", wait);
        cursors = p.property("AvailableCursorModes", wait);
    } catch (const PortalError& e) {
        throw PortalError(-1, std::string("no screen-sharing portal on this desktop (") + e.what() + ")");
    }
    // Bit 1 of AvailableSourceTypes is the monitor type.
    if (!(types & 1u)) throw PortalError(-1, "the screen-sharing portal cannot share a monitor");

    PortalGrant grant;
    {
        const std::string sessionToken = nextToken("s");
        Variant results = p.request(
            "CreateSession",
            [&](const std::string& token) {
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
                return g_variant_new("(a{sv})", &b);
            },
            wait);
        const gchar* handle = nullptr;
        // Without a session handle, no later call can name the session.
        if (!g_variant_lookup(results.get(), "session_handle", "&s", &handle) || !handle)
            throw PortalError(2, "the screen-sharing portal made no session");
        p.session = handle;
    }
    // Chosen before SelectSources so the lambda can send it and the grant can report it.
    grant.cursorMode = chooseCursorMode(cursors);
    p.request(
        "SelectSources",
        [&](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(1));
            g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
            // Only a mode the portal lists: another one closes the session.
            if (grant.cursorMode && version >= 2)
                g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(grant.cursorMode));
            if (version >= 4) {
                // Persist mode 2 asks the portal to keep the permission until it is revoked, so
                // Start can return a restore token.
                g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(2));
                if (!options.restoreToken.empty())
                    g_variant_builder_add(&b, "{sv}", "restore_token",
                                          g_variant_new_string(options.restoreToken.c_str()));
            }
            return g_variant_new("(oa{sv})", p.session.c_str(), &b);
        },
        wait);
    // When no mode was sent, the grant reports EMBEDDED.
    if (!grant.cursorMode || version < 2) grant.cursorMode = kPortalCursorEmbedded;

    Variant started = p.request(
        "Start",
        [&](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            return g_variant_new("(osa{sv})", p.session.c_str(), options.parentWindow.c_str(), &b);
        },
        options.chooserWaitMs);
    const gchar* token = nullptr;
    if (g_variant_lookup(started.get(), "restore_token", "&s", &token) && token) grant.restoreToken = token;
    Variant streams(g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0)
        throw PortalError(2, "the screen-sharing portal shared no screen");
    {
        GVariant* props = nullptr;
        // Only the first stream is used, since SelectSources asked for a single source.
        g_variant_get_child(streams.get(), 0, "(u@a{sv})", &grant.node, &props);
        Variant holder(props);
        gint32 w = 0, h = 0;
        // When there is no size entry, width and height stay 0.
        if (g_variant_lookup(props, "size", "(ii)", &w, &h)) grant.width = w, grant.height = h;
    }

    GUnixFDList* fds = nullptr;
    Variant remote = p.call(kObject, kScreenCast, "OpenPipeWireRemote",
                            g_variant_new("(oa{sv})", p.session.c_str(), nullptr), "(h)", wait, &fds);
    std::unique_ptr<GUnixFDList, ObjectUnref> fdHolder(fds);
    gint32 index = -1;
    // The handle is an index into the returned fd list, not an fd.
    g_variant_get(remote.get(), "(h)", &index);
    GError* raw = nullptr;
    // g_unix_fd_list_get returns a duplicate, so the fd stays open after fdHolder frees the list.
    const int fd = fds ? g_unix_fd_list_get(fds, index, &raw) : -1;
    Error err(raw);
    if (fd < 0) throw PortalError(-1, "the screen-sharing portal gave no PipeWire connection: " + errorText(raw));
    // Kept in Impl so closeSession closes it; grant.fd is the same number and is not the caller's
    // to close.
    p.fd = fd;
    grant.fd = fd;
    return grant;
}

}  // namespace platform
