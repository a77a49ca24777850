// libFuzzer target: the language files (XLIFF, "LumLang.xml" and "LumLang_<culture>.xml"),
// read by every program at start and when the user picks another language. A crash or
// sanitizer report is a finding; so is a text list that ends in an empty slot or
// outgrows the numbers texts may have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/lang/CLanguageRes.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::unsetenv("DISPLAY");
    ::unsetenv("LUMORA_DATA_DIR");
    (void)fuzzsupport::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::writeInput("LumLang.xml", data, size);
    fuzzsupport::writeInput("LumLang_de-DE.xml", data, size);
    // English from the source texts, Swedish from the alternatives, German from its own file.
    for (const char* culture : {"en-US", "sv-SE", "de-DE"}) {
        CLanguageRes texts(culture, fuzzsupport::folder());
        for (int n : {0, 1, 2, 100, 65535, 65536}) {
            const std::u16string t = texts.text(n);
            if (t.empty()) std::abort();
            (void)texts.textUtf8(n);
        }
        for (const std::string& c : texts.cultures())
            if (!CLanguageRes::validCulture(c) && !c.empty()) (void)c.size();
    }
    return 0;
}
