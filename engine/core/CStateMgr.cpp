/*
 * Holds the detailed state, the previous detailed state, the coarse state and a map of boolean
 * flags, all behind one mutex so that a reader on another thread sees each change whole.
 */
#include "engine/core/CStateMgr.h"

#include "common/EngineCodes.h"

CStateMgr& CStateMgr::instance() {
    static CStateMgr mgr;
    return mgr;
}

void CStateMgr::setDetailedState(int n) {
    std::lock_guard lk(mutex_);
    // Setting the current state again leaves previous_ untouched.
    if (n == detailed_) return;
    // Busy is a transient state: returning "to the previous state" never means Busy.
    if (detailed_ != codes::dstate::Busy) previous_ = detailed_;
    detailed_ = n;
    // The coarse state moves only when the mapping for n gives something other than Unchanged;
    // otherwise it keeps its old value.
    if (int c = codes::coarseStateFor(n); c != codes::cstate::Unchanged) coarse_ = c;
}

int CStateMgr::detailedState() const {
    std::lock_guard lk(mutex_);
    return detailed_;
}

int CStateMgr::previousDetailedState() const {
    std::lock_guard lk(mutex_);
    return previous_;
}

int CStateMgr::coarseState() const {
    std::lock_guard lk(mutex_);
    return coarse_;
}

bool CStateMgr::flag(int key) const {
    std::lock_guard lk(mutex_);
    auto it = flags_.find(key);
    // A key that was never set reads as false.
    return it != flags_.end() && it->second;
}

void CStateMgr::setFlag(int key, bool value) {
    std::lock_guard lk(mutex_);
    flags_[key] = value;
}
