#pragma once
// What a recording works with, handed in by whoever builds the session (ravelo: the
// process's objects) instead of looked up: the settings (main thread only), the way
// to the client, the state flags it reads, the capture geometry, the shared pointer,
// the usage counters and the queue registry the hooks and the encoder post to.
class CConfig;
class CoutboundQueue;
class CStateMgr;
class CaptureGeometry;
class CUserStats;
class CServerShared;
namespace rfb {
class RfbCursor;
}

struct RecordingDeps {
    CConfig& config;
    CoutboundQueue& outbound;
    CStateMgr& state;
    CaptureGeometry& geometry;
    rfb::RfbCursor& cursor;
    CUserStats& stats;
    CServerShared& shared;

    // The process's own objects: the wiring of the engine program. The first call
    // creates them, so it comes after the settings name the base folder (the usage
    // counters take their file from it).
    static RecordingDeps processWide();
};
