#pragma once
// Keeps an AVI that is still being written looking like a closed one, its index
// aside: FFmpeg's AVI muxer leaves the RIFF and 'movi' sizes at -1 and every frame
// count at 0 until its trailer, so a file whose writer was killed has no length
// for ffprobe and looks broken to stricter readers. After each flush the writer
// puts the sizes and counts as they stand into the header; the trailer writes
// them again (and the index) when the file is closed normally.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

class AviLiveHeader {
public:
    // Finds the fields in the header the muxer wrote to path. False (and update()
    // does nothing) when the layout is not the expected one.
    bool attach(const std::string& path);
    void detach();

    // Everything up to fileEnd is in the file. Counts are per stream, in the
    // order of the streams' 'strl' lists.
    void update(std::int64_t fileEnd, const std::vector<std::int64_t>& packets);
    // Only the RIFF and 'movi' sizes, after each packet: a reader that trusts them
    // then finds every packet in the file, not only those before the last update.
    void grow(std::int64_t fileEnd);

private:
    struct Stream {
        std::int64_t strh = -1;  // start of the 'strh' data
        bool video = false;
        bool countsPackets = false;  // dwSampleSize 0: the length is a packet count
    };
    void put(std::int64_t offset, std::uint32_t value);
    bool putSizes(std::int64_t fileEnd);
    void finishWrites();

    std::fstream file_;
    bool attached_ = false;
    std::int64_t avih_ = -1;
    std::int64_t dmlh_ = -1;
    std::int64_t movi_ = -1;
    std::vector<Stream> streams_;
};
