/*
 * Finds, in the first 256 KiB of an AVI the muxer has started, the byte offsets of the main
 * header, the optional 'dmlh', each stream's 'strh' and the 'movi' list. It then writes sizes and
 * counts straight into those fields through a read-write stream opened on the same file. attach()
 * must succeed before grow() or update() change anything. putSizes() is the first step of both,
 * and it detaches once the file passes the first-RIFF limit. finishWrites() flushes and detaches
 * on a stream error, so after either of these the object stays idle until it is attached again.
 */
#include "engine/media/AviLiveHeader.h"

#include <cstring>

#include "common/log/Log.h"

namespace {

// The muxer's headers are a few kilobytes (with room reserved for the OpenDML
// indexes); anything larger is not the layout we know.
constexpr std::size_t kHeaderReadBytes = 256 * 1024;
// Past this the muxer starts a second RIFF ('AVIX') and finishes the first one
// itself; from then on the first RIFF's sizes must stay as it wrote them.
constexpr std::int64_t kFirstRiffLimit = 1000LL * 1000 * 1000;

// Field offsets inside the chunks' data (AVIMAINHEADER, AVISTREAMHEADER, dmlh).
constexpr std::int64_t kAvihTotalFrames = 16;
constexpr std::int64_t kStrhType = 0;
constexpr std::int64_t kStrhLength = 32;
constexpr std::int64_t kStrhSampleSize = 44;
constexpr std::int64_t kStrhMinBytes = 48;

// Reads a little-endian 32-bit value; every caller first checks that four bytes exist at `at`. For
// example, the bytes 10 00 00 00 (hex) give 16.
std::uint32_t le32(const std::string& d, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

// True only when the four bytes at `at` exist and equal the id, so a truncated header never
// matches.
bool is(const std::string& d, std::size_t at, const char* id) {
    return at + 4 <= d.size() && std::memcmp(d.data() + at, id, 4) == 0;
}

}  // namespace

bool AviLiveHeader::attach(const std::string& path) {
    detach();
    std::ifstream in(path, std::ios::binary);
    std::string d(kHeaderReadBytes, '\0');
    in.read(d.data(), static_cast<std::streamsize>(d.size()));
    d.resize(static_cast<std::size_t>(in.gcount()));
    // A short read is fine: gcount() trims the buffer to what was read, and a file shorter than 12
    // bytes fails these checks.
    if (!is(d, 0, "RIFF") || !is(d, 8, "AVI ")) return false;

    // Walks the chunks up to 'movi': lists are entered, the rest noted by id.
    std::size_t pos = 12;
    // Counts the 'strl' lists seen so far, starting at -1 so that the first list makes it 0; a
    // 'strh' before any 'strl' is ignored.
    int strl = -1;
    while (pos + 8 <= d.size()) {
        // The chunk's size without its 8-byte header. For a LIST it covers the list type and all
        // its children, which is why lists step only past their 12-byte header.
        const std::size_t size = le32(d, pos + 4);
        if (is(d, pos, "LIST")) {
            if (pos + 12 > d.size()) break;
            if (is(d, pos + 8, "movi")) {
                movi_ = static_cast<std::int64_t>(pos);
                break;
            }
            if (is(d, pos + 8, "strl")) ++strl;
            // Enters the list: its 4-byte type is skipped and its children are walked as ordinary
            // chunks.
            pos += 12;
            continue;
        }
        const std::size_t data = pos + 8;
        if (is(d, pos, "avih")) avih_ = static_cast<std::int64_t>(data);
        if (is(d, pos, "dmlh")) dmlh_ = static_cast<std::int64_t>(data);
        if (is(d, pos, "strh") && strl >= 0 && data + kStrhMinBytes <= d.size()) {
            Stream s;
            s.strh = static_cast<std::int64_t>(data);
            s.video = is(d, data + kStrhType, "vids");
            s.countsPackets = le32(d, data + kStrhSampleSize) == 0;
            // Resizing rather than appending keeps stream i at index i even when an earlier 'strl'
            // had no usable 'strh'; such gaps keep strh -1, and update() skips them.
            streams_.resize(static_cast<std::size_t>(strl) + 1);
            streams_[static_cast<std::size_t>(strl)] = s;
        }
        // Chunks are padded to an even length: a 5-byte chunk at 100 puts the next one at 100 + 8
        // + 5 + 1 = 114.
        pos = data + size + (size & 1);
    }
    if (movi_ < 0 || avih_ < 0 || streams_.empty()) {
        logLine(5, "AviLiveHeader - " + path + " has a header layout not known here; left as the muxer wrote it");
        streams_.clear();
        avih_ = dmlh_ = movi_ = -1;
        return false;
    }
    // If opening fails, the object stays unattached even though the offsets were found, and grow()
    // and update() then do nothing.
    file_.open(path, std::ios::in | std::ios::out | std::ios::binary);
    attached_ = file_.is_open();
    return attached_;
}

void AviLiveHeader::detach() {
    if (file_.is_open()) file_.close();
    attached_ = false;
    streams_.clear();
    avih_ = dmlh_ = movi_ = -1;
}

void AviLiveHeader::put(std::int64_t offset, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    file_.seekp(offset);
    file_.write(bytes, sizeof bytes);
}

bool AviLiveHeader::putSizes(std::int64_t fileEnd) {
    if (!attached_) return false;
    // Past the limit the muxer owns the first RIFF's sizes, so the object lets go until the next
    // attach().
    if (fileEnd > kFirstRiffLimit) {
        detach();
        return false;
    }
    // The RIFF size counts everything after its own 8 bytes: a file ending at 10000 gets 9992.
    put(4, static_cast<std::uint32_t>(fileEnd - 8));
    // The 'movi' size likewise excludes its id and size: with 'movi' at 2048 and the file ending
    // at 10000 it is 7944.
    put(movi_ + 4, static_cast<std::uint32_t>(fileEnd - movi_ - 8));
    return true;
}

void AviLiveHeader::finishWrites() {
    file_.flush();
    // The stream's fail state stays set after a failed seek or write, so this one check covers
    // every put() since the last one.
    if (!file_) {
        logLine(2, "AviLiveHeader - cannot update the header; the file keeps the muxer's");
        detach();
    }
}

void AviLiveHeader::grow(std::int64_t fileEnd) {
    if (putSizes(fileEnd)) finishWrites();
}

void AviLiveHeader::update(std::int64_t fileEnd, const std::vector<std::int64_t>& packets) {
    if (!putSizes(fileEnd)) return;
    std::int64_t frames = 0;
    for (std::size_t i = 0; i < streams_.size() && i < packets.size(); ++i)
        if (streams_[i].video) frames = packets[i];
    put(avih_ + kAvihTotalFrames, static_cast<std::uint32_t>(frames));
    // The 'dmlh' data starts with the file's total frame count, so it gets the same value.
    if (dmlh_ >= 0) put(dmlh_, static_cast<std::uint32_t>(frames));
    for (std::size_t i = 0; i < streams_.size() && i < packets.size(); ++i) {
        // A stream with a nonzero sample size does not count its length in packets, so its length
        // is left as the muxer wrote it.
        if (streams_[i].strh >= 0 && (streams_[i].video || streams_[i].countsPackets))
            put(streams_[i].strh + kStrhLength, static_cast<std::uint32_t>(packets[i]));
    }
    finishWrites();
}
