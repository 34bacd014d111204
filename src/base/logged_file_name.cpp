#include "base/logged_file_name.h"

#include <algorithm>
#include <cstdio>

const char* const LOGGED_FILE_NAME_OPENING = "file \"";

namespace {

// The length of LOGGED_FILE_NAME_OPENING: the four letters, a space and the quote.
const std::size_t OPENING_LENGTH = 6;

// The length of the valid UTF-8 sequence at s[i] (with its code point), or 0.
std::size_t utf8_sequence(const std::string& s, std::size_t i, unsigned int* code) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned int low = 0x80, high = 0xBF;
    // The ranges follow well-formed UTF-8. C0, C1, F5 and above, and lone continuation bytes start
    // no sequence. Example: "é" is C3 A9, so n is 2, code starts at 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        *code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        *code = b & 0x0F;
        // Only the second byte has narrower bounds. They rule out overlong forms after E0 and F0,
        // and code points above 0x10FFFF after F4.
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        *code = b & 0x07;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
            return 0;
        *code = (*code << 6) | (c & 0x3F);
    }
    return n;
}

// Characters of Unicode that would break a line or reorder the text around
// them: the C1 controls, the line and paragraph separators, and the marks,
// embeddings, overrides and isolates of direction.
bool unicode_control(unsigned int code) {
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void append_utf8(std::string& out, unsigned int code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The number of `digits` hex digits at text[i], or -1.
long hex_at(const std::string& text, std::size_t i, std::size_t digits) {
    if (i + digits > text.size())
        return -1;
    long value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const int d = hex_digit(text[i + k]);
        if (d < 0)
            return -1;
        value = value * 16 + d;
    }
    return value;
}

bool word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

std::string logged_file_name(const std::string& path) {
    std::string out = LOGGED_FILE_NAME_OPENING;
    char escape[8];
    for (std::size_t i = 0; i < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x80) {
            ++i;
            // A backslash must itself be escaped, or find_logged_file_name would read the
            // character after it as an escape.
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
            continue;
        }
        unsigned int code = 0;
        const std::size_t n = utf8_sequence(path, i, &code);
        // A byte that starts no valid sequence is escaped on its own, and the scan retries at the
        // next byte. A truncated sequence therefore gives one \xHH per byte.
        if (n == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
            ++i;
        } else if (unicode_control(code)) {
            std::snprintf(escape, sizeof escape, "\\u%04X", code);
            out += escape;
            i += n;
        } else {
            out.append(path, i, n);
            i += n;
        }
    }
    out += '"';
    return out;
}

std::string text_naming_logged_files(const std::string& text,
                                     const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    // Empty paths are dropped, since they would match at every word boundary.
    for (const std::string& p : paths)
        if (!p.empty())
            names.push_back(p);
    // The longest first: a path that begins another is not taken for it.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string* found = nullptr;
        // A path counts only as a whole word. It must start the text or follow a space, and end
        // the text or come before ':', ',' or a space. With the paths "/tmp/my" and "/tmp/my
        // file", "cannot read /tmp/my file: …" becomes "cannot read file "/tmp/my file": …"
        // because the longer path is tried first.
        if (i == 0 || text[i - 1] == ' ') {
            for (const std::string& name : names) {
                const std::size_t after = i + name.size();
                if (text.compare(i, name.size(), name) == 0 &&
                    (after == text.size() || text[after] == ':' || text[after] == ',' ||
                     text[after] == ' ')) {
                    found = &name;
                    break;
                }
            }
        }
        if (found) {
            out += logged_file_name(*found);
            i += found->size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool find_logged_file_name(const std::string& text, std::size_t from, logged_file_name_at* found) {
    for (std::size_t at = text.find(LOGGED_FILE_NAME_OPENING, from); at != std::string::npos;
         at = text.find(LOGGED_FILE_NAME_OPENING, at + 1)) {
        // An opening inside a word is skipped. "profile "x"" contains the opening, but after the
        // letter 'o'.
        if (at > 0 && word_character(text[at - 1]))
            continue;
        std::string path;
        std::size_t i = at + OPENING_LENGTH;
        while (i < text.size() && text[i] != '"' && text[i] != '\n') {
            // A backslash that ends the text is kept as a plain character.
            if (text[i] != '\\' || i + 1 >= text.size()) {
                path += text[i++];
                continue;
            }
            const char e = text[i + 1];
            i += 2;
            long value = -1;
            if (e == 'n') {
                path += '\n';
            } else if (e == 'r') {
                path += '\r';
            } else if (e == 't') {
                path += '\t';
            } else if (e == 'x' && (value = hex_at(text, i, 2)) >= 0) {
                path += static_cast<char>(value);
                i += 2;
            } else if (e == 'u' && (value = hex_at(text, i, 4)) >= 0) {
                append_utf8(path, static_cast<unsigned int>(value));
                i += 4;
            } else if (e == '\n') {
                // A line that ends in the middle of an escape ends the name.
                i -= 1;
            } else {
                // Any other escaped character stands for itself, which undoes the backslash before
                // a quote or a backslash.
                path += e;
            }
        }
        found->begin = at;
        // The name runs past its closing quote when there is one. A name left open stops at the
        // line's end or the text's end, without the quote.
        found->end = i < text.size() && text[i] == '"' ? i + 1 : i;
        found->path = path;
        return true;
    }
    return false;
}
