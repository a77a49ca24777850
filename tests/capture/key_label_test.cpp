// What the video shows for a sequence of keys: combinations, named keys, typed
// text cut to its last characters, Backspace, and the overlay's timing and
// password-prompt silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capture/KeyLabel.h"
#include "engine/capture/KeyOverlay.h"
#include "platform/InputMonitor.h"
#include "platform/PasswordPrompt.h"

namespace {

namespace vk = platform::vk;

// +K: key down, -K: key up; anything else: down and up.
struct Step {
    int key;
    int how;  // 1 down, -1 up, 0 both
};
// Helpers for one press, one release, or a tap that the test loop turns into a press then a
// release.
Step down(int k) { return {k, 1}; }
Step up(int k) { return {k, -1}; }
Step tap(int k) { return {k, 0}; }

// Letters are tapped by their upper-case code, capitals inside a left-Shift press, space and
// digits by their codes and '.' as 190; any other character is dropped.
std::vector<Step> typed(const std::string& text) {
    std::vector<Step> s;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') s.push_back(tap(c - 'a' + 'A'));
        else if (c >= 'A' && c <= 'Z') s.insert(s.end(), {down(vk::LShift), tap(c), up(vk::LShift)});
        else if (c == ' ') s.push_back(tap(vk::Space));
        else if (c >= '0' && c <= '9') s.push_back(tap(c));
        else if (c == '.') s.push_back(tap(190));
    }
    return s;
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string label;
};

TEST(KeyLabel, SequencesGiveTheirLabels) {
    // The long text case expects the last 15 characters, "brown fox jumps", after "... ";
    // Ctrl+Alt+Del never releases its modifiers.
    const Case cases[] = {
        {"nothing", {}, ""},
        {"a modifier alone", {down(vk::LControl)}, ""},
        {"Ctrl+Shift+T", {down(vk::LControl), down(vk::RShift), tap('T'), up(vk::RShift), up(vk::LControl)}, "Ctrl+Shift+T"},
        {"Alt+F4", {down(vk::LMenu), tap(vk::F1 + 3), up(vk::LMenu)}, "Alt+F4"},
        {"Super+E", {down(vk::LWin), tap('E'), up(vk::LWin)}, "Super+E"},
        {"Ctrl+Alt+Del", {down(vk::RControl), down(vk::RMenu), tap(vk::Delete)}, "Ctrl+Alt+Del"},
        {"typed text", typed("Hello world"), "Hello world"},
        {"shifted digits and punctuation", {down(vk::LShift), tap('1'), up(vk::LShift), tap(190), tap(188)}, "!.,"},
        {"long text keeps its end", typed("the quick brown fox jumps"), "... brown fox jumps"},
        {"backspace takes back", [] {
             // Backspace takes the 't' off "cat" before 'R' is typed, giving "car".
             auto s = typed("cat");
             s.push_back(tap(vk::Back));
             s.push_back(tap('R'));
             return s;
         }(), "car"},
        {"backspace of everything names it", {tap('A'), tap(vk::Back)}, "Backspace"},
        {"Enter ends the text", [] {
             auto s = typed("ls");
             s.push_back(tap(vk::Return));
             return s;
         }(), "Enter"},
        {"typing after a combination starts anew", [] {
             // Ctrl+S comes first, so the expected label shows the combination replaced by the
             // typed text.
             std::vector<Step> s{down(vk::LControl), tap('S'), up(vk::LControl)};
             auto t = typed("ok");
             s.insert(s.end(), t.begin(), t.end());
             return s;
         }(), "ok"},
        {"Shift+Tab", {down(vk::LShift), tap(vk::Tab), up(vk::LShift)}, "Shift+Tab"},
        {"released modifiers no longer count", {down(vk::LControl), up(vk::LControl), tap('X')}, "x"},
        {"a key without a code shows nothing", {tap('A'), tap(0)}, "a"},
    };
    for (const Case& c : cases) {
        // A fresh KeyLabel per case keeps one sequence from leaking into the next.
        KeyLabel label;
        for (const Step& s : c.steps) {
            // A tap (how 0) runs both branches, press before release.
            if (s.how >= 0) label.press(s.key);
            if (s.how <= 0) label.release(s.key);
        }
        // The case name goes with each failure, since all cases share one test.
        EXPECT_EQ(label.text(), c.label) << c.name;
    }
}

// KeyOverlay is one shared instance, so the test starts it off and leaves it off. Times are ms:
// the ring's age at 1300 is 1300 - 1200 = 100, the ring is gone kRingMs after the click, and the
// label lasts kLabelMs after the last key at 1010, not after the Ctrl press.
TEST(KeyOverlay, LabelAndRingsLastTheirMomentAndPromptsHideKeys) {
    KeyOverlay& o = KeyOverlay::instance();
    o.start(false);
    o.key('A', true, false, 1000);
    o.click(1000);
    EXPECT_TRUE(o.view(1000).empty()) << "shown while the option is off";

    o.start(true);
    o.key(vk::LControl, true, false, 1000);
    o.key('C', true, false, 1010);
    o.click(1200);
    auto v = o.view(1300);
    EXPECT_EQ(v.label, "Ctrl+C");
    ASSERT_EQ(v.rings.size(), 1u);
    EXPECT_EQ(v.rings[0], 100);
    EXPECT_TRUE(o.view(1200 + KeyOverlay::kRingMs).rings.empty());
    EXPECT_EQ(o.view(1010 + KeyOverlay::kLabelMs - 1).label, "Ctrl+C");
    EXPECT_EQ(o.view(1010 + KeyOverlay::kLabelMs).label, "");

    // A password prompt takes the label away at once and shows nothing typed there.
    o.key('X', true, false, 2000);
    o.key('X', true, true, 2100);
    EXPECT_EQ(o.view(2100).label, "");
    o.start(false);
}

// Prompts are told from window class and title: a terminal whose title asks for a sudo password
// counts, the same terminal with a shell title does not, and empty strings do not.
TEST(PasswordPrompt, WindowsJudgedByClassAndTitle) {
    struct W {
        const char* cls;
        const char* title;
        bool prompt;
    };
    const W windows[] = {
        {"pinentry-gtk-2 Pinentry-gtk-2", "", true},
        {"ssh-askpass SshAskpass", "OpenSSH", true},
        {"polkit-gnome-authentication-agent-1 Polkit-gnome-authentication-agent-1", "", true},
        {"gcr-prompter Gcr-prompter", "Unlock Keyring", true},
        {"xterm XTerm", "sudo: Password for alice", true},
        {"firefox Firefox", "Enter your passphrase", true},
        {"xterm XTerm", "alice@host: ~", false},
        {"gedit Gedit", "notes.txt", false},
        {"", "", false},
    };
    for (const W& w : windows)
        EXPECT_EQ(platform::PasswordPrompt::LooksLikePrompt(w.cls, w.title), w.prompt) << w.cls << " / " << w.title;
}

}  // namespace
