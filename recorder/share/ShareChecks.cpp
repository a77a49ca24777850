#include "recorder/share/ShareChecks.h"

#include <sstream>
#include <vector>

namespace sharecheck {

Tags checkTags(const std::string& tags) {
    std::string work = tags;
    bool quoted = false;
    for (char& c : work) {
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
            if (t.size() > kMaxTag + 2) return Tags::TooLong;
        } else if (t.size() > kMaxTag) {
            return Tags::TooLong;
        }
    }
    return Tags::Ok;
}

std::string megabytes(std::uint64_t bytes) {
    std::ostringstream s;
    s << static_cast<double>(bytes) / 1048576.0;
    return s.str();
}

std::string percentEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string mailLink(const std::string& title, const std::string& bodyText, const std::string& address) {
    return "mailto:?subject=" + percentEncode(title) + "&body=" + percentEncode(bodyText + " " + address + "\r\n\r\n");
}

}  // namespace sharecheck
