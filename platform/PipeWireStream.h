#pragma once
// A PipeWire video stream read from a remote the screen-sharing portal opened:
// a pw_stream on its own thread loop, negotiated to 32-bit blue-green-red
// pictures in shared memory, with the compositor's damage and pointer metadata.
// Every picture is handed to onFrame on PipeWire's thread while its buffer is
// held; the end of the stream (error, PipeWire gone) is told once to onEnded.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct StreamRect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct StreamPointer {
    bool present = false;  // the picture says where the pointer is
    bool visible = false;  // ...and it is on the screen
    int x = 0, y = 0;
    // A new image (blue, green, red, alpha; width x height), when one came.
    bool hasImage = false;
    int hotX = 0, hotY = 0, width = 0, height = 0;
    std::vector<std::uint8_t> image;
};

struct StreamFrame {
    const std::uint8_t* pixels = nullptr;  // blue, green, red, unused
    std::size_t stride = 0;
    int width = 0, height = 0;
    // What changed; empty with wholeChanged when the stream did not say.
    std::vector<StreamRect> damage;
    bool wholeChanged = true;
    StreamPointer pointer;
};

class PipeWireStream {
public:
    using FrameHandler = std::function<void(const StreamFrame&)>;
    using EndHandler = std::function<void(const std::string& why)>;

    PipeWireStream();
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects on a duplicate of fd to node. Throws std::runtime_error.
    void open(int fd, std::uint32_t node, FrameHandler onFrame, EndHandler onEnded);
    // Disconnects and stops the thread; no handler runs after it returns.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
