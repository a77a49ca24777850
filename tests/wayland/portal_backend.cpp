// A ScreenCast back end for the tests' Wayland session: xdg-desktop-portal (the
// real front end) talks to it as it would to its desktop's back end, and it
// publishes one PipeWire video node (BGRx, shared-memory buffers, damage and
// cursor metadata) showing a known picture: a solid background and a moving box
// whose pixels encode their own coordinates, with the pointer where the control
// folder says. The real wlroots back end cannot stream without a render node, so
// the tests use this one; everything the recorder does runs against the real
// front end and the real PipeWire.
//
// Control folder (--control DIR), read at each call:
//   DIR/decline   exists: the chooser is "cancelled by the user" (response 1)
//   DIR/pointer   "X Y": where the pointer is
//   DIR/still     exists: the box stops (frames then carry no damage)
// Restore data is single use: only the newest grant's restores without the chooser.
// It appends what happened to DIR/backend.log ("chooser", "restored", "start
// node N cursor M").
#include <gio/gio.h>
#include <glib-unix.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

// The name main claims on the session bus. If the name is lost, the process quits.
constexpr const char* kBusName = "org.freedesktop.impl.portal.desktop.lumoratest";
// Box size in pixels. Its columns and rows are scaled to 0..255 in paintFrame.
constexpr int kBoxW = 200, kBoxH = 150;
constexpr int kCursorSize = 16;
// Bit values of the ScreenCast cursor modes. The defaults OR all three together, and
// AvailableCursorModes reports that mask.
constexpr std::uint32_t kCursorHidden = 1, kCursorEmbedded = 2, kCursorMetadata = 4;

// Interfaces are used by position: interfaces[0] (ScreenCast) is registered at the desktop path in
// main, and interfaces[1] (Session) at each session handle in CreateSession.
const char* kIntrospection = R"(
<node>
  <interface name='org.freedesktop.impl.portal.ScreenCast'>
    <method name='CreateSession'>
      <arg type='o' name='handle' direction='in'/>
      <arg type='o' name='session_handle' direction='in'/>
      <arg type='s' name='app_id' direction='in'/>
      <arg type='a{sv}' name='options' direction='in'/>
      <arg type='u' name='response' direction='out'/>
      <arg type='a{sv}' name='results' direction='out'/>
    </method>
    <method name='SelectSources'>
      <arg type='o' name='handle' direction='in'/>
      <arg type='o' name='session_handle' direction='in'/>
      <arg type='s' name='app_id' direction='in'/>
      <arg type='a{sv}' name='options' direction='in'/>
      <arg type='u' name='response' direction='out'/>
      <arg type='a{sv}' name='results' direction='out'/>
    </method>
    <method name='Start'>
      <arg type='o' name='handle' direction='in'/>
      <arg type='o' name='session_handle' direction='in'/>
      <arg type='s' name='app_id' direction='in'/>
      <arg type='s' name='parent_window' direction='in'/>
      <arg type='a{sv}' name='options' direction='in'/>
      <arg type='u' name='response' direction='out'/>
      <arg type='a{sv}' name='results' direction='out'/>
    </method>
    <property name='AvailableSourceTypes' type='u' access='read'/>
    <property name='AvailableCursorModes' type='u' access='read'/>
    <property name='version' type='u' access='read'/>
  </interface>
  <interface name='org.freedesktop.impl.portal.Session'>
    <method name='Close'/>
    <signal name='Closed'/>
    <property name='version' type='u' access='read'/>
  </interface>
</node>)";

// Per-session state, keyed by session path. SelectSources fills it and Start reads it.
struct SessionState {
    // Registration id, kept so Close can unregister the session object.
    guint registration = 0;
    std::uint32_t cursorMode = kCursorHidden;
    std::uint32_t persistMode = 0;
    // True only when SelectSources received restore data matching the newest grant. Start then
    // skips the chooser.
    bool restored = false;
};

// All process state lives in one global. D-Bus calls run on the GLib main loop, and stream
// callbacks run on the PipeWire thread. nodeId and cursorMode cross between them, so they are
// atomic; the other mutable fields are touched by only one side.
struct Backend {
    std::string control;
    int width = 1280, height = 720, fps = 30;
    std::uint32_t cursorModes = kCursorHidden | kCursorEmbedded | kCursorMetadata;

    GDBusNodeInfo* info = nullptr;
    GDBusConnection* bus = nullptr;
    std::map<std::string, SessionState> sessions;

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    spa_source* timer = nullptr;
    // Stays SPA_ID_INVALID until the stream is paused or streaming. Until then Start answers with
    // response 2.
    std::atomic<std::uint32_t> nodeId{SPA_ID_INVALID};
    std::atomic<std::uint32_t> cursorMode{kCursorHidden};
    std::uint64_t frame = 0;
    // The previous frame's box, pointer and mode, used for damage. lastBoxX of -1 means no frame
    // has gone out yet.
    int lastBoxX = -1, lastBoxY = -1, lastPx = -1, lastPy = -1;
    std::uint32_t lastMode = 0;
    std::uint32_t cursorSerial = 1;
    int grants = 0;
    bool still = false;  // the box stays: frames come with no damage
    // Cached result of the still check, refreshed only every 15th frame so the file is not probed
    // on every frame.
    bool stillNow = false;
    // Total distance travelled, growing by 8 each moving frame. The position derives from it, so a
    // stopped box stays where it was.
    std::uint64_t moved = 0;
    // Restore id of the newest grant. Only restore data carrying this id restores.
    std::string lastGrant;

    // Opens the log in append mode on every call, so each line is on disk when the call returns.
    void log(const std::string& line) {
        std::ofstream(control + "/backend.log", std::ios::app) << line << "\n";
    }
    bool declined() const { return access((control + "/decline").c_str(), F_OK) == 0; }
    // Reads "X Y" from the control folder. When the file is missing or unreadable, the pointer
    // falls back to the centre, e.g. 640 360 for 1280x720.
    void pointer(int& x, int& y) const {
        std::ifstream in(control + "/pointer");
        if (!(in >> x >> y)) x = width / 2, y = height / 2;
    }
};

Backend g;

// --- the picture -----------------------------------------------------------

spa_region region(int x, int y, int w, int h) {
    // Negative sizes clamp to 0, so a width or height below zero yields an empty region.
    return spa_region{spa_point{x, y}, spa_rectangle{static_cast<std::uint32_t>(std::max(0, w)),
                                                     static_cast<std::uint32_t>(std::max(0, h))}};
}

// Draws a 16x16 opaque square, clipped to w by h. It is used both for the embedded pointer and for
// the metadata bitmap, which gets w=h=16 at origin 0,0.
void paintCursor(std::uint8_t* px, int stride, int w, int h, int cx, int cy) {
    // A white square with a black frame, its hot spot at the top-left corner.
    for (int y = 0; y < kCursorSize; ++y)
        for (int x = 0; x < kCursorSize; ++x) {
            const int X = cx + x, Y = cy + y;
            if (X < 0 || Y < 0 || X >= w || Y >= h) continue;
            // The outer two pixels on every side form the black frame.
            const bool edge = x < 2 || y < 2 || x >= kCursorSize - 2 || y >= kCursorSize - 2;
            // The row offset is computed in size_t so Y*stride cannot overflow int.
            std::uint8_t* p = px + static_cast<std::size_t>(Y) * stride + X * 4;
            p[0] = p[1] = p[2] = edge ? 0 : 255;
            p[3] = 255;
        }
}

// Bytes are written in B, G, R, x order. Inside the box, blue encodes the column and green the
// row; for example, box column 199 gives 199*255/199 = 255 and box row 75 gives 75*255/149 = 128.
void paintFrame(std::uint8_t* px, int stride, int boxX, int boxY) {
    for (int y = 0; y < g.height; ++y) {
        std::uint8_t* row = px + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < g.width; ++x) {
            std::uint8_t* p = row + x * 4;
            if (x >= boxX && x < boxX + kBoxW && y >= boxY && y < boxY + kBoxH) {
                p[0] = static_cast<std::uint8_t>((x - boxX) * 255 / (kBoxW - 1));
                p[1] = static_cast<std::uint8_t>((y - boxY) * 255 / (kBoxH - 1));
                p[2] = 255;
            } else {
                p[0] = 0x40, p[1] = 0xC0, p[2] = 0x20;
            }
            p[3] = 255;
        }
    }
}

// Runs on the PipeWire thread each time the timer triggers processing. It takes a free buffer,
// paints the picture, fills in size, damage and cursor metadata, then queues the buffer back.
void onProcess(void*) {
    pw_buffer* b = pw_stream_dequeue_buffer(g.stream);
    // No free buffer: this tick produces no frame.
    if (!b) return;
    spa_buffer* buf = b->buffer;
    auto* px = static_cast<std::uint8_t*>(buf->datas[0].data);
    // The buffer has no mapped memory because onAddBuffer did not map it, so it goes back
    // unpainted.
    if (!px) {
        pw_stream_queue_buffer(g.stream, b);
        return;
    }
    // Rows are packed with no padding, 4 bytes per pixel.
    const int stride = g.width * 4;
    // The box crosses the screen in 4 s, back and forth.
    const int span = g.width - kBoxW;
    // DIR/still (or --still 1): the box stays put.
    if (g.frame % 15 == 0) g.stillNow = g.still || access((g.control + "/still").c_str(), F_OK) == 0;
    // At the default 30 fps the box moves 240 pixels per second. With width 1280 the span is 1080.
    if (!g.stillNow) g.moved += 8;
    const std::uint64_t step = g.moved;
    // A triangle wave: the box moves right through the first span and back through the second. For
    // example, with span 1080 and moved 1200, phase 1200 gives boxX 2160-1200 = 960.
    const int phase = static_cast<int>(step % static_cast<std::uint64_t>(2 * span));
    const int boxX = phase < span ? phase : 2 * span - phase;
    const int boxY = 200;
    int pxp = 0, pyp = 0;
    g.pointer(pxp, pyp);
    // The mode is loaded once, so the painted pixels and the metadata agree within this frame.
    const std::uint32_t mode = g.cursorMode.load();
    paintFrame(px, stride, boxX, boxY);
    // Only embedded mode draws the pointer into the pixels. Metadata mode sends it separately, and
    // hidden mode sends it nowhere.
    if (mode == kCursorEmbedded) paintCursor(px, stride, g.width, g.height, pxp, pyp);

    // Every frame fills the whole buffer from offset 0.
    buf->datas[0].chunk->offset = 0;
    buf->datas[0].chunk->size = static_cast<std::uint32_t>(stride * g.height);
    buf->datas[0].chunk->stride = stride;

    if (auto* dmg = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(buf, SPA_META_VideoDamage, sizeof(spa_meta_region)))) {
        // The box's old and new places (the whole picture when unknown), then
        // an empty region that ends the list.
        spa_meta* m = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
        // Capacity in regions, 16 as requested in onParamChanged. add stops one short of it so the
        // terminating empty region always fits.
        const std::size_t n = m->size / sizeof(spa_meta_region);
        std::size_t i = 0;
        auto add = [&](int x, int y, int w, int h) {
            if (i + 1 < n) dmg[i++].region = region(x, y, w, h);
        };
        // On the first frame, or after a mode change, the whole picture counts as damaged, because
        // an embedded pointer may have appeared or vanished.
        if (g.lastBoxX < 0 || mode != g.lastMode) {
            add(0, 0, g.width, g.height);
        } else {
            if (g.lastBoxX != boxX || g.lastBoxY != boxY) {
                // One rectangle covers both the old and the new box. For example, old x 100 and
                // new x 108 give x 100 and width 208; y is fixed because the box row never
                // changes.
                add(std::min(boxX, g.lastBoxX), boxY, kBoxW + std::abs(boxX - g.lastBoxX), kBoxH);
            }
            // A moved embedded pointer damages its old square and its new one.
            if (mode == kCursorEmbedded && (g.lastPx != pxp || g.lastPy != pyp)) {
                add(g.lastPx, g.lastPy, kCursorSize, kCursorSize);
                add(pxp, pyp, kCursorSize, kCursorSize);
            }
        }
        // When nothing changed, this terminator is the first entry, so a still frame reports no
        // damage.
        if (i < n) dmg[i].region = region(0, 0, 0, 0);
    }
    if (auto* cur = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)))) {
        if (mode == kCursorMetadata) {
            // Id 1 marks a visible pointer. The else branch sets id 0 when the mode is not
            // metadata.
            cur->id = 1;
            cur->flags = 0;
            cur->position = spa_point{pxp, pyp};
            cur->hotspot = spa_point{0, 0};
            // bitmap_offset 0 means this frame carries no bitmap.
            cur->bitmap_offset = 0;
            // The bitmap goes along with the first frame and every 30th.
            if (g.frame % 30 == 0) {
                // The bitmap header follows the cursor struct and its pixels follow the header.
                // Together they fill the cursor meta size requested in onParamChanged exactly.
                cur->bitmap_offset = sizeof(spa_meta_cursor);
                auto* bm = SPA_PTROFF(cur, cur->bitmap_offset, spa_meta_bitmap);
                bm->format = SPA_VIDEO_FORMAT_BGRA;
                bm->size = spa_rectangle{kCursorSize, kCursorSize};
                bm->stride = kCursorSize * 4;
                bm->offset = sizeof(spa_meta_bitmap);
                paintCursor(SPA_PTROFF(bm, bm->offset, std::uint8_t), kCursorSize * 4, kCursorSize,
                            kCursorSize, 0, 0);
            }
        } else {
            cur->id = 0;
        }
    }
    // These values become the reference for the next frame's damage.
    g.lastBoxX = boxX, g.lastBoxY = boxY, g.lastPx = pxp, g.lastPy = pyp, g.lastMode = mode;
    ++g.frame;
    pw_stream_queue_buffer(g.stream, b);
}

// The stream allocates its own buffers, so the memory is made here: a memfd sized for one full
// frame, mapped shared and read-write. If anything fails, data stays unset, and onProcess then
// skips the buffer.
void onAddBuffer(void*, pw_buffer* b) {
    // Memory a consumer in another process can map: a sealed memfd.
    spa_data& d = b->buffer->datas[0];
    // At this point type can hold a mask of allowed data types, so either form of MemFd is
    // accepted.
    if ((d.type & (1u << SPA_DATA_MemFd)) == 0 && d.type != SPA_DATA_MemFd) return;
    const std::size_t size = static_cast<std::size_t>(g.width) * g.height * 4;
    const int fd = memfd_create("lumora-test-portal", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return;
    }
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = static_cast<std::uint32_t>(size);
    d.data = p;
}

// Undoes onAddBuffer. Clearing data makes a repeated call do nothing.
void onRemoveBuffer(void*, pw_buffer* b) {
    spa_data& d = b->buffer->datas[0];
    if (d.type == SPA_DATA_MemFd && d.data) {
        munmap(d.data, d.maxsize);
        close(static_cast<int>(d.fd));
        d.data = nullptr;
    }
}

// Once a format is fixed, announces the buffer needs: 2 to 8 buffers (4 preferred), one block of a
// full frame, and MemFd memory. It also asks for a header, a damage array of 16 regions, and
// cursor meta with room for a 16x16x4 bitmap.
void onParamChanged(void*, std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    // One 1024-byte store holds all four pods, which stay valid until pw_stream_update_params
    // copies them.
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[4];
    const int stride = g.width * 4;
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * g.height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region) * 16)));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kCursorSize * kCursorSize * 4)));
    pw_stream_update_params(g.stream, params, 4);
}

// The node id is published once the stream is paused or streaming. Start refuses to answer with a
// stream until it is.
void onStateChanged(void*, pw_stream_state, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        g.nodeId.store(pw_stream_get_node_id(g.stream));
    if (error) std::fprintf(stderr, "portal_backend: stream error: %s\n", error);
}

// The event table is built once, by an immediately invoked lambda, before main runs.
const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.add_buffer = onAddBuffer;
    e.remove_buffer = onRemoveBuffer;
    e.process = onProcess;
    return e;
}();

// The stream drives its own timing, so each timer tick asks for one frame, but only while
// streaming.
void onTimer(void*, std::uint64_t) {
    if (pw_stream_get_state(g.stream, nullptr) == PW_STREAM_STATE_STREAMING) pw_stream_trigger_process(g.stream);
}

// Connects to PipeWire on its own thread loop and creates the output stream and frame timer. Setup
// runs with the loop locked, and the thread starts only after unlocking, so no callback sees a
// half-built state.
bool startStream() {
    g.loop = pw_thread_loop_new("portal-backend", nullptr);
    pw_thread_loop_lock(g.loop);
    g.context = pw_context_new(pw_thread_loop_get_loop(g.loop), nullptr, 0);
    // A null core, for example with no PipeWire daemon reachable, makes startStream return false.
    g.core = g.context ? pw_context_connect(g.context, nullptr, 0) : nullptr;
    if (!g.core) {
        pw_thread_loop_unlock(g.loop);
        return false;
    }
    g.stream = pw_stream_new(g.core, "lumora-test-screen",
                             pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE,
                                               "Screen", nullptr));
    pw_stream_add_listener(g.stream, &g.streamListener, &kStreamEvents, nullptr);
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_rectangle size{static_cast<std::uint32_t>(g.width), static_cast<std::uint32_t>(g.height)};
    spa_fraction zero{0, 1};
    spa_fraction maxRate{static_cast<std::uint32_t>(g.fps), 1};
    spa_fraction minRate{1, 1};
    const spa_pod* params[1];
    // BGRx appears twice because the first value of an enum choice is the default. The size is
    // fixed, and the frame rate may range from 1 up to fps.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&zero),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate)));
    // DRIVER lets the stream time itself through the timer, and ALLOC_BUFFERS routes buffer memory
    // through onAddBuffer.
    pw_stream_connect(g.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS),
                      params, 1);
    g.timer = pw_loop_add_timer(pw_thread_loop_get_loop(g.loop), onTimer, nullptr);
    // The first tick comes after 1 ms, then one every 1/fps seconds, e.g. 33,333,333 ns at 30 fps.
    timespec first{0, 1000000}, every{0, 1000000000L / g.fps};
    pw_loop_update_timer(pw_thread_loop_get_loop(g.loop), g.timer, &first, &every, false);
    pw_thread_loop_unlock(g.loop);
    return pw_thread_loop_start(g.loop) == 0;
}

// --- the portal ------------------------------------------------------------

std::uint32_t optU(GVariant* opts, const char* key, std::uint32_t fallback) {
    // g_variant_lookup leaves v untouched when the key is absent or has another type, so the
    // fallback stands.
    std::uint32_t v = fallback;
    g_variant_lookup(opts, key, "u", &v);
    return v;
}

// Only Close does work: it unregisters the session object and drops its state. Every method, Close
// included, gets an empty reply.
void sessionCall(GDBusConnection*, const char*, const char* path, const char*, const char* method, GVariant*,
                 GDBusMethodInvocation* inv, gpointer) {
    if (std::strcmp(method, "Close") == 0) {
        auto it = g.sessions.find(path);
        if (it != g.sessions.end()) {
            g_dbus_connection_unregister_object(g.bus, it->second.registration);
            g.sessions.erase(it);
        }
        g.log("close");
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* sessionProperty(GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                          gpointer) {
    return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable kSessionVTable = {sessionCall, sessionProperty, nullptr, {}};

// Replies with the response code and the results built so far. The portal codes are 0 success, 1
// cancelled, 2 other.
void reply(GDBusMethodInvocation* inv, std::uint32_t code, GVariantBuilder* results) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", code, results));
}

// Dispatches the three ScreenCast calls. CreateSession registers a session object, SelectSources
// records the cursor and persist choices and checks restore data, and Start hands out the single
// stream node or refuses it.
void screenCastCall(GDBusConnection* bus, const char*, const char*, const char*, const char* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    const char *handle = nullptr, *session = nullptr, *appId = nullptr, *parent = nullptr;
    GVariant* opts = nullptr;
    if (std::strcmp(method, "CreateSession") == 0) {
        // The & formats borrow strings from params, which stays alive for the whole call.
        g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &appId, &opts);
        SessionState s;
        s.registration = g_dbus_connection_register_object(bus, session, g.info->interfaces[1], &kSessionVTable,
                                                           nullptr, nullptr, nullptr);
        g.sessions[session] = s;
        g.log("create");
        reply(inv, 0, &results);
    } else if (std::strcmp(method, "SelectSources") == 0) {
        g_variant_get(params, "(&o&o&s@a{sv})", &handle, &session, &appId, &opts);
        auto it = g.sessions.find(session);
        // An unknown session path gets response 2.
        if (it == g.sessions.end()) {
            reply(inv, 2, &results);
        } else {
            // When the options omit these keys, the mode is hidden and nothing is persisted.
            it->second.cursorMode = optU(opts, "cursor_mode", kCursorHidden);
            it->second.persistMode = optU(opts, "persist_mode", 0);
            // restore_data (suv): ours says which screen was shared before.
            if (GVariant* rd = g_variant_lookup_value(opts, "restore_data", G_VARIANT_TYPE("(suv)"))) {
                const char* vendor = nullptr;
                std::uint32_t version = 0;
                GVariant* data = nullptr;
                g_variant_get(rd, "(&suv)", &vendor, &version, &data);
                // Single use, as on the desktops that persist grants: only the
                // data of the newest grant restores.
                const char* grantId = g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)
                                          ? g_variant_get_string(data, nullptr) : "";
                // Restoring needs this vendor, version 1, and the newest grant's id. An id from an
                // earlier grant stops matching once a newer grant replaces lastGrant.
                it->second.restored = std::strcmp(vendor, "lumora-test") == 0 && version == 1 &&
                                      grantId == g.lastGrant;
                // The inner variant from "v" and the looked-up value are new references, released
                // here. vendor is only borrowed.
                g_variant_unref(data);
                g_variant_unref(rd);
            }
            reply(inv, 0, &results);
        }
    } else if (std::strcmp(method, "Start") == 0) {
        g_variant_get(params, "(&o&o&s&s@a{sv})", &handle, &session, &appId, &parent, &opts);
        auto it = g.sessions.find(session);
        // Unknown session, or no node id yet: response 2.
        if (it == g.sessions.end() || g.nodeId.load() == SPA_ID_INVALID) {
            reply(inv, 2, &results);
        } else if (!it->second.restored && g.declined()) {
            g.log("chooser declined");
            reply(inv, 1, &results);
        } else {
            g.log(it->second.restored ? "restored" : "chooser");
            // The single stream takes this session's cursor mode from now on, and onProcess picks
            // it up on its next frame.
            g.cursorMode.store(it->second.cursorMode);
            const std::uint32_t node = g.nodeId.load();
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", g.width, g.height));
            g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
            // Source type 1 is the same bit that AvailableSourceTypes reports.
            g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
            GVariantBuilder streams;
            g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
            g_variant_builder_add(&streams, "(ua{sv})", node, &props);
            g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
            if (it->second.persistMode != 0) {
                // Each persisted grant gets a new id counting from 1, e.g. "HEADLESS-1#2" for the
                // second. Replacing lastGrant ends the previous id's ability to restore.
                g.lastGrant = "HEADLESS-1#" + std::to_string(++g.grants);
                g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(it->second.persistMode));
                g_variant_builder_add(&results, "{sv}", "restore_data",
                                      g_variant_new("(suv)", "lumora-test", 1u,
                                                    g_variant_new_string(g.lastGrant.c_str())));
            }
            g.log("start node " + std::to_string(node) + " cursor " + std::to_string(it->second.cursorMode));
            reply(inv, 0, &results);
        }
    } else {
        // Any other method name gets a D-Bus UnknownMethod error.
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
    // The @a{sv} format returned a new reference to the options, released here.
    if (opts) g_variant_unref(opts);
}

GVariant* screenCastProperty(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                             gpointer) {
    if (std::strcmp(name, "AvailableSourceTypes") == 0) return g_variant_new_uint32(1);
    if (std::strcmp(name, "AvailableCursorModes") == 0) return g_variant_new_uint32(g.cursorModes);
    // Any other property name, in practice "version", reads as 4.
    return g_variant_new_uint32(4);
}

const GDBusInterfaceVTable kScreenCastVTable = {screenCastCall, screenCastProperty, nullptr, {}};

}  // namespace

// Arguments are read as flag-value pairs. Unknown flags and an odd last argument are ignored, and
// a non-numeric size or rate parses as 0 and fails the check below.
int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--control") g.control = argv[i + 1];
        else if (a == "--width") g.width = std::atoi(argv[i + 1]);
        else if (a == "--height") g.height = std::atoi(argv[i + 1]);
        else if (a == "--fps") g.fps = std::atoi(argv[i + 1]);
        else if (a == "--still") g.still = std::string(argv[i + 1]) == "1";
        else if (a == "--cursor-modes") g.cursorModes = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    }
    if (g.control.empty() || g.width <= 0 || g.height <= 0 || g.fps <= 0) {
        std::fprintf(stderr,
                     "usage: portal_backend --control DIR [--width W --height H --fps N --cursor-modes BITS --still 0|1]\n");
        return 2;
    }
    // PipeWire starts before the bus name is claimed. The node id still arrives asynchronously,
    // and Start answers response 2 until it does.
    pw_init(&argc, &argv);
    if (!startStream()) {
        std::fprintf(stderr, "portal_backend: no PipeWire\n");
        return 1;
    }
    GError* err = nullptr;
    g.info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!g.bus) {
        std::fprintf(stderr, "portal_backend: no session bus: %s\n", err ? err->message : "?");
        return 1;
    }
    // Serves ScreenCast at the desktop portal object path.
    g_dbus_connection_register_object(g.bus, "/org/freedesktop/portal/desktop", g.info->interfaces[0],
                                      &kScreenCastVTable, nullptr, nullptr, &err);
    GMainLoop* main = g_main_loop_new(nullptr, FALSE);
    // Prints "ready" when the name is acquired and quits the main loop if the name is lost.
    g_bus_own_name_on_connection(
        g.bus, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, [](GDBusConnection*, const char*, gpointer) {
            std::fprintf(stderr, "portal_backend: ready\n");
        },
        [](GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); },
        main, nullptr);
    // SIGTERM ends the main loop, leading to the orderly teardown below.
    g_unix_signal_add(SIGTERM, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, main);
    g_main_loop_run(main);
    // The PipeWire thread is stopped first, so no stream callback runs while the stream, core and
    // context are destroyed.
    pw_thread_loop_stop(g.loop);
    pw_stream_destroy(g.stream);
    pw_core_disconnect(g.core);
    pw_context_destroy(g.context);
    pw_thread_loop_destroy(g.loop);
    return 0;
}
