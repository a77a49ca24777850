#pragma once
// The records that travel through the queues.
#include <cstdint>
#include <string>

// Internal command between engine threads.
struct cmdData {
    std::int32_t origin = 0;
    std::int32_t command = 0;
    std::int32_t p1 = 0;
    std::int32_t p2 = 0;
    std::u16string text;
};

// One client command as it arrived at the door (text already UTF-8).
struct InboundRecord {
    std::int32_t command = 0;
    std::int32_t p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    std::string parameter;
};

// One engine message; also the element of the client's inbound message queue.
struct MessageRecord {
    std::int32_t eType = 0;
    std::int32_t code = 0;
    std::int32_t p2 = 0, p3 = 0, p4 = 0;
    std::int32_t flags = 0;
    std::u16string message;
};
