#pragma once

#include <exception>
#include <string>

// The text of the exception an operation throws, or "(no exception)".
template <typename F> std::string error_of(F&& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}
