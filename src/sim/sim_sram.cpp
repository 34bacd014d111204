/*
 * Stores the SRAM as a vector of optional 64 KiB pages, each allocated on its first write or fill,
 * so untouched pages hold no memory and read as the blank value. Every bus access first wraps its
 * address at the size, then walks page by page, copying at most to the end of the current page or
 * of the memory per step. The page accessors hand out the same storage for saving and restoring,
 * with null standing for a page that has none.
 */
#include "sim/sim_sram.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

sim_sram::sim_sram(std::uint32_t size, unsigned char blank_value)
    : num_bytes(size), blank(blank_value) {
    if (size == 0)
        throw std::invalid_argument("SRAM needs a size");
    // Rounds up: a 0x18000-byte SRAM gets two pages, the second only 0x8000 bytes as page_bytes
    // reports it, though its storage is allocated at full page size.
    pages.resize((size + PAGE_BYTES - 1) / PAGE_BYTES);
}

sim_sram::~sim_sram() = default;

unsigned char* sim_sram::page(std::uint32_t index) {
    // A new page starts filled with the blank value, so allocating it changes nothing a read can
    // see.
    if (!pages[index])
        pages[index] = std::make_unique<std::vector<unsigned char>>(PAGE_BYTES, blank);
    return pages[index]->data();
}

unsigned char sim_sram::read(std::uint32_t address) const {
    unsigned char b;
    read_run(address, &b, 1);
    return b;
}

void sim_sram::write(std::uint32_t address, unsigned char data) {
    write_run(address, &data, 1);
}

void sim_sram::read_run(std::uint32_t address, unsigned char* out, std::uint32_t n) const {
    while (n > 0) {
        // Wraps both the caller's start and the end of memory: with size 0x8000, address 0x9000
        // reads 0x1000, and a chunk that ends at num_bytes continues from 0.
        address %= num_bytes;
        const std::uint32_t offset = address % PAGE_BYTES;
        // The chunk stops at the page end and at the memory end: size 0x18000, address 0x17FF0, n
        // 0x20 copies 0x10 bytes, then wraps to 0 for the other 0x10.
        const std::uint32_t chunk = std::min({n, PAGE_BYTES - offset, num_bytes - address});
        const auto& p = pages[address / PAGE_BYTES];
        // An unallocated page is answered with the blank value without allocating it, which keeps
        // reads const.
        if (p)
            std::memcpy(out, p->data() + offset, chunk);
        else
            std::memset(out, blank, chunk);
        out += chunk;
        address += chunk;
        n -= chunk;
    }
}

void sim_sram::write_run(std::uint32_t address, const unsigned char* data, std::uint32_t n) {
    while (n > 0) {
        address %= num_bytes;
        const std::uint32_t offset = address % PAGE_BYTES;
        const std::uint32_t chunk = std::min({n, PAGE_BYTES - offset, num_bytes - address});
        std::memcpy(page(address / PAGE_BYTES) + offset, data, chunk);
        data += chunk;
        address += chunk;
        n -= chunk;
    }
}

void sim_sram::fill(std::uint32_t address, std::uint32_t n, unsigned char value) {
    while (n > 0) {
        address %= num_bytes;
        const std::uint32_t offset = address % PAGE_BYTES;
        const std::uint32_t chunk = std::min({n, PAGE_BYTES - offset, num_bytes - address});
        std::memset(page(address / PAGE_BYTES) + offset, value, chunk);
        address += chunk;
        n -= chunk;
    }
}

std::uint64_t sim_sram::allocated_bytes() const {
    std::uint64_t total = 0;
    for (const auto& p : pages)
        if (p)
            total += p->size();
    return total;
}

std::uint32_t sim_sram::page_bytes(unsigned int index) const {
    if (index >= pages.size())
        throw std::invalid_argument("page " + std::to_string(index) + " is not in the SRAM");
    // index is below the page count, so index * PAGE_BYTES is below num_bytes; only the last page
    // can come out shorter than a full page.
    return std::min(PAGE_BYTES, num_bytes - index * PAGE_BYTES);
}

const unsigned char* sim_sram::page_contents(unsigned int index) const {
    // Throws std::invalid_argument for an index past the last page.
    page_bytes(index); // range check
    return pages[index] ? pages[index]->data() : nullptr;
}

void sim_sram::set_page_contents(unsigned int index, const unsigned char* data) {
    const std::uint32_t n = page_bytes(index);
    if (!data) {
        // Dropping the storage makes the page read blank again and frees its memory.
        pages[index].reset();
        return;
    }
    std::memcpy(page(index), data, n);
}
