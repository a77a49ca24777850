#pragma once
// Captured sound on its way from the recorder thread to the consumer.
#include <cstdint>
#include <vector>

#include "common/queue/CmessageQueue.h"

// One captured block: the bytes (owned by the record), the capacity of the buffer
// it came from, the number of bytes actually recorded into it, and when its first
// sample was captured (steady clock, microseconds; 0 when unknown).
struct _waveData {
    std::vector<std::uint8_t> data;
    unsigned capacity = 0;
    unsigned recorded = 0;
    std::int64_t capturedMicros = 0;
};

class CwaveQueue : public CmessageQueue<_waveData> {
public:
    ~CwaveQueue() override { drain(); }
    void dispose(_waveData& item) override {
        std::vector<std::uint8_t>().swap(item.data);
        item.capacity = item.recorded = 0;
        item.capturedMicros = 0;
    }
};
