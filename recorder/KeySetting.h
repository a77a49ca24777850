#pragma once
// Hot-key settings as stored: the virtual-key code in bits 0-7, modifiers in
// bits 8-10 (0x100 Shift, 0x200 Ctrl, 0x400 Alt).
#include <QKeySequence>
#include <QString>

namespace keysetting {

// "Shift+F9"; empty for 0 or a key without a name.
QString name(int setting);
// The same key for Qt's shortcuts; empty when it has no Qt key.
QKeySequence sequence(int setting);

}  // namespace keysetting
