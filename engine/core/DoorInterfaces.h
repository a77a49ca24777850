#pragma once
// The two seams between the door's transport (CDoorServer) and the door object
// (CLRCommunicator): requests in, event frames out.
#include <cstdint>
#include <vector>

#include "idl/DoorProtocol.h"

// Identifies one client connection of the door.
using DoorConnectionId = std::uint64_t;

// What the door does with a decoded request.
class IDoorHandler {
public:
    virtual ~IDoorHandler() = default;
    // Never throws; every failure is a result in the response.
    virtual door::Response handle(DoorConnectionId from, const door::Request& request) = 0;
    virtual void connectionClosed(DoorConnectionId connection) = 0;
};

// How an event frame reaches the sink's connection.
class IEventChannel {
public:
    virtual ~IEventChannel() = default;
    // S_OK once the whole frame is written; a failing HRESULT when the connection
    // is gone, broken, or did not take the frame within timeoutMs.
    virtual std::int32_t sendEvent(DoorConnectionId connection, const std::vector<std::uint8_t>& frame,
                                   int timeoutMs) = 0;
};
