#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

// The readers' log lines go nowhere here.
void logLine(int, std::string_view) {}
void logLine(int, std::u16string_view) {}

namespace fuzzsupport {

const std::string& folder() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-fuzz-XXXXXX";
        if (!::mkdtemp(t.data())) std::abort();
        // Settings and work files go below here, never into the real home.
        ::setenv("HOME", t.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (t + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (t + "/config").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fuzzsupport::folder(), ec);
        });
        return new std::string(t + "/");
    }();
    return *dir;
}

std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string path = folder() + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

}  // namespace fuzzsupport
