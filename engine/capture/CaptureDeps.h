#pragma once
// What a capture loop works with, handed in by the recording session instead of looked
// up: the settings (read on the main thread when the loop is configured), the way to
// the client (status 1/2), the queue registry (the encoder queue the loop posts to) and
// the shared pointer it reads.
class CConfig;
class CoutboundQueue;
class CServerShared;
namespace rfb {
class RfbCursor;
}

struct CaptureDeps {
    CConfig& config;
    CoutboundQueue& outbound;
    CServerShared& shared;
    rfb::RfbCursor& cursor;

    // The process's own objects.
    static CaptureDeps processWide();
};
