/*
 * Turns a stored hot-key setting into a Qt key sequence. The low byte goes through a table of
 * virtual-key codes, and bits 8 to 10 become Qt modifiers. name renders the sequence as the
 * platform's native text. A low byte with no mapping gives an empty sequence and an empty name,
 * even when modifier bits are set.
 */
#include "recorder/KeySetting.h"

namespace keysetting {

namespace {

constexpr int kShift = 0x100, kCtrl = 0x200, kAlt = 0x400;

// Qt key for a virtual-key code, 0 when there is none we map.
int qtKey(int vk) {
    // 0x70 to 0x87 is 24 codes, and Qt's F keys are consecutive, so 0x78 gives F9.
    if (vk >= 0x70 && vk <= 0x87) return Qt::Key_F1 + (vk - 0x70);  // F1..F24
    // Letters and digits use their own ASCII codes as virtual-key codes; lowercase letters are not
    // mapped.
    if (vk >= 'A' && vk <= 'Z') return Qt::Key_A + (vk - 'A');
    if (vk >= '0' && vk <= '9') return Qt::Key_0 + (vk - '0');
    switch (vk) {
        case 0x08: return Qt::Key_Backspace;
        case 0x09: return Qt::Key_Tab;
        case 0x0D: return Qt::Key_Return;
        case 0x13: return Qt::Key_Pause;
        case 0x1B: return Qt::Key_Escape;
        case 0x20: return Qt::Key_Space;
        case 0x21: return Qt::Key_PageUp;
        case 0x22: return Qt::Key_PageDown;
        case 0x23: return Qt::Key_End;
        case 0x24: return Qt::Key_Home;
        case 0x25: return Qt::Key_Left;
        case 0x26: return Qt::Key_Up;
        case 0x27: return Qt::Key_Right;
        case 0x28: return Qt::Key_Down;
        case 0x2C: return Qt::Key_Print;
        case 0x2D: return Qt::Key_Insert;
        case 0x2E: return Qt::Key_Delete;
        case 0x91: return Qt::Key_ScrollLock;
        default: return 0;
    }
}

int modifiers(int setting) {
    int m = 0;
    if (setting & kShift) m |= Qt::ShiftModifier;
    if (setting & kCtrl) m |= Qt::ControlModifier;
    if (setting & kAlt) m |= Qt::AltModifier;
    return m;
}

}  // namespace

QKeySequence sequence(int setting) {
    // For example, 0x178 has low byte 0x78, which gives F9, and bit 0x100, which gives Shift, so
    // name() reads as "Shift+F9".
    const int key = qtKey(setting & 0xFF);
    // A setting of 0, or any unmapped code, yields an empty sequence.
    if (key == 0) return {};
    return QKeySequence(QKeyCombination(Qt::KeyboardModifiers(modifiers(setting)), Qt::Key(key)));
}

QString name(int setting) {
    const QKeySequence s = sequence(setting);
    return s.isEmpty() ? QString() : s.toString(QKeySequence::NativeText);
}

}  // namespace keysetting
