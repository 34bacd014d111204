/*
 * Streams one JSON document to an ostream piece by piece, keeping a stack of open containers so
 * that commas, line breaks and two-space indents come out right without buffering. Each value call
 * first goes through before_value, which either consumes a pending key or writes the separator and
 * indent for an array element. key writes the separator itself and sets after_key, so the value
 * that follows is not separated again. Strings pass through quoted, which escapes them and
 * re-encodes bytes that are not valid UTF-8. Calls must nest as the document does: a key before
 * each object member, and an end call for each begin.
 */
#include "cli/cli_json.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
    // Lead bytes C0, C1 and F5 to FF, and bare continuation bytes 80 to BF, fall to the final else
    // and give 0.
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned int min = 0;
    unsigned int code = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        code = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        code = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        code = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is not valid, so it gives 0 and its bytes are
    // re-encoded one by one.
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (c & 0x3F);
    }
    // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values past
    // 0x10FFFF are refused too. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least
    // 0x80, so the result is 2.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

cli_json_writer::cli_json_writer(std::ostream& out) : out(out) {}

std::string cli_json_writer::quoted(const std::string& text) {
    std::string q = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b == '\\') {
            q += '\\';
            q += static_cast<char>(b);
            ++i;
        } else if (b == '\n') {
            q += "\\n";
            ++i;
        } else if (b == '\t') {
            q += "\\t";
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", b);
            q += escaped;
            ++i;
        } else if (b < 0x80) {
            q += static_cast<char>(b);
            ++i;
        } else if (std::size_t n = utf8_sequence(text, i)) {
            q.append(text, i, n);
            i += n;
        } else {
            // A Latin-1 byte, as UTF-8.
            q += static_cast<char>(0xC0 | (b >> 6));
            q += static_cast<char>(0x80 | (b & 0x3F));
            ++i;
        }
    }
    return q + "\"";
}

void cli_json_writer::indent() {
    // Two spaces per open container. When a container is closed, this is called after the pop, so
    // the closing bracket lines up with the line that opened it.
    out << '\n' << std::string(open.size() * 2, ' ');
}

void cli_json_writer::before_value() {
    if (after_key) {
        after_key = false;
        return;
    }
    if (open.empty())
        return;
    // Inside an object a value is allowed only right after key, and that case already returned
    // above.
    if (open.back().first)
        throw std::logic_error("JSON object member without a key");
    if (open.back().second)
        out << ',';
    open.back().second = true;
    indent();
}

void cli_json_writer::key(const std::string& name) {
    if (open.empty() || !open.back().first || after_key)
        throw std::logic_error("JSON key outside an object");
    if (open.back().second)
        out << ',';
    open.back().second = true;
    indent();
    out << quoted(name) << ": ";
    after_key = true;
}

void cli_json_writer::begin_object() {
    before_value();
    out << '{';
    open.emplace_back(true, false);
}

void cli_json_writer::begin_array() {
    before_value();
    out << '[';
    open.emplace_back(false, false);
}

void cli_json_writer::end_object() {
    // A container with no members closes on the same line, as {} or [].
    const bool had = open.back().second;
    open.pop_back();
    if (had)
        indent();
    out << '}';
}

void cli_json_writer::end_array() {
    const bool had = open.back().second;
    open.pop_back();
    if (had)
        indent();
    out << ']';
}

void cli_json_writer::value(const std::string& text) {
    before_value();
    out << quoted(text);
}

void cli_json_writer::value(const char* text) {
    value(std::string(text ? text : ""));
}

void cli_json_writer::value(std::uint64_t number) {
    before_value();
    out << number;
}

void cli_json_writer::value(int number) {
    before_value();
    out << number;
}

void cli_json_writer::value(bool flag) {
    before_value();
    out << (flag ? "true" : "false");
}

void cli_json_writer::value(double number) {
    if (!std::isfinite(number)) {
        null_value();
        return;
    }
    before_value();
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", number);
    // A decimal comma of the locale would not be JSON.
    for (char* c = text; *c; ++c)
        if (*c == ',')
            *c = '.';
    out << text;
}

void cli_json_writer::null_value() {
    before_value();
    out << "null";
}

void cli_json_writer::raw_value(const std::string& json) {
    before_value();
    out << json;
}

void cli_json_writer::finish() {
    out << '\n';
}
