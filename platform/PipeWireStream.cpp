/*
 * Receives screen pictures from a PipeWire node through a descriptor handed over by the portal.
 * open duplicates the descriptor and builds a context, core and input stream on a private thread
 * loop. It offers BGRx or BGRA at any size and starts the loop, after which the Impl callbacks run
 * on that loop's thread. paramChanged answers the negotiated format with buffer, header, damage
 * and cursor metadata requests. process takes only the newest buffer, checks its bounds, converts
 * damage and pointer metadata, and calls onFrame while the buffer is still dequeued; end() reports
 * the first failure once through onEnded.
 */
#include "platform/PipeWireStream.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace platform {

namespace {

// Pointer images larger than this are not asked for.
constexpr int kMaxPointerSide = 256;
// Most damage rectangles requested per buffer; the damage metadata is sized as this many
// spa_meta_region entries.
constexpr int kMaxDamageRects = 16;

// pw_init runs once per process however many streams are opened, and call_once keeps concurrent
// first opens from racing.
void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Builds the EnumFormat offer: raw video in BGRx (the default, also listed again as an
// alternative) or BGRA, any size from 1x1 to 16384x16384 with 1280x720 as the default, and rates
// from 0/1 up to 1000/1.
const spa_pod* formatParam(spa_pod_builder& b) {
    spa_rectangle defSize{1280, 720}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction defRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
}

}  // namespace

struct PipeWireStream::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    FrameHandler onFrame;
    EndHandler onEnded;
    std::atomic<bool> ended{false};
    // Set once STREAMING is reached, so that a later UNCONNECTED counts as the stream closing
    // rather than as its starting state.
    bool streaming = false;
    // Taken from the last parsed format; these stay zero until paramChanged has run, and process
    // drops the pixels while they are zero.
    int width = 0, height = 0;
    std::uint32_t format = 0;
    std::vector<std::uint8_t> pointerImage;

    // Only the first caller wins the exchange and reports, so a stream error followed by a core
    // error reaches onEnded once per open; open resets the flag.
    void end(const std::string& why) {
        if (ended.exchange(true)) return;
        if (onEnded) onEnded(why);
    }

    // Errors on objects other than the core are ignored. Without a message, the text comes from
    // strerror of the negated res, because PipeWire reports errors as negative errno values.
    static void coreError(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        // The core itself failing means PipeWire went away (or threw us out).
        if (id == PW_ID_CORE)
            self->end(std::string("PipeWire ended the connection: ") + (message ? message : std::strerror(-res)));
    }

    // A stream that drops to UNCONNECTED before it ever streamed is not reported; only after
    // STREAMING has been seen does UNCONNECTED end it.
    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            self->end(std::string("the screen stream failed: ") + (error ? error : "unknown error"));
        } else if (state == PW_STREAM_STATE_UNCONNECTED && self->streaming) {
            self->end("the screen stream was closed");
        } else if (state == PW_STREAM_STATE_STREAMING) {
            self->streaming = true;
        }
    }

    // Runs when the format is fixed. It records size and format, then asks for 2 to 16 buffers (4
    // preferred) of one block with tightly packed 4-byte pixels, e.g. 1920x1080 gives stride 7680
    // and 8294400 bytes per buffer.
    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->width = static_cast<int>(info.size.width);
        self->height = static_cast<int>(info.size.height);
        self->format = info.format;
        const int stride = self->width * 4;
        // All four parameter objects are built one after another in this single 1024-byte stack
        // buffer.
        std::uint8_t storage[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[4];
        // Shared memory only: a DMA-BUF from a GPU is not offered to us, so the
        // compositor copies into memory we can read.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * self->height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // Header metadata carries the flags that process checks to find a corrupted buffer.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Damage metadata holds room for between 1 and kMaxDamageRects regions, with the full
        // kMaxDamageRects preferred.
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kMaxDamageRects, sizeof(spa_meta_region) * 1,
                                     sizeof(spa_meta_region) * kMaxDamageRects)));
        // Cursor metadata needs at least the bare position, preferably room for a 64x64 bitmap,
        // and at most a kMaxPointerSide square (256*256*4 = 262144 bytes plus headers).
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4,
                                     sizeof(spa_meta_cursor),
                                     sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) +
                                         kMaxPointerSide * kMaxPointerSide * 4)));
        pw_stream_update_params(self->stream, params, 4);
    }

    // Without cursor metadata, out.present stays false. The position alone is kept when there is
    // no bitmap (bitmap_offset smaller than the cursor header) or when the bitmap would run past
    // the metadata.
    static void readPointer(spa_buffer* buf, StreamPointer& out) {
        auto* cur = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!cur) return;
        out.present = true;
        // id 0: no pointer on this output (or nothing new about it).
        out.visible = cur->id != 0;
        if (!out.visible) return;
        out.x = cur->position.x;
        out.y = cur->position.y;
        if (cur->bitmap_offset < sizeof(spa_meta_cursor)) return;
        spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
        // The bitmap header itself must lie inside the metadata before its size, format and stride
        // are read.
        if (!meta || cur->bitmap_offset + sizeof(spa_meta_bitmap) > meta->size) return;
        auto* bm = SPA_PTROFF(cur, cur->bitmap_offset, spa_meta_bitmap);
        const int w = static_cast<int>(bm->size.width), h = static_cast<int>(bm->size.height);
        const bool bgra = bm->format == SPA_VIDEO_FORMAT_BGRA || bm->format == SPA_VIDEO_FORMAT_BGRx;
        const bool rgba = bm->format == SPA_VIDEO_FORMAT_RGBA || bm->format == SPA_VIDEO_FORMAT_RGBx;
        // Rejects empty or oversized bitmaps, formats other than the four 32-bit ones, and rows
        // shorter than width pixels.
        if (w <= 0 || h <= 0 || w > kMaxPointerSide || h > kMaxPointerSide || (!bgra && !rgba) ||
            bm->stride < w * 4)
            return;
        // Counts full strides for every row. E.g. bitmap_offset 48, bm->offset 24, stride 256 and
        // h 64 reach byte 48+24+16384 = 16456, which must not exceed meta->size.
        const std::size_t end = cur->bitmap_offset + bm->offset + static_cast<std::size_t>(bm->stride) * h;
        if (end > meta->size) return;  // a bitmap that claims more than the metadata holds
        const auto* src = SPA_PTROFF(bm, bm->offset, const std::uint8_t);
        out.image.resize(static_cast<std::size_t>(w) * h * 4);
        // Converts to BGRA. RGB formats swap bytes 0 and 2, and the x formats get an opaque alpha
        // of 255.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* s = src + static_cast<std::size_t>(y) * bm->stride + x * 4;
                std::uint8_t* d = &out.image[(static_cast<std::size_t>(y) * w + x) * 4];
                d[0] = rgba ? s[2] : s[0];
                d[1] = s[1];
                d[2] = rgba ? s[0] : s[2];
                d[3] = (bm->format == SPA_VIDEO_FORMAT_BGRx || bm->format == SPA_VIDEO_FORMAT_RGBx) ? 255 : s[3];
            }
        out.hasImage = true;
        out.width = w;
        out.height = h;
        out.hotX = cur->hotspot.x;
        out.hotY = cur->hotspot.y;
    }

    // Drains the queue and keeps only the last buffer; each older one is requeued at once so the
    // producer can reuse it.
    static void process(void* data) {
        auto* self = static_cast<Impl*>(data);
        // Only the newest picture matters; older ones go straight back.
        pw_buffer* b = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (b) pw_stream_queue_buffer(self->stream, b);
            b = next;
        }
        if (!b) return;
        spa_buffer* buf = b->buffer;
        StreamFrame frame;
        readPointer(buf, frame.pointer);
        spa_data& d = buf->datas[0];
        // A buffer flagged corrupted loses its pixels, but the pointer data read above still goes
        // out.
        const bool corrupted = [&] {
            auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
            return h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED);
        }();
        if (d.data && d.chunk && d.chunk->size > 0 && !corrupted && self->width > 0 && self->height > 0) {
            // A chunk stride of 0 falls back to packed rows of width*4 bytes.
            const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride)
                                                           : static_cast<std::size_t>(self->width) * 4;
            // The last row is counted without its padding: 1920x1080 at stride 7936 needs
            // 7936*1079 + 7680 = 8570624 bytes. The offset is compared with maxsize first so the
            // subtraction below cannot wrap.
            const std::size_t need = stride * static_cast<std::size_t>(self->height - 1) +
                                     static_cast<std::size_t>(self->width) * 4;
            if (stride >= static_cast<std::size_t>(self->width) * 4 && d.chunk->offset <= d.maxsize &&
                need <= d.maxsize - d.chunk->offset) {
                frame.pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
                frame.stride = stride;
                frame.width = self->width;
                frame.height = self->height;
                // Damage metadata being present switches wholeChanged off, and regions are read up
                // to the first invalid one. Metadata without any valid region therefore leaves
                // damage empty with wholeChanged false.
                if (auto* m = spa_buffer_find_meta(buf, SPA_META_VideoDamage)) {
                    frame.wholeChanged = false;
                    spa_meta_region* r;
                    spa_meta_for_each(r, m) {
                        if (!spa_meta_region_is_valid(r)) break;
                        frame.damage.push_back({r->region.position.x, r->region.position.y,
                                                static_cast<int>(r->region.size.width),
                                                static_cast<int>(r->region.size.height)});
                    }
                }
            }
        }
        // A buffer with only pointer news still tells where the pointer went.
        if ((frame.pixels || frame.pointer.present) && self->onFrame) self->onFrame(frame);
        // The buffer goes back only after onFrame returns, so frame.pixels is valid only inside
        // the handler.
        pw_stream_queue_buffer(self->stream, b);
    }
};

PipeWireStream::PipeWireStream() : impl_(std::make_unique<Impl>()) {}

// Closing here stops the loop thread before impl_ is freed, so no callback can reach freed state.
PipeWireStream::~PipeWireStream() {
    close();
}

// Opening an already open stream first closes the old one, so onFrame and onEnded are replaced
// only while no thread runs.
void PipeWireStream::open(int fd, std::uint32_t node, FrameHandler onFrame, EndHandler onEnded) {
    close();
    initPipeWire();
    Impl& p = *impl_;
    p.onFrame = std::move(onFrame);
    p.onEnded = std::move(onEnded);
    p.ended = false;
    p.streaming = false;
    // PipeWire takes the descriptor it is given; the portal object keeps its own.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) throw std::runtime_error("cannot use the portal's PipeWire connection");
    p.loop = pw_thread_loop_new("lumora-pipewire", nullptr);
    if (!p.loop) {
        ::close(own);
        throw std::runtime_error("cannot start a PipeWire thread");
    }
    // The lock is held while objects and listeners are created; the thread itself starts only
    // after the unlock.
    pw_thread_loop_lock(p.loop);
    p.context = pw_context_new(pw_thread_loop_get_loop(p.loop), nullptr, 0);
    p.core = p.context ? pw_context_connect_fd(p.context, own, nullptr, 0) : nullptr;
    if (!p.core) {
        if (!p.context) ::close(own);
        pw_thread_loop_unlock(p.loop);
        close();
        throw std::runtime_error("cannot connect to PipeWire through the portal");
    }
    // The event tables are static, built once, shared by every stream and alive for as long as any
    // listener is. p is the per-stream data each callback receives.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = Impl::coreError;
        return e;
    }();
    pw_core_add_listener(p.core, &p.coreListener, &coreEvents, &p);
    p.stream = pw_stream_new(p.core, "lumora-screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    static const pw_stream_events streamEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = Impl::stateChanged;
        e.param_changed = Impl::paramChanged;
        e.process = Impl::process;
        return e;
    }();
    if (p.stream) pw_stream_add_listener(p.stream, &p.streamListener, &streamEvents, &p);
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[1] = {formatParam(b)};
    // AUTOCONNECT links the stream to node; MAP_BUFFERS has the memory mapped, so d.data is
    // readable in process.
    const int rc = p.stream ? pw_stream_connect(p.stream, PW_DIRECTION_INPUT, node,
                                                static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                             PW_STREAM_FLAG_MAP_BUFFERS),
                                                params, 1)
                            : -1;
    pw_thread_loop_unlock(p.loop);
    // A failed connect or a failed thread start undoes the partially built state through close()
    // before the error is thrown.
    if (rc < 0 || pw_thread_loop_start(p.loop) < 0) {
        close();
        throw std::runtime_error("cannot open the screen stream (PipeWire node " + std::to_string(node) + ")");
    }
}

// Stops the loop thread before anything else, so no callback runs during teardown. It then removes
// the listeners and destroys stream, core and context, nulling each pointer. Without a loop it
// returns at once, which makes repeated calls harmless.
void PipeWireStream::close() {
    Impl& p = *impl_;
    if (!p.loop) return;
    pw_thread_loop_stop(p.loop);
    if (p.stream) {
        spa_hook_remove(&p.streamListener);
        pw_stream_destroy(p.stream);
        p.stream = nullptr;
    }
    if (p.core) {
        spa_hook_remove(&p.coreListener);
        pw_core_disconnect(p.core);
        p.core = nullptr;
    }
    if (p.context) {
        pw_context_destroy(p.context);
        p.context = nullptr;
    }
    pw_thread_loop_destroy(p.loop);
    p.loop = nullptr;
    // The handlers are dropped so that any objects they captured are released.
    p.onFrame = nullptr;
    p.onEnded = nullptr;
}

}  // namespace platform
