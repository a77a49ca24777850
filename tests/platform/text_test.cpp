// UTF-8 / UTF-16 conversion: round trips, and "?" for what cannot be converted.
#include <gtest/gtest.h>

#include "platform/Text.h"

TEST(Text, RoundTripsEveryPlane) {
    const std::string s = "abc \xC3\xA5\xC3\xA4\xC3\xB6 \xE2\x82\xAC \xF0\x9F\x8E\xA5";  // åäö € 🎥
    const std::u16string u = platform::utf8ToUtf16(s);
    EXPECT_EQ(u, u"abc åäö € 🎥");
    EXPECT_EQ(platform::utf16ToUtf8(u), s);
}

TEST(Text, InvalidInputBecomesQuestionMarks) {
    struct Case { std::string in; std::u16string out; };
    const Case cases[] = {
        {"a\xFF" "b", u"a?b"},                 // not a lead byte
        {"a\xC3", u"a?"},                      // truncated sequence
        {"\xC0\xAF", u"??"},                   // overlong "/"
        {"\xED\xA0\x80", u"???"},              // encoded surrogate
        {"\xF4\x90\x80\x80", u"????"},         // beyond U+10FFFF
        {"x\xE2\x82" "y", u"x??y"},       // sequence cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::utf8ToUtf16(c.in), c.out) << c.in;
        EXPECT_EQ(platform::sanitizeUtf8(c.in), platform::utf16ToUtf8(c.out));
    }
    EXPECT_EQ(platform::sanitizeUtf8("ok\xFFok"), "ok?ok");
}

TEST(Text, LoneSurrogatesBecomeQuestionMarks) {
    std::u16string lone = u"a";
    lone += char16_t(0xD800);
    lone += u"b";
    lone += char16_t(0xDC00);
    EXPECT_EQ(platform::utf16ToUtf8(lone), "a?b?");
}
