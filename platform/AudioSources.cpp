/*
 * Queries the sound server's capture sources and their volumes, each public call on its own
 * short-lived Connection held locked for the query. Each query passes a small struct to a
 * PulseAudio info callback that fills it, sets done and signals the connection at the end. finish
 * waits for the operation. Device indexes are positions in listAudioSources' result, and both
 * findAudioSource and findDesktopSource resolve through it. Volumes convert between the mixer's
 * 0..65535 and the server's scale, where PA_VOLUME_NORM maps to 65535.
 */
#include "platform/AudioSources.h"

#include <cmath>

#include "platform/AudioConnection.h"

namespace platform {
using namespace platform::audio;

namespace {

// Shared by the list callback and its caller; out is the caller's vector, filled in the server's
// order.
struct SourceList {
    Connection* conn = nullptr;
    std::vector<AudioSource>* out = nullptr;
    bool done = false;
};

// Called once per source and once more at the end; a nonzero eol or null info marks the end or an
// error and wakes the waiter.
void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* list = static_cast<SourceList*>(userdata);
    if (eol != 0 || !info) {
        list->done = true;
        list->conn->signal();
        return;
    }
    AudioSource s;
    // The position in the list rather than the server's source index, so it matches the device
    // index findAudioSource uses.
    s.index = static_cast<int>(list->out->size());
    s.name = info->name ? info->name : "";
    // A source without a description shows its name.
    s.description = info->description ? info->description : s.name;
    s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    s.channels = info->channel_map.channels;
    s.rate = static_cast<int>(info->sample_spec.rate);
    list->out->push_back(std::move(s));
}

struct DefaultSink {
    Connection* conn = nullptr;
    bool done = false;
    std::string sink;
    std::string monitor;
};

// Called once rather than per item, so done is set even when info is null, leaving sink empty and
// letting the caller report no default output.
void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* d = static_cast<DefaultSink*>(userdata);
    if (info && info->default_sink_name) d->sink = info->default_sink_name;
    d->done = true;
    d->conn->signal();
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* d = static_cast<DefaultSink*>(userdata);
    if (eol != 0 || !info) {
        d->done = true;
        d->conn->signal();
        return;
    }
    // Runs per matching sink; monitor stays empty if the sink has no monitor source.
    if (info->monitor_source_name) d->monitor = info->monitor_source_name;
}

struct SourceVolume {
    Connection* conn = nullptr;
    bool done = false;
    bool found = false;
    pa_cvolume volume{};
};

void onSourceVolume(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* v = static_cast<SourceVolume*>(userdata);
    if (eol != 0 || !info) {
        v->done = true;
        v->conn->signal();
        return;
    }
    // found tells "no source of that name" apart from a query that simply finished.
    v->found = true;
    v->volume = info->volume;
}

void onSuccess(pa_context*, int, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

// The mixer's 0..65535 onto the server's scale, where PA_VOLUME_NORM is full level.
pa_volume_t toServer(unsigned volume) {
    if (volume > 65535) volume = 65535;
    // PA_VOLUME_NORM is 65536, so 65535 maps to exactly 65536 and 32768 to 32769. Larger inputs
    // are clamped first, and 64-bit arithmetic keeps the product from overflowing.
    return static_cast<pa_volume_t>((uint64_t(volume) * PA_VOLUME_NORM + 32767) / 65535);
}
unsigned fromServer(pa_volume_t v) {
    // Rounds to nearest, so 65536 gives 65535; a boosted volume above normal clamps to 65535.
    const uint64_t scaled = (uint64_t(v) * 65535 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM;
    return scaled > 65535 ? 65535u : static_cast<unsigned>(scaled);
}

AudioStatus readVolume(Connection& conn, const std::string& name, SourceVolume& v) {
    v.conn = &conn;
    pa_operation* op = pa_context_get_source_info_by_name(conn.context(), name.c_str(),
                                                          &onSourceVolume, &v);
    AudioStatus s = conn.finish(op);
    if (!s.ok()) return s;
    // finish succeeds even when the name matched nothing, so found decides.
    if (!v.found) return {AudioResult::BadDeviceId, "no source named " + name};
    return {};
}

}  // namespace

AudioStatus listAudioSources(std::vector<AudioSource>& out) {
    out.clear();
    Connection conn;
    AudioStatus s = conn.connect("Lumora device list");
    if (!s.ok()) return s;
    Locked l(conn);
    // Filled in a local vector and moved out only on success, so out stays empty on any failure.
    std::vector<AudioSource> found;
    SourceList list{&conn, &found, false};
    // The server lists sources in ascending index order, which keeps positions stable
    // while no device comes or goes.
    s = conn.finish(pa_context_get_source_info_list(conn.context(), &onSource, &list));
    if (!s.ok()) return s;
    out = std::move(found);
    return {};
}

// Two queries on one connection: the server's default sink name, then that sink's monitor source
// name.
AudioStatus findDesktopSource(AudioSource& out) {
    std::string monitor;
    {
        // The scope closes this connection before listAudioSources opens its own.
        Connection conn;
        AudioStatus s = conn.connect("Lumora device list");
        if (!s.ok()) return s;
        Locked l(conn);
        DefaultSink d;
        d.conn = &conn;
        s = conn.finish(pa_context_get_server_info(conn.context(), &onServerInfo, &d));
        if (!s.ok()) return s;
        if (d.sink.empty()) return {AudioResult::BadDeviceId, "the sound server has no default output"};
        // The struct is reused for the second query, so done starts over.
        d.done = false;
        s = conn.finish(pa_context_get_sink_info_by_name(conn.context(), d.sink.c_str(), &onSinkInfo, &d));
        if (!s.ok()) return s;
        if (d.monitor.empty()) return {AudioResult::BadDeviceId, "the output " + d.sink + " has no monitor"};
        monitor = d.monitor;
    }
    std::vector<AudioSource> all;
    AudioStatus s = listAudioSources(all);
    if (!s.ok()) return s;
    // Matching by name turns the monitor into a full entry that carries its device index.
    for (auto& a : all) {
        if (a.name == monitor) {
            out = std::move(a);
            return {};
        }
    }
    return {AudioResult::BadDeviceId, "no source named " + monitor};
}

AudioStatus findAudioSource(int deviceIndex, AudioSource& out) {
    std::vector<AudioSource> all;
    AudioStatus s = listAudioSources(all);
    if (!s.ok()) return s;
    if (deviceIndex < 0 || static_cast<std::size_t>(deviceIndex) >= all.size())
        return {AudioResult::BadDeviceId,
                "device " + std::to_string(deviceIndex) + " of " + std::to_string(all.size())};
    out = all[static_cast<std::size_t>(deviceIndex)];
    return {};
}

bool audioFormatAccepted(const AudioFormat& format) {
    pa_sample_spec spec{};
    // Checks the format locally through sampleSpecFor, without contacting the server.
    return sampleSpecFor(format, spec);
}

AudioStatus setSourceVolume(const std::string& sourceName, unsigned volume) {
    Connection conn;
    AudioStatus s = conn.connect("Lumora mixer");
    if (!s.ok()) return s;
    Locked l(conn);
    SourceVolume current;
    s = readVolume(conn, sourceName, current);
    if (!s.ok()) return s;
    // Same level on every channel the source has.
    pa_cvolume cv;
    // The current volume is read only for its channel count, and a count of 0 falls back to one
    // channel. 65535 on a stereo source sets both channels to PA_VOLUME_NORM.
    pa_cvolume_set(&cv, current.volume.channels ? current.volume.channels : 1, toServer(volume));
    return conn.finish(pa_context_set_source_volume_by_name(conn.context(), sourceName.c_str(),
                                                            &cv, &onSuccess, &conn));
}

AudioStatus getSourceVolume(const std::string& sourceName, unsigned& volume) {
    volume = 0;
    Connection conn;
    AudioStatus s = conn.connect("Lumora mixer");
    if (!s.ok()) return s;
    Locked l(conn);
    SourceVolume v;
    s = readVolume(conn, sourceName, v);
    if (!s.ok()) return s;
    // The channels are averaged: one channel at PA_VOLUME_NORM and the other at half of it average
    // to 49152, which reads back as 49151.
    volume = fromServer(pa_cvolume_avg(&v.volume));
    return {};
}

}  // namespace platform
