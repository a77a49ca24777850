/*
 * Turns virtual-key presses into the text shown on screen. press folds modifier keys into the bits
 * of modifiers_ and release clears them. A typing key with at most Shift held is added to typed_,
 * which keeps its last 64 characters and shows its last 16. Any other key clears the typed text
 * and shows the modifier prefixes followed by the key's name. Typed and KeyName translate one code
 * each.
 */
#include "engine/capture/KeyLabel.h"

#include "platform/InputMonitor.h"

namespace {

namespace vk = platform::vk;
// One bit per modifier in modifiers_; several can be held at once.
constexpr int kShift = 1, kCtrl = 2, kAlt = 4, kWin = 8;
// Typed text kept for Backspace to take back; more than is ever shown.
constexpr std::size_t kTypedKept = 64;

int modifierBit(int key) {
    switch (key) {
    // 16, 17 and 18 are the Shift, Ctrl and Alt codes that name no side.
    case vk::LShift: case vk::RShift: case 16: return kShift;
    case vk::LControl: case vk::RControl: case 17: return kCtrl;
    case vk::LMenu: case vk::RMenu: case 18: return kAlt;
    case vk::LWin: case vk::RWin: return kWin;
    default: return 0;
    }
}

// The punctuation keys of a US keyboard: virtual key, plain, shifted.
struct Punctuation {
    int key;
    char plain, shifted;
};
constexpr Punctuation kPunctuation[] = {
    {186, ';', ':'}, {187, '=', '+'}, {188, ',', '<'}, {189, '-', '_'}, {190, '.', '>'}, {191, '/', '?'},
    {192, '`', '~'}, {219, '[', '{'}, {220, '\\', '|'}, {221, ']', '}'}, {222, '\'', '"'},
};

}  // namespace

char KeyLabel::Typed(int key, bool shift) {
    // Letter codes are the upper-case characters; without Shift 'A' becomes 'a'.
    if (key >= 'A' && key <= 'Z') return static_cast<char>(shift ? key : key - 'A' + 'a');
    // Shifted digits index the string by the digit: '3' gives '#'.
    if (key >= '0' && key <= '9') return shift ? ")!@#$%^&*("[key - '0'] : static_cast<char>(key);
    if (key >= vk::Numpad0 && key <= vk::Numpad0 + 9) return static_cast<char>('0' + key - vk::Numpad0);
    switch (key) {
    case vk::Space: return ' ';
    case vk::Multiply: return '*';
    case vk::Add: return '+';
    case vk::Subtract: return '-';
    case vk::Decimal: return '.';
    case vk::Divide: return '/';
    default: break;
    }
    for (const auto& p : kPunctuation)
        if (p.key == key) return shift ? p.shifted : p.plain;
    return 0;
}

std::string KeyLabel::KeyName(int key) {
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) return std::string(1, static_cast<char>(key));
    if (key >= vk::F1 && key <= vk::F24) return "F" + std::to_string(key - vk::F1 + 1);
    if (key >= vk::Numpad0 && key <= vk::Numpad0 + 9) return "Num" + std::to_string(key - vk::Numpad0);
    switch (key) {
    case vk::Back: return "Backspace";
    case vk::Tab: return "Tab";
    case vk::Return: return "Enter";
    case vk::Escape: return "Esc";
    case vk::Space: return "Space";
    case vk::Prior: return "PgUp";
    case vk::Next: return "PgDn";
    case vk::End: return "End";
    case vk::Home: return "Home";
    case vk::Left: return "Left";
    case vk::Up: return "Up";
    case vk::Right: return "Right";
    case vk::Down: return "Down";
    case vk::Insert: return "Ins";
    case vk::Delete: return "Del";
    case vk::Snapshot: return "PrtSc";
    case vk::Pause: return "Pause";
    case vk::Apps: return "Menu";
    case vk::Capital: return "CapsLock";
    default: break;
    }
    // Punctuation keys are named by their unshifted character, so 186 gives ";".
    if (const char c = Typed(key, false)) return std::string(1, c);
    return {};
}

void KeyLabel::clear() {
    modifiers_ = 0;
    typed_.clear();
    label_.clear();
}

void KeyLabel::showTyped() {
    // With 20 characters typed, this shows "..." followed by the last 16.
    if (typed_.size() <= kTypedShown) label_ = typed_;
    else label_ = "..." + typed_.substr(typed_.size() - kTypedShown);
}

bool KeyLabel::press(int key) {
    if (key == 0) return false;
    if (const int bit = modifierBit(key)) {
        modifiers_ |= bit;
        return false;
    }
    const bool shift = (modifiers_ & kShift) != 0;
    // Only Shift, or no modifier at all, counts as typing.
    if (!(modifiers_ & (kCtrl | kAlt | kWin))) {
        if (const char c = Typed(key, shift)) {
            typed_ += c;
            // Drops the oldest characters so at most kTypedKept remain.
            if (typed_.size() > kTypedKept) typed_.erase(0, typed_.size() - kTypedKept);
            showTyped();
            return true;
        }
        // A Backspace that empties the text, or that finds none, falls through and shows
        // "Backspace".
        if (key == vk::Back && !typed_.empty()) {
            typed_.pop_back();
            if (!typed_.empty()) {
                showTyped();
                return true;
            }
        }
    }
    // A combination or a named key: what was typed before is done with.
    typed_.clear();
    const std::string name = KeyName(key);
    if (name.empty()) return false;
    std::string combo;
    // The prefixes always come in this order, so Shift, Ctrl and T give "Ctrl+Shift+T".
    if (modifiers_ & kCtrl) combo += "Ctrl+";
    if (modifiers_ & kAlt) combo += "Alt+";
    if (modifiers_ & kShift) combo += "Shift+";
    if (modifiers_ & kWin) combo += "Super+";
    label_ = combo + name;
    return true;
}

// A key that is no modifier has bit 0, so this leaves the bits as they are.
void KeyLabel::release(int key) { modifiers_ &= ~modifierBit(key); }
