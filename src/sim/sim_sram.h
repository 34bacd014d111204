#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// A byte-wide battery-backed SRAM. Reads and writes cost no modelled time
// beyond the bus transfer that carries them. Stored sparsely in pages:
// untouched pages read `blank_value` and hold no memory.
class sim_sram {
public:
    explicit sim_sram(std::uint32_t num_bytes, unsigned char blank_value = 0xFF);
    sim_sram(const sim_sram&) = delete;
    sim_sram& operator=(const sim_sram&) = delete;
    ~sim_sram();

    std::uint32_t size() const { return num_bytes; }

    // Bus access; addresses wrap at the size.
    unsigned char read(std::uint32_t address) const;
    void write(std::uint32_t address, unsigned char data);
    void read_run(std::uint32_t address, unsigned char* out, std::uint32_t n) const;
    void write_run(std::uint32_t address, const unsigned char* data, std::uint32_t n);

    // Raw access for tests and fixtures (the same as the bus: SRAM has no modes).
    unsigned char peek(std::uint32_t address) const { return read(address); }
    void poke(std::uint32_t address, unsigned char data) { write(address, data); }
    void load(std::uint32_t address, const unsigned char* data, std::uint32_t n) {
        write_run(address, data, n);
    }
    void fill(std::uint32_t address, std::uint32_t n, unsigned char value);
    std::uint64_t allocated_bytes() const;

    // The contents by page, for keeping them between runs: the page's bytes
    // (page_bytes(index) of them), or null while the page holds no storage
    // (it reads blank).
    unsigned int num_pages() const { return static_cast<unsigned int>(pages.size()); }
    std::uint32_t page_bytes(unsigned int index) const;
    const unsigned char* page_contents(unsigned int index) const;
    // Puts back a page's contents, or makes it blank and frees its storage for null.
    void set_page_contents(unsigned int index, const unsigned char* data);

private:
    static constexpr std::uint32_t PAGE_BYTES = 0x10000;

    unsigned char* page(std::uint32_t index);

    std::uint32_t num_bytes;
    unsigned char blank;
    std::vector<std::unique_ptr<std::vector<unsigned char>>> pages;
};
