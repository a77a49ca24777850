/*
 * Each getter returns a copy of the whole rectangle or size taken under the mutex, and each setter
 * replaces it whole, so a reader gets either the old value or the new one.
 */
#include "engine/core/CaptureGeometry.h"

CaptureGeometry& CaptureGeometry::instance() {
    static CaptureGeometry g;
    return g;
}

CaptureRect CaptureGeometry::region() const {
    std::lock_guard lk(mutex_);
    return region_;
}

void CaptureGeometry::setRegion(const CaptureRect& r) {
    std::lock_guard lk(mutex_);
    region_ = r;
}

CaptureSize CaptureGeometry::size() const {
    std::lock_guard lk(mutex_);
    return size_;
}

void CaptureGeometry::setSize(const CaptureSize& s) {
    std::lock_guard lk(mutex_);
    size_ = s;
}
