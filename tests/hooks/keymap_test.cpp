// X keysyms to Windows virtual-key codes: stored hot keys keep their numbers.
#include <gtest/gtest.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "platform/InputMonitor.h"

namespace {

// One row of the translation table: the keysym handed to platform::virtualKeyFromKeysym, the code
// it must return, and a label that is printed when the row fails.
struct KeysymCase {
    unsigned long keysym;
    // Expected result, where 0 means the keysym has no code. The function keys run in one block,
    // so F1 is 112 and F24 is 112 + 23 = 135.
    int virtualKey;
    const char* name;
};

// Several keysyms share one code, so a stored hot key matches either key: Return and KP_Enter are
// both 13, Alt_R and ISO_Level3_Shift are both 165, and Home and KP_Home are both 36. Upper- and
// lower-case letters both give the capital letter, and punctuation takes its US-layout code.
const KeysymCase kKeysyms[] = {
    {XK_a, 'A', "a"}, {XK_z, 'Z', "z"}, {XK_A, 'A', "A"}, {XK_0, '0', "0"}, {XK_9, '9', "9"},
    {XK_F1, 112, "F1"}, {XK_F9, 120, "F9"}, {XK_F10, 121, "F10"}, {XK_F12, 123, "F12"},
    {XK_F13, 124, "F13"}, {XK_F24, 135, "F24"},
    {XK_Escape, 27, "Escape"}, {XK_Return, 13, "Return"}, {XK_KP_Enter, 13, "KP_Enter"},
    {XK_Tab, 9, "Tab"}, {XK_ISO_Left_Tab, 9, "ISO_Left_Tab"}, {XK_space, 32, "space"},
    {XK_BackSpace, 8, "BackSpace"},
    {XK_Left, 37, "Left"}, {XK_Up, 38, "Up"}, {XK_Right, 39, "Right"}, {XK_Down, 40, "Down"},
    {XK_Home, 36, "Home"}, {XK_End, 35, "End"}, {XK_Prior, 33, "Prior"}, {XK_Next, 34, "Next"},
    {XK_Insert, 45, "Insert"}, {XK_Delete, 46, "Delete"},
    {XK_Shift_L, 160, "Shift_L"}, {XK_Shift_R, 161, "Shift_R"}, {XK_Control_L, 162, "Control_L"},
    {XK_Control_R, 163, "Control_R"}, {XK_Alt_L, 164, "Alt_L"}, {XK_Alt_R, 165, "Alt_R"},
    {XK_ISO_Level3_Shift, 165, "AltGr"}, {XK_Super_L, 91, "Super_L"}, {XK_Super_R, 92, "Super_R"},
    {XK_Menu, 93, "Menu"}, {XK_Caps_Lock, 20, "Caps_Lock"}, {XK_Num_Lock, 144, "Num_Lock"},
    {XK_Scroll_Lock, 145, "Scroll_Lock"}, {XK_Print, 44, "Print"}, {XK_Pause, 19, "Pause"},
    {XK_KP_0, 96, "KP_0"}, {XK_KP_9, 105, "KP_9"}, {XK_KP_Multiply, 106, "KP_Multiply"},
    {XK_KP_Add, 107, "KP_Add"}, {XK_KP_Subtract, 109, "KP_Subtract"}, {XK_KP_Decimal, 110, "KP_Decimal"},
    {XK_KP_Divide, 111, "KP_Divide"}, {XK_KP_Home, 36, "KP_Home"}, {XK_KP_Delete, 46, "KP_Delete"},
    {XK_KP_Begin, 12, "KP_Begin"},
    {XK_semicolon, 0xBA, "semicolon"}, {XK_equal, 0xBB, "equal"}, {XK_comma, 0xBC, "comma"},
    {XK_minus, 0xBD, "minus"}, {XK_period, 0xBE, "period"}, {XK_slash, 0xBF, "slash"},
    {XK_grave, 0xC0, "grave"}, {XK_bracketleft, 0xDB, "bracketleft"}, {XK_backslash, 0xDC, "backslash"},
    {XK_bracketright, 0xDD, "bracketright"}, {XK_apostrophe, 0xDE, "apostrophe"}, {XK_less, 0xE2, "less"},
    {XF86XK_AudioMute, 0xAD, "AudioMute"}, {XF86XK_AudioPlay, 0xB3, "AudioPlay"},
    // No code: shifted symbols never sit at level 0 of a US key, other scripts'
    // letters have none of their own, and NoSymbol is nothing.
    {XK_colon, 0, "colon"}, {XK_odiaeresis, 0, "odiaeresis"}, {XK_Cyrillic_a, 0, "Cyrillic_a"},
    {0, 0, "NoSymbol"}, {XK_VoidSymbol, 0, "VoidSymbol"},
};

TEST(KeysymTranslation, MatchesTheUsLayoutVirtualKeys) {
    // EXPECT_EQ is not fatal, so every row is checked even after one fails, and the streamed name
    // tells which row it was.
    for (const auto& c : kKeysyms)
        EXPECT_EQ(platform::virtualKeyFromKeysym(c.keysym), c.virtualKey) << c.name;
}

}  // namespace
