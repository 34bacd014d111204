/*
 * Manages the descriptor's pointer arrays: each chip holds num_blocks block pointers and the
 * cartridge holds num_chips chip pointers, all starting null. The copy constructors deep-copy each
 * non-null entry. Copying a chip recurses into its blocks through copy_entries. The destructors
 * delete each entry and then the array.
 */
#include "cartridges/cartridge_descriptor.h"

namespace {

template <typename T> T** make_entries(unsigned int n) {
    // A count of 0 gives a null array, which delete_entries accepts.
    if (n == 0)
        return nullptr;
    T** entries = new T*[n];
    for (unsigned int i = 0; i < n; ++i)
        entries[i] = nullptr;
    return entries;
}

template <typename T> void delete_entries(T** entries, unsigned int n) {
    if (!entries)
        return;
    for (unsigned int i = 0; i < n; ++i)
        delete entries[i];
    delete[] entries;
}

template <typename T> T** copy_entries(T* const* source, unsigned int n) {
    T** entries = make_entries<T>(n);
    try {
        for (unsigned int i = 0; i < n; ++i)
            entries[i] = source[i] ? new T(*source[i]) : nullptr;
    } catch (...) {
        // If a copy throws, the entries already made are freed. The remaining slots are still
        // null, so deleting them does nothing, and the exception is rethrown.
        delete_entries(entries, n);
        throw;
    }
    return entries;
}

} // namespace

cartridge_descriptor::chip_descriptor::chip_descriptor(unsigned int n)
    : num_blocks(n), blocks(make_entries<block_descriptor>(n)) {}

cartridge_descriptor::chip_descriptor::chip_descriptor(const chip_descriptor& other)
    : chip_num(other.chip_num), manufacturer_id(other.manufacturer_id), device_id(other.device_id),
      num_bytes(other.num_bytes), num_blocks(other.num_blocks),
      blocks(copy_entries(other.blocks, other.num_blocks)) {}

cartridge_descriptor::chip_descriptor::~chip_descriptor() {
    delete_entries(blocks, num_blocks);
}

cartridge_descriptor::cartridge_descriptor(unsigned int n)
    : num_chips(n), chips(make_entries<chip_descriptor>(n)) {}

cartridge_descriptor::cartridge_descriptor(const cartridge_descriptor& other)
    : system(other.system), type(other.type), num_bytes(other.num_bytes),
      num_chips(other.num_chips), chips(copy_entries(other.chips, other.num_chips)) {}

cartridge_descriptor::~cartridge_descriptor() {
    delete_entries(chips, num_chips);
}
