#pragma once
// The engine's state: detailed state (the client's display state), the coarse
// state it selects, and the state flags. Only the engine main thread writes;
// any thread may read.
#include <map>
#include <mutex>

class CStateMgr {
public:
    CStateMgr() = default;
    virtual ~CStateMgr() = default;
    CStateMgr(const CStateMgr&) = delete;
    CStateMgr& operator=(const CStateMgr&) = delete;

    static CStateMgr& instance();

    void setDetailedState(int n);
    int detailedState() const;
    int previousDetailedState() const;
    int coarseState() const;
    bool flag(int key) const;
    void setFlag(int key, bool value);

private:
    mutable std::mutex mutex_;
    std::map<int, bool> flags_;
    int detailed_ = 3;
    int previous_ = 3;
    int coarse_ = 1;
};
