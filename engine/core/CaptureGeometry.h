#pragma once
// The process-wide capture region and source size. Written by the engine main
// thread and the recording session, read by the encoder every tick; the small
// lock keeps a reader from ever seeing half of an update.
#include <mutex>

struct CaptureRect {
    int left = 0, top = 0, width = 0, height = 0;
};

struct CaptureSize {
    int width = 0, height = 0;
};

class CaptureGeometry {
public:
    static CaptureGeometry& instance();

    CaptureRect region() const;
    void setRegion(const CaptureRect& r);
    CaptureSize size() const;
    void setSize(const CaptureSize& s);

private:
    mutable std::mutex mutex_;
    CaptureRect region_;
    CaptureSize size_;
};
