/*
 * Builds and reads the byte layouts of the door methods' arguments and outs through Writer and
 * Reader. Each encoder writes its fields in a fixed order, and the matching decoder reads them in
 * that same order and ends with finish, so a layout changed on one side only breaks every peer.
 */
#include "idl/DoorMethods.h"

namespace door {

std::vector<std::uint8_t> encodeArgs(const CommandArgs& a) {
    Writer w;
    // Five integers, then the text; decodeCommandArgs reads back in exactly this order.
    w.i32(a.command).i32(a.p1).i32(a.p2).i32(a.p3).i32(a.p4).text(a.parameter);
    return w.payload();
}

std::vector<std::uint8_t> encodeArgs(const ConfigItemArgs& a) {
    Writer w;
    w.text(a.key).text(a.value);
    return w.payload();
}

std::vector<std::uint8_t> encodeArgs(const AdviseArgs& a) {
    Writer w;
    w.text(a.iid).text(a.logpath);
    return w.payload();
}

std::vector<std::uint8_t> encodeArgs(const VideoSize& a) {
    Writer w;
    w.i32(a.length).i32(a.width).i32(a.height);
    return w.payload();
}

std::vector<std::uint8_t> encodeInt(std::int32_t v) {
    Writer w;
    w.i32(v);
    return w.payload();
}

std::vector<std::uint8_t> encodeText(std::string_view s) {
    Writer w;
    w.text(s);
    return w.payload();
}

CommandArgs decodeCommandArgs(const std::vector<std::uint8_t>& b) {
    Reader r(b);
    CommandArgs a;
    // One read per statement keeps the order fixed; reads passed as arguments of one call would
    // have no set order.
    a.command = r.i32();
    a.p1 = r.i32();
    a.p2 = r.i32();
    a.p3 = r.i32();
    a.p4 = r.i32();
    a.parameter = r.text();
    // Bytes left after the last field make the whole decode fail instead of being ignored.
    r.finish();
    return a;
}

ConfigItemArgs decodeConfigItemArgs(const std::vector<std::uint8_t>& b) {
    Reader r(b);
    ConfigItemArgs a;
    a.key = r.text();
    a.value = r.text();
    r.finish();
    return a;
}

AdviseArgs decodeAdviseArgs(const std::vector<std::uint8_t>& b) {
    Reader r(b);
    AdviseArgs a;
    a.iid = r.text();
    a.logpath = r.text();
    r.finish();
    return a;
}

VideoSize decodeVideoSize(const std::vector<std::uint8_t>& b) {
    Reader r(b);
    VideoSize v;
    v.length = r.i32();
    v.width = r.i32();
    v.height = r.i32();
    r.finish();
    return v;
}

std::int32_t decodeInt(const std::vector<std::uint8_t>& b) {
    Reader r(b);
    std::int32_t v = r.i32();
    r.finish();
    return v;
}

std::string decodeText(const std::vector<std::uint8_t>& b) {
    Reader r(b);
    std::string s = r.text();
    r.finish();
    return s;
}

// Only an empty payload passes; any byte at all fails through finish.
void decodeNone(const std::vector<std::uint8_t>& b) { Reader(b).finish(); }

}  // namespace door
