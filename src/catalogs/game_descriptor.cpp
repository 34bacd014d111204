/*
 * Gives a found game owned copies of its name and developer, which are freed when the descriptor
 * is destroyed.
 */
#include "catalogs/game_descriptor.h"
#include "catalogs/game_catalog.h"

#include <cstring>
#include <memory>

namespace {

std::unique_ptr<char[]> copy_string(const char* text) {
    if (!text)
        text = "";
    std::size_t size = std::strlen(text) + 1;
    std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), text, size);
    return copy;
}

} // namespace

game_catalog::~game_catalog() = default;

game_descriptor::game_descriptor(const char* name_text, const char* developer_text) {
    // Both copies stay in unique_ptr until both exist, so a failed second allocation does not leak
    // the first.
    std::unique_ptr<char[]> name_copy = copy_string(name_text);
    std::unique_ptr<char[]> developer_copy = copy_string(developer_text);
    name = name_copy.release();
    developer = developer_copy.release();
}

game_descriptor::~game_descriptor() {
    delete[] name;
    delete[] developer;
}
