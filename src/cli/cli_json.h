#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Writes one JSON document, indented, as its parts are given. Strings are
// taken as UTF-8; bytes that are not valid UTF-8 are read as Latin-1, so the
// output is always valid JSON in UTF-8.
class cli_json_writer {
public:
    explicit cli_json_writer(std::ostream& out);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The name of the next member of the object being written.
    void key(const std::string& name);

    void value(const std::string& text);
    void value(const char* text);
    void value(std::uint64_t number);
    void value(unsigned int number) { value(static_cast<std::uint64_t>(number)); }
    void value(int number);
    void value(bool flag);
    // With three decimals, whatever the locale ("0.140"); not a finite
    // number: null.
    void value(double number);
    void null_value();
    // A value that is already one JSON document (such as a compact object),
    // written as it stands.
    void raw_value(const std::string& json);

    template <typename T> void member(const std::string& name, const T& v) {
        key(name);
        value(v);
    }

    // Ends the document with a line break.
    void finish();

    static std::string quoted(const std::string& text);

private:
    void before_value();
    void indent();

    std::ostream& out;
    // Per open container: whether it is an object, and whether it has members yet.
    std::vector<std::pair<bool, bool>> open;
    bool after_key = false;
};
