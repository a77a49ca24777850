/*
 * Wraps each engine door method as a typed function. Inputs go through the door encoders,
 * CDoorConnection::call sends them under the method's number, and the answer's hr comes back.
 * Functions that return data decode the outs only after a successful answer; checkVersion is the
 * exception. A ProtocolError while decoding becomes RPC_E_INVALID_DATA_, and the out parameters
 * keep their earlier values.
 */
#include "common/client/EngineCalls.h"

#include "idl/DoorMethods.h"

namespace enginecalls {

namespace {

using door::Method;

// Converts the enum to the wire number the connection sends. The numbering is defined by
// door::Method.
std::uint32_t m(Method method) { return static_cast<std::uint32_t>(method); }

}  // namespace

std::int32_t postEngineCommand(CDoorConnection& c, std::int32_t command, std::int32_t p1,
                               std::int32_t p2, std::int32_t p3, std::int32_t p4,
                               const std::string& parameter) {
    // All five numbers and the text travel together in one CommandArgs record. Only the hr of the
    // answer is kept.
    return c.call(m(Method::PostEngineCommand),
                  door::encodeArgs(door::CommandArgs{command, p1, p2, p3, p4, parameter}))
        .hr;
}

std::int32_t postEngineAbortCommand(CDoorConnection& c, std::int32_t atype) {
    return c.call(m(Method::PostEngineAbortCommand), door::encodeInt(atype)).hr;
}

std::int32_t postConfigItem(CDoorConnection& c, const std::string& key, const std::string& value) {
    return c.call(m(Method::PostConfigItem), door::encodeArgs(door::ConfigItemArgs{key, value})).hr;
}

std::int32_t readConfigItem(CDoorConnection& c, const std::string& key, std::string& value) {
    auto r = c.call(m(Method::ReadConfigItem), door::encodeText(key));
    // The outs of a failed call are never read, so value keeps whatever it held before.
    if (!r.succeeded()) return r.hr;
    try {
        value = door::decodeText(r.outs);
    } catch (const door::ProtocolError&) {
        // The engine answered successfully here, but its text could not be decoded. The caller
        // sees a failure, and value is left unchanged.
        return doorhr::RPC_E_INVALID_DATA_;
    }
    return r.hr;
}

std::int32_t postAdvise(CDoorConnection& c, const std::string& iid, const std::string& logpath) {
    return c.call(m(Method::PostAdvise), door::encodeArgs(door::AdviseArgs{iid, logpath})).hr;
}

std::int32_t getVideoSize(CDoorConnection& c, const std::string& file, std::int32_t& length,
                          std::int32_t& width, std::int32_t& height) {
    auto r = c.call(m(Method::GetVideoSize), door::encodeText(file));
    if (!r.succeeded()) return r.hr;
    try {
        // The decode finishes before any assignment, so a malformed answer leaves length, width
        // and height as they were.
        auto v = door::decodeVideoSize(r.outs);
        length = v.length;
        width = v.width;
        height = v.height;
    } catch (const door::ProtocolError&) {
        return doorhr::RPC_E_INVALID_DATA_;
    }
    return r.hr;
}

std::int32_t checkVersion(CDoorConnection& c, std::string& versionNumber) {
    auto r = c.call(m(Method::CheckVersion), door::encodeText(versionNumber));
    // The text comes back with either answer (empty after a refusal); a
    // connection failure leaves it alone.
    if (r.outs.empty()) return r.hr;
    // Unlike the other readers, this one decodes even when hr reports failure. That way a refusal
    // still delivers the emptied text.
    try {
        versionNumber = door::decodeText(r.outs);
    } catch (const door::ProtocolError&) {
        return doorhr::RPC_E_INVALID_DATA_;
    }
    return r.hr;
}

std::int32_t shutDownServer(CDoorConnection& c, std::int32_t reason) {
    return c.call(m(Method::ShutDownServer), door::encodeInt(reason)).hr;
}

std::int32_t advise(CDoorConnection& c, std::uint32_t& cookie) {
    // Advise sends no arguments. The cookie comes back as the only int in the outs and is
    // reinterpreted as unsigned, so a wire value of -1 becomes 4294967295.
    auto r = c.call(m(Method::Advise), {});
    if (!r.succeeded()) return r.hr;
    try {
        cookie = static_cast<std::uint32_t>(door::decodeInt(r.outs));
    } catch (const door::ProtocolError&) {
        return doorhr::RPC_E_INVALID_DATA_;
    }
    return r.hr;
}

std::int32_t unadvise(CDoorConnection& c, std::uint32_t cookie) {
    // The two casts round-trip, so the engine gets back exactly the bits that advise returned.
    return c.call(m(Method::Unadvise), door::encodeInt(static_cast<std::int32_t>(cookie))).hr;
}

}  // namespace enginecalls
