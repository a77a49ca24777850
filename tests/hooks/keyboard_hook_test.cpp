// The keyboard hook on real key events: which releases are hot keys (45 to the
// main queue), which count as typing (46 to the encoder queue), and Escape.
#include <cctype>
#include <vector>

#include "HookFixture.h"

namespace {

struct Step {
    KeySym key;
    bool down;
};

struct KeyCase {
    const char* name;
    std::vector<Step> steps;
    // Overrides of the default hot keys (0 leaves one as it is).
    int zoomKey, pauseKey, zoomLockKey, annotationKey;
    std::vector<Rec> main;
    std::vector<Rec> encoder;
};

std::ostream& operator<<(std::ostream& o, const KeyCase& c) { return o << c.name; }

constexpr int kF9 = 120, kF10 = 121, kF12 = 123;
constexpr int kShift = codes::mod::Shift, kCtrl = codes::mod::Ctrl, kAlt = codes::mod::Alt;

std::vector<Step> press(std::vector<KeySym> held, KeySym key) {
    std::vector<Step> s;
    for (KeySym k : held) s.push_back({k, true});
    s.push_back({key, true});
    s.push_back({key, false});
    for (auto it = held.rbegin(); it != held.rend(); ++it) s.push_back({*it, false});
    return s;
}

const std::vector<KeyCase> kCases = {
    {"F9 alone is the zoom key", press({}, XK_F9), 0, 0, 0, 0, {hotKey(kF9, 0)}, {typing()}},
    // Shift down sets bit 0; F9 up types and matches with 1; Shift up types and clears it.
    {"Shift+F9 is the zoom-lock key", press({XK_Shift_L}, XK_F9), 0, 0, 0, 0,
     {hotKey(kF9, kShift)}, {typing(), typing()}},
    {"right Shift counts as Shift", press({XK_Shift_R}, XK_F12), 0, 0, 0, 0,
     {hotKey(kF12, kShift)}, {typing(), typing()}},
    // Windows reports F10 as a system key: a hot key, but no typing.
    {"F10 alone is the pause key without typing", press({}, XK_F10), 0, 0, 0, 0, {hotKey(kF10, 0)}, {}},
    {"an extra modifier matches nothing", press({XK_Control_L}, XK_F9), 0, 0, 0, 0, {},
     {typing(), typing()}},
    {"a plain letter only types", press({}, XK_a), 0, 0, 0, 0, {}, {typing()}},
    {"Ctrl+Alt+A configured", press({XK_Control_L, XK_Alt_L}, XK_a), 0, 0, 0, (kCtrl | kAlt) << 8 | 'A',
     {hotKey('A', kCtrl | kAlt)}, {typing(), typing(), typing()}},
    {"right Ctrl and right Alt count too", press({XK_Control_R, XK_Alt_R}, XK_F9), (kCtrl | kAlt) << 8 | kF9,
     0, 0, 0, {hotKey(kF9, kCtrl | kAlt)}, {typing(), typing(), typing()}},
    {"Shift+Ctrl+Alt sets all three bits", press({XK_Shift_L, XK_Control_L, XK_Alt_L}, XK_F9),
     (kShift | kCtrl | kAlt) << 8 | kF9, 0, 0, 0, {hotKey(kF9, kShift | kCtrl | kAlt)},
     {typing(), typing(), typing(), typing()}},
    // Keys let go while Alt (without Ctrl) is held are system keys, Alt itself too.
    {"Alt combinations do not type", press({XK_Alt_L}, XK_F9), kAlt << 8 | kF9, 0, 0, 0,
     {hotKey(kF9, kAlt)}, {}},
    // The match comes before the modifier's bit is cleared.
    {"a modifier can itself be a hot key", press({}, XK_Shift_L), 0, kShift << 8 | 160, 0, 0,
     {hotKey(160, kShift)}, {typing()}},
    // The state machine decides which hot key it was; the hook posts once.
    {"two hot keys on one key post once", press({}, XK_F9), 0, kF9, 0, 0, {hotKey(kF9, 0)}, {typing()}},
    {"a letter hot key", press({}, XK_z), 0, 0, 0, 'Z', {hotKey('Z', 0)}, {typing()}},
    {"OEM punctuation by its US code", press({XK_Control_L}, XK_semicolon), kCtrl << 8 | 0xBA, 0, 0, 0,
     {hotKey(0xBA, kCtrl)}, {typing(), typing()}},
};

class KeyReleases : public HookTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyReleases, ProduceTheirNotices) {
    const KeyCase& c = GetParam();
    if (c.zoomKey) config.zoomKey = c.zoomKey;
    if (c.pauseKey) config.pauseKey = c.pauseKey;
    if (c.zoomLockKey) config.zoomLockKey = c.zoomLockKey;
    if (c.annotationKey) config.annotationKey = c.annotationKey;
    ASSERT_NO_FATAL_FAILURE(startHooks());
    for (const Step& s : c.steps) inject->key(s.key, s.down);
    settle();
    EXPECT_EQ(mainGot, c.main);
    EXPECT_EQ(encoderGot, c.encoder);
    EXPECT_TRUE(messagesGot.empty());
    EXPECT_EQ(hooks->Keyboard().Modifiers(), 0) << "every modifier was let go";
}

INSTANTIATE_TEST_SUITE_P(Table, KeyReleases, ::testing::ValuesIn(kCases), [](const auto& param) {
    std::string n;
    for (const char* p = param.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

using KeyboardHook = HookTest;

TEST_F(KeyboardHook, EscapeDownTellsTheClientAndItsReleaseTypes) {
    ASSERT_NO_FATAL_FAILURE(startHooks());
    inject->key(XK_Escape, true);
    settle();
    EXPECT_EQ(messagesGot, (std::vector<std::pair<int, int>>{{codes::chan::Main, codes::msg::EndAnnotating}}));
    EXPECT_TRUE(encoderGot.empty());
    EXPECT_TRUE(mainGot.empty());

    clearGot();
    inject->key(XK_Escape, false);
    settle();
    EXPECT_TRUE(messagesGot.empty());
    EXPECT_EQ(encoderGot, std::vector<Rec>{typing()});
    EXPECT_TRUE(mainGot.empty());
}

TEST_F(KeyboardHook, ModifierHeldBeforeInstallIsUnknownUntilPressedAgain) {
    inject->key(XK_Shift_L, true);
    ASSERT_NO_FATAL_FAILURE(startHooks());
    inject->tap(XK_F9);
    inject->key(XK_Shift_L, false);
    settle();
    EXPECT_EQ(mainGot, std::vector<Rec>{hotKey(kF9, 0)});

    clearGot();
    inject->key(XK_Shift_L, true);
    inject->tap(XK_F9);
    inject->key(XK_Shift_L, false);
    settle();
    EXPECT_EQ(mainGot, std::vector<Rec>{hotKey(kF9, kShift)});
}

TEST_F(KeyboardHook, TypingGoesToTheEncoderQueueRegisteredAtThatMoment) {
    ASSERT_NO_FATAL_FAILURE(startHooks());
    CcmdQueue laterEncoder("LaterEncoderQueue");
    ASSERT_TRUE(CServerShared::instance().registerQueues(&mainQueue, &laterEncoder));
    inject->tap(XK_a);
    settle();  // the marker click still goes to the queue the mouse hook took at install
    EXPECT_EQ(takeAll(laterEncoder), std::vector<Rec>{typing()});
    EXPECT_TRUE(encoderGot.empty());

    // No encoder queue at all: the notice is dropped, hot keys still work.
    ASSERT_TRUE(CServerShared::instance().registerQueues(&mainQueue, nullptr));
    clearGot();
    inject->tap(XK_F9);
    settle();
    EXPECT_EQ(mainGot, std::vector<Rec>{hotKey(kF9, 0)});
    EXPECT_TRUE(encoderGot.empty());
    EXPECT_TRUE(takeAll(laterEncoder).empty());
}

TEST_F(KeyboardHook, WithoutAMainQueueHotKeysPostNothing) {
    ASSERT_TRUE(CServerShared::instance().registerQueues(nullptr, &encoderQueue));
    ASSERT_NO_FATAL_FAILURE(startHooks());
    inject->tap(XK_F9);
    settle();
    EXPECT_TRUE(mainGot.empty());
    EXPECT_EQ(encoderGot, std::vector<Rec>{typing()});
}

TEST_F(KeyboardHook, KeypadKeysFollowNumLock) {
    config.zoomKey = 36;       // Home: keypad 7 with Num Lock off
    config.zoomLockKey = 103;  // keypad 7 with Num Lock on
    ASSERT_NO_FATAL_FAILURE(startHooks());
    inject->tap(XK_KP_Home);
    settle();
    EXPECT_EQ(mainGot, std::vector<Rec>{hotKey(36, 0)});

    clearGot();
    inject->tap(XK_Num_Lock);
    inject->tap(XK_KP_Home);
    inject->tap(XK_Num_Lock);
    settle();
    EXPECT_EQ(mainGot, std::vector<Rec>{hotKey(103, 0)});
}

TEST_F(KeyboardHook, KeysFollowAChangedKeyboardMapping) {
    config.zoomKey = 'Q';
    ASSERT_NO_FATAL_FAILURE(startHooks());
    // The key that typed F8 now types q.
    const KeyCode code = inject->remapKey(XK_F8, XK_q);
    inject->keyCode(code, true);
    inject->keyCode(code, false);
    settle();
    EXPECT_EQ(mainGot, std::vector<Rec>{hotKey('Q', 0)});
}

}  // namespace
