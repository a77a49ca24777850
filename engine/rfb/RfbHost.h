#pragma once
// What the RFB client hands to the rest of the engine: log lines, client
// messages, frame-ready commands and the shared pointer. One place, so the
// protocol code can also run in a harness of its own (the fuzzer links a
// replacement of RfbHost.cpp).
#include <cstdint>
#include <string>

namespace rfb::host {

void Log(int level, const std::string& text);
bool LevelEnabled(int level);
// A client message on the main channel: code, P2 and a text.
void PostMessage(int code, int p2, const std::string& text = {});
// Frame-ready (origin 8, command 28) to the encoder's queue, when one is registered.
void PostFrameReady(std::int32_t p1, std::int32_t p2);
// Stop (origin 4) to the encoder's queue, when one is registered: no more pictures will come.
void StopEncoder();
void SetPointerPosition(int x, int y);
// pixels: width x height of 4 bytes (blue, green, red, any); mask: rows of
// (width + 7) / 8 bytes, most significant bit first.
void SetCursorShape(int hotX, int hotY, int width, int height, const std::uint8_t* pixels,
                    const std::uint8_t* mask);

}  // namespace rfb::host
