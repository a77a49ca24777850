// libFuzzer target: everything the engine does with bytes from a door client
// before a method runs. Any crash, sanitizer report or unexpected exception type
// is a finding; ProtocolError is the expected answer to bad input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "idl/DoorMethods.h"
#include "idl/DoorProtocol.h"

namespace {

void decodeArgsOfEveryMethod(const std::vector<std::uint8_t>& args) {
    auto attempt = [&](auto&& decode) {
        try {
            decode();
        } catch (const door::ProtocolError&) {
        }
    };
    attempt([&] { (void)door::decodeCommandArgs(args); });
    attempt([&] { (void)door::decodeConfigItemArgs(args); });
    attempt([&] { (void)door::decodeAdviseArgs(args); });
    attempt([&] { (void)door::decodeVideoSize(args); });
    attempt([&] { (void)door::decodeInt(args); });
    attempt([&] { (void)door::decodeText(args); });
    attempt([&] { door::decodeNone(args); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte splits the input into reads of varying size, as a socket would.
    door::FrameBuffer fb;
    const std::size_t step = size ? (data[0] % 64) + 1 : 1;
    try {
        for (std::size_t off = size ? 1 : 0; off < size; off += step) {
            const std::size_t n = size - off < step ? size - off : step;
            fb.append(data + off, n);
            while (auto frame = fb.next()) {
                const auto& payload = frame->second;
                if (frame->first.length != payload.size()) std::abort();
                try {
                    door::Request r = door::decodeRequest(payload.data(), payload.size());
                    decodeArgsOfEveryMethod(r.args);
                    // What the engine would send back must always encode.
                    (void)door::encode(door::Response{r.id, door::hr::E_INVALIDARG_, {}});
                } catch (const door::ProtocolError&) {
                }
                try {
                    door::Event e = door::decodeEvent(payload.data(), payload.size());
                    // A decoded event re-encodes to the same payload.
                    auto again = door::encode(e);
                    if (again.size() != door::kHeaderSize + payload.size()) std::abort();
                } catch (const door::ProtocolError&) {
                }
            }
        }
    } catch (const door::ProtocolError&) {
        // A bad header: the engine closes such a connection.
    }
    if (fb.buffered() > door::kHeaderSize + door::kMaxPayload + 64) std::abort();
    return 0;
}
