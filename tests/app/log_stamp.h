#pragma once

#include <cctype>
#include <cstring>
#include <string>

// Helpers to read "log.txt": every entry opens with a line feed and the time
// in the C locale's "%c" form, "Www Mmm dd hh:mm:ss yyyy" (day padded with a
// space), followed by ": ".

inline bool is_log_stamp(const std::string& s, size_t at) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const size_t length = 24;
    if (s.size() < at + length)
        return false;
    const std::string stamp = s.substr(at, length);
    auto one_of = [&](const char* const* names, size_t count, size_t pos) {
        for (size_t i = 0; i < count; ++i)
            if (stamp.compare(pos, 3, names[i]) == 0)
                return true;
        return false;
    };
    auto digits = [&](size_t pos, size_t n) {
        for (size_t i = pos; i < pos + n; ++i)
            if (!std::isdigit(static_cast<unsigned char>(stamp[i])))
                return false;
        return true;
    };
    return one_of(days, 7, 0) && stamp[3] == ' ' && one_of(months, 12, 4) && stamp[7] == ' ' &&
           (stamp[8] == ' ' || (stamp[8] >= '1' && stamp[8] <= '3')) && digits(9, 1) &&
           stamp[10] == ' ' && digits(11, 2) && stamp[13] == ':' && digits(14, 2) &&
           stamp[16] == ':' && digits(17, 2) && stamp[19] == ' ' && digits(20, 4);
}

// Replaces each "\n<stamp>: " by "\nT: " so that the rest compares exactly; a
// malformed stamp stays and makes the comparison fail.
inline std::string without_log_stamps(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\n' && is_log_stamp(text, i + 1) && text.compare(i + 25, 2, ": ") == 0) {
            out += "\nT: ";
            i += 27;
        } else {
            out += text[i++];
        }
    }
    return out;
}
