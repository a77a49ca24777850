/*
 * Pure checks and formatting for the share dialogs: splitting and checking tags, printing a size,
 * and building the mail link.
 */
#include "recorder/share/ShareChecks.h"

#include "platform/Text.h"

#include <sstream>
#include <vector>

namespace sharecheck {

Tags checkTags(const std::string& tags) {
    std::string work = tags;
    bool quoted = false;
    for (char& c : work) {
        // Blanks inside quotes become underscores so the split below keeps a quoted phrase whole:
        // a "b c",d yields a, "b_c" and d. An odd number of quotes returns Unbalanced.
        if (c == '"') quoted = !quoted;
        else if (quoted && c == ' ') c = '_';
    }
    if (quoted) return Tags::Unbalanced;
    std::vector<std::string> list;
    std::string cur;
    for (char c : work) {
        if (c == ' ' || c == ',') {
            if (!cur.empty()) list.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) list.push_back(cur);
    for (const std::string& t : list) {
        if (t.front() == '"') {
            if (t.size() < 2 || t.back() != '"') return Tags::Unbalanced;
            // The two quotes do not count against kMaxTag.
            if (t.size() > kMaxTag + 2) return Tags::TooLong;
        } else if (t.size() > kMaxTag) {
            return Tags::TooLong;
        }
    }
    return Tags::Ok;
}

std::string megabytes(std::uint64_t bytes) {
    std::ostringstream s;
    // Printed at the stream's default precision of six significant digits: 1572864 bytes prints
    // 1.5.
    s << static_cast<double>(bytes) / 1048576.0;
    return s.str();
}

std::string mailLink(const std::string& title, const std::string& bodyText, const std::string& address) {
    return "mailto:?subject=" + platform::percentEncode(title) + "&body=" + platform::percentEncode(bodyText + " " + address + "\r\n\r\n");
}

}  // namespace sharecheck
