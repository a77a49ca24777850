#pragma once
// Language texts as Qt strings: the UI never translates through Qt's tr().
#include <QString>

#include "common/lang/CLanguageRes.h"

inline QString langText(const CLanguageRes& res, int n) {
    const std::u16string t = res.text(n);
    return QString::fromUtf16(t.data(), static_cast<qsizetype>(t.size()));
}
