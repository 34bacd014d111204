// A Neo Geo Pocket save file from anywhere, compared with and restored to an
// emulated cartridge of one or two 4-Mbit chips.
//
// Input: one byte of set-up (bits 0-1 the slot: -1, 0, 1, -1; bit 2 a second
// chip; bits 4-5 where a cancellation comes), then the file.
//
// Besides the sanitizers it checks what a user relies on: a file that cannot
// be placed whole is refused before a single packet reaches the programmer;
// a compare answers whether the file's blocks equal the chips; a restore
// leaves each block that a record touches erased once and programmed with the
// records' bytes, and every other byte as it was.
#include "fuzz_support.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace {

constexpr uint32_t CHIP_BYTES = 0x80000;
constexpr uint32_t BASE = 0x200000;
constexpr uint32_t STRIDE = 0x600000;

struct block {
    uint32_t base;
    uint32_t size;
};

// The 4-Mbit chip: seven 64 KiB blocks, then 32, 8, 8 and 16 KiB.
const std::vector<block>& blocks() {
    static const std::vector<block> layout = {
        {0x00000, 0x10000}, {0x10000, 0x10000}, {0x20000, 0x10000}, {0x30000, 0x10000},
        {0x40000, 0x10000}, {0x50000, 0x10000}, {0x60000, 0x10000}, {0x70000, 0x8000},
        {0x78000, 0x2000},  {0x7A000, 0x2000},  {0x7C000, 0x4000}};
    return layout;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct record {
    uint64_t chip;
    uint32_t offset;
    uint32_t size;
    const uint8_t* data;
};

// The file as the format describes it; false when its lengths do not add up.
bool parse(const uint8_t* file, size_t length, int first_chip, std::vector<record>& records) {
    if (length < 8 || le32(file + 4) != length)
        return false;
    const unsigned int count = file[2] | file[3] << 8;
    uint64_t at = 8;
    for (unsigned int i = 0; i < count; ++i) {
        if (at + 8 > length)
            return false;
        const uint32_t address = le32(file + at);
        const uint32_t size = le32(file + at + 4);
        if (at + 8 + size > length)
            return false;
        const uint32_t r = address - BASE;
        records.push_back({uint64_t(first_chip) + r / STRIDE, r % STRIDE, size, file + at + 8});
        at += 8 + uint64_t(size);
    }
    return at == length;
}

int block_of(uint32_t offset) {
    for (size_t b = 0; b < blocks().size(); ++b)
        if (offset >= blocks()[b].base && offset - blocks()[b].base < blocks()[b].size)
            return static_cast<int>(b);
    return -1;
}

bool is_whole_block(const record& r) {
    const int b = block_of(r.offset);
    return b >= 0 && blocks()[b].base == r.offset && blocks()[b].size == r.size;
}

// Chip images, kept from run to run: allocating them afresh each time would
// cost more than the operations under test.
std::string before[2];
std::string after[2];
std::string expected[2];

const std::string& read_chip(sim_ngp_programmer& programmer, unsigned int chip, std::string& into) {
    into.resize(CHIP_BYTES);
    programmer.chip(chip)->peek_run(0, reinterpret_cast<unsigned char*>(&into[0]), CHIP_BYTES);
    return into;
}

bool expected_refusal(const std::string& what) {
    return what == "Save file does not fit on this cartridge" ||
           what == "Invalid save file: its length does not match its header" ||
           what == "INVALID SLOT";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    const uint8_t* file = data + 1;
    const size_t length = size - 1;
    static const int slots[] = {-1, 0, 1, -1};
    static const int cancel_marks[] = {-1, 1, 0x100, 0x1000};
    const int slot = slots[setup & 3];
    const unsigned int num_chips = setup & 4 ? 2 : 1;
    const int cancel_at = cancel_marks[(setup >> 4) & 3];

    std::vector<sim_ngp_chip_spec> specs(num_chips);
    for (auto& spec : specs)
        spec.device_id = 0xAB;
    auto made = sim_make_ngp_pellix(sim_make_ngp_cartridge(specs, fuzz_timing()));
    sim_ngp_programmer& programmer = *made;
    for (unsigned int c = 0; c < num_chips; ++c)
        fill_pattern(*programmer.chip(c), c, 0x68000, 0x18000);
    ngp_tandro_device device(made.release());
    device.init();
    std::unique_ptr<ngp_cartridge> cart(static_cast<ngp_cartridge*>(device.build_cartridge()));

    for (unsigned int c = 0; c < num_chips; ++c)
        read_chip(programmer, c, before[c]);

    const bool slot_ok = slot < static_cast<int>(num_chips);
    std::vector<record> records;
    const bool well_formed = parse(file, length, slot < 0 ? 0 : slot, records);
    bool placeable = slot_ok && well_formed;
    bool whole_blocks = placeable;
    for (const record& r : records) {
        const bool on_chip = r.chip < num_chips && block_of(r.offset) >= 0 &&
                             uint64_t(r.offset) + r.size <= CHIP_BYTES;
        placeable = placeable && on_chip;
        whole_blocks = whole_blocks && on_chip && is_whole_block(r);
    }
    const std::string text(reinterpret_cast<const char*>(file), length);

    // The compare: refused exactly when a record is not a whole block.
    {
        std::istringstream in(text);
        checking_controller progress(cancel_at);
        const uint64_t transfers = programmer.transfer_count();
        try {
            const bool equal = cart->compare_cartridge_save_data(in, slot, &progress);
            fuzz_check(whole_blocks, "compare accepted a file it cannot place");
            bool expected = true;
            for (const record& r : records)
                expected =
                    expected && std::memcmp(before[r.chip].data() + r.offset, r.data, r.size) == 0;
            if (!progress.is_task_cancelled())
                fuzz_check(equal == expected, "compare gave the wrong answer");
            fuzz_check(progress.ends == 1, "compare without an end report");
        } catch (const std::exception& e) {
            fuzz_check(!whole_blocks, std::string("compare refused a good file: ") + e.what());
            fuzz_check(expected_refusal(e.what()), std::string("compare failed: ") + e.what());
            fuzz_check(programmer.transfer_count() == transfers,
                       "compare used the USB on a refusal");
        }
        fuzz_check(!programmer.is_open(), "compare left the device open");
    }

    // The restore: refused untouched, or every touched block rewritten.
    std::istringstream in(text);
    checking_controller progress(cancel_at);
    const uint64_t transfers = programmer.transfer_count();
    try {
        cart->restore_cartridge_save_data(in, slot, &progress);
        fuzz_check(placeable, "restore accepted a file it cannot place");
        fuzz_check(progress.ends == 1, "restore without an end report");
    } catch (const std::exception& e) {
        fuzz_check(!placeable, std::string("restore refused a good file: ") + e.what());
        fuzz_check(expected_refusal(e.what()), std::string("restore failed: ") + e.what());
        fuzz_check(programmer.transfer_count() == transfers, "restore used the USB on a refusal");
        for (unsigned int c = 0; c < num_chips; ++c)
            fuzz_check(read_chip(programmer, c, after[c]) == before[c],
                       "a refused restore changed a chip");
        return 0;
    }
    fuzz_check(!programmer.is_open(), "restore left the device open");
    if (progress.is_task_cancelled())
        return 0;

    for (unsigned int c = 0; c < num_chips; ++c)
        expected[c] = before[c];
    // Each touched block reads erased, then takes every record's bits.
    std::vector<std::vector<bool>> touched(num_chips, std::vector<bool>(blocks().size(), false));
    for (const record& r : records)
        for (uint32_t at = r.offset; at < r.offset + r.size;) {
            const int b = block_of(at);
            touched[r.chip][b] = true;
            at = blocks()[b].base + blocks()[b].size;
        }
    for (unsigned int c = 0; c < num_chips; ++c)
        for (size_t b = 0; b < blocks().size(); ++b)
            if (touched[c][b])
                std::fill_n(expected[c].begin() + blocks()[b].base, blocks()[b].size, '\xFF');
    for (const record& r : records)
        for (uint32_t i = 0; i < r.size; ++i)
            expected[r.chip][r.offset + i] &= static_cast<char>(r.data[i]);
    for (unsigned int c = 0; c < num_chips; ++c)
        fuzz_check(read_chip(programmer, c, after[c]) == expected[c], "restored chip differs");
    return 0;
}
