// Transfers of the Neo Geo Pocket cartridge, end to end on the emulated programmers.
#include "cartridges/ngp_cartridge.h"

#include "cartridges/cartridge_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "support/cartridge_operations.h"
#include "support/random_bytes.h"
#include "tasks/task_controller.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Erases that take 5 ms instead of 0.7 s: a few polls each, same behaviour.
sim_timing quick_erase() {
    sim_timing t;
    t.ngp_block_erase_ns = 5000000;
    return t;
}

// Protected blocks are given by block index, 0 to 10 in these tests. The default factory code 0x85
// is one that ngp_chip_test expects to report bypass support.
sim_ngp_chip_spec chip_of(unsigned char device_id, std::vector<unsigned int> protected_blocks = {},
                          unsigned char factory = 0x85) {
    sim_ngp_chip_spec spec;
    spec.device_id = device_id;
    spec.factory_protection = factory;
    spec.protected_blocks = std::move(protected_blocks);
    return spec;
}

// An integrated programmer with its cartridge, the host's device and cartridge on it.
struct rig {
    explicit rig(const std::vector<sim_ngp_chip_spec>& chips,
                 const sim_timing& timing = quick_erase()) {
        // The programmer pointer is taken before release() because the device takes ownership of
        // the raw pointer. It stays usable only while device lives.
        auto made = sim_make_ngp_pellix(sim_make_ngp_cartridge(chips, timing));
        programmer = made.get();
        device = std::make_unique<ngp_tandro_device>(made.release());
        device->init();
        // The rig owns the result of build_cartridge through a cast. These tests rely on it being
        // an ngp_cartridge.
        cart.reset(static_cast<ngp_cartridge*>(device->build_cartridge()));
    }

    sim_flash_chip& chip(unsigned int i) { return *programmer->chip(i); }
    std::string contents(unsigned int chip_index, unsigned int address, unsigned int n) {
        std::string out(n, '\0');
        // Reads the bytes stored in the simulated chip, so checks see what the flash holds rather
        // than what the cartridge reports.
        chip(chip_index).peek_run(address, reinterpret_cast<unsigned char*>(&out[0]), n);
        return out;
    }
    void load(unsigned int chip_index, unsigned int address, const std::string& bytes) {
        chip(chip_index)
            .load(address, reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<std::uint32_t>(bytes.size()));
    }

    sim_ngp_programmer* programmer = nullptr;
    std::unique_ptr<ngp_tandro_device> device;
    // Declared after device, so by the language's reverse destruction order the cartridge is
    // destroyed while the device it was built from still exists.
    std::unique_ptr<ngp_cartridge> cart;
};

// Records what the operation reports, and cancels once the progress reaches a mark.
class watcher : public task_controller {
public:
    // A negative mark, the default, never cancels.
    explicit watcher(int cancel_mark = -1) : mark(cancel_mark) {}
    void on_task_start(int n) override {
        ++starts;
        task_controller::on_task_start(n);
    }
    void on_task_update(task_status s, int d) override {
        // The base class is updated first, so the checks below see the progress with d already
        // added.
        task_controller::on_task_update(s, d);
        // Updates with no work done come from erase polling; the flashing test requires at least
        // one.
        if (d == 0)
            ++idle_updates;
        if (get_task_work_progress() > get_task_expected_work())
            overshoot = true;
        // Cancels on every update once the mark is reached. For example, mark 100 cancels early in
        // the first 0x10000-byte block.
        if (mark >= 0 && get_task_work_progress() >= mark)
            cancel_task();
    }
    void on_task_end(task_status s, int p) override {
        // Recorded before the base class sees the end, so each end call is counted even if several
        // arrive.
        ends.push_back(s);
        task_controller::on_task_end(s, p);
    }

    int mark;
    int starts = 0;
    int idle_updates = 0;
    bool overshoot = false;
    std::vector<task_status> ends;
};

// Requires exactly one start, an expected total equal to the finished progress, and no update that
// ever ran past the total.
void expect_completed(const watcher& w, int total) {
    EXPECT_EQ(w.starts, 1);
    EXPECT_EQ(w.get_task_expected_work(), total);
    EXPECT_EQ(w.get_task_work_progress(), total);
    EXPECT_EQ(w.get_task_status(), TASK_COMPLETED);
    EXPECT_FALSE(w.overshoot);
}

// Little-endian. For example, le32(0x8010) gives the bytes 10 80 00 00.
std::string le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// A save file put together by hand.
std::string save_file(const std::vector<std::pair<uint32_t, std::string>>& records) {
    std::string body;
    // Each record is its address, its length, then its bytes.
    for (const auto& r : records)
        body += le32(r.first) + le32(static_cast<uint32_t>(r.second.size())) + r.second;
    const auto count = static_cast<uint16_t>(records.size());
    // Header: two fixed bytes, the record count as 16 bits little-endian, then a 32-bit total
    // length that counts this 8-byte header plus the body. For example, one 0x8000-byte record
    // gives body 0x8008 and total 0x8010.
    return std::string{0x53, 0x00, static_cast<char>(count), static_cast<char>(count >> 8)} +
           le32(static_cast<uint32_t>(8 + body.size())) + body;
}

} // namespace

TEST(ngp_cartridge_game_data, backup_copies_the_chips_of_the_slot_in_order) {
    // The test relies on device 0x2F holding 0x200000 bytes and 0x2C holding 0x100000. Slot 1 is
    // then the second chip alone, and slot -1 is both chips, 0x300000 bytes in chip order.
    rig r({chip_of(0x2F), chip_of(0x2C)});
    const std::string chip0 = random_bytes(0x200000, 1);
    const std::string chip1 = random_bytes(0x100000, 2);
    r.load(0, 0, chip0);
    r.load(1, 0, chip1);

    std::ostringstream slot1;
    watcher w;
    r.cart->backup_cartridge_game_data(slot1, 1, &w);
    EXPECT_TRUE(slot1.str() == chip1);
    expect_completed(w, 0x100000);
    // Each transfer must close the programmer when it ends.
    EXPECT_FALSE(r.programmer->is_open());

    std::ostringstream whole;
    watcher all;
    r.cart->backup_cartridge_game_data(whole, -1, &all);
    EXPECT_TRUE(whole.str() == chip0 + chip1);
    expect_completed(all, 0x300000);
}

TEST(ngp_cartridge_game_data, flashed_images_back_up_identical_and_compare_equal) {
    rig r({chip_of(0xAB), chip_of(0xAB)});
    // Old contents that a missing erase would leave mixed into the new image.
    r.load(0, 0, random_bytes(0x80000, 3));
    r.load(1, 0, random_bytes(0x80000, 4));

    const std::string slot_image = random_bytes(0x80000, 5);
    std::istringstream in(slot_image);
    watcher flash;
    r.cart->restore_cartridge_game_data(in, 1, &flash);
    expect_completed(flash, 0x80000);
    // Each byte of a 0xAB chip is 0x80000, so slot 1 is chip 1 and slot -1 spans 0x100000 across
    // both chips.
    EXPECT_GT(flash.idle_updates, 0); // the erases were polled
    std::ostringstream out;
    r.cart->backup_cartridge_game_data(out, 1, nullptr);
    EXPECT_TRUE(out.str() == slot_image);
    std::istringstream same(slot_image);
    EXPECT_TRUE(r.cart->compare_cartridge_game_data(same, 1, nullptr));

    const std::string whole_image = random_bytes(0x100000, 6);
    std::istringstream whole_in(whole_image);
    watcher whole_flash;
    r.cart->restore_cartridge_game_data(whole_in, -1, &whole_flash);
    expect_completed(whole_flash, 0x100000);
    std::ostringstream whole_out;
    r.cart->backup_cartridge_game_data(whole_out, -1, nullptr);
    EXPECT_TRUE(whole_out.str() == whole_image);

    std::string changed = whole_image;
    // 0x9ABCD is past the 0x80000 bytes of chip 0, so the flipped bit lies on chip 1 at offset
    // 0x1ABCD.
    changed[0x9ABCD] = static_cast<char>(changed[0x9ABCD] ^ 0x01);
    std::istringstream differs(changed);
    watcher compare;
    EXPECT_FALSE(r.cart->compare_cartridge_game_data(differs, -1, &compare));
    // A difference still ends the task as completed; only the result is false.
    EXPECT_EQ(compare.get_task_status(), TASK_COMPLETED);
    std::istringstream equal(whole_image);
    watcher compare_equal;
    EXPECT_TRUE(r.cart->compare_cartridge_game_data(equal, -1, &compare_equal));
    expect_completed(compare_equal, 0x100000);
}

TEST(ngp_cartridge_game_data, a_short_file_erases_only_the_blocks_it_reaches) {
    rig r({chip_of(0xAB)});
    // Zeros everywhere make any erased byte, which reads 0xFF, stand out.
    r.chip(0).fill(0, 0x80000, 0x00);
    const std::string image = random_bytes(1000, 7);
    std::istringstream in(image);
    watcher w;
    r.cart->restore_cartridge_game_data(in, 0, &w);
    expect_completed(w, 1000);
    EXPECT_TRUE(r.contents(0, 0, 1000) == image);
    // Block 0 is 0x10000 bytes and is erased whole, so its tail past the 1000 written bytes reads
    // 0xFF. The blocks after it keep their zeros.
    EXPECT_EQ(r.contents(0, 1000, 0x10000 - 1000), std::string(0x10000 - 1000, '\xFF'));
    EXPECT_EQ(r.contents(0, 0x10000, 0x70000), std::string(0x70000, '\0'));
}

TEST(ngp_cartridge_game_data, a_file_larger_than_the_slot_is_refused_untouched) {
    rig r({chip_of(0xAB), chip_of(0xAB)});
    const std::string before = random_bytes(0x80000, 8);
    r.load(0, 0, before);
    const std::uint64_t transfers = r.programmer->transfer_count();
    // 0x80001 is one byte more than slot 0, a single 0x80000-byte chip.
    std::istringstream in(std::string(0x80001, 'x'));
    EXPECT_EQ(error_of([&] { r.cart->restore_cartridge_game_data(in, 0, nullptr); }),
              "File too large for cartridge");
    std::istringstream bigger(std::string(0x80001, 'x'));
    // An oversized file makes compare return false, while restore throws for the same file.
    EXPECT_FALSE(r.cart->compare_cartridge_game_data(bigger, 0, nullptr));
    // An unchanged transfer count shows that neither call reached the programmer.
    EXPECT_EQ(r.programmer->transfer_count(), transfers);
    EXPECT_TRUE(r.contents(0, 0, 0x80000) == before);
}

TEST(ngp_cartridge_game_data, compare_stops_at_the_block_of_the_first_difference) {
    rig r({chip_of(0xAB)});
    const std::string image = random_bytes(0x80000, 9);
    r.load(0, 0, image);
    std::string changed = image;
    // Offset 70000 is 0x11170, inside block 1 (0x10000 to 0x1FFFF). The compare therefore stops at
    // the end of block 1, after 0x20000 bytes.
    changed[70000] = static_cast<char>(~changed[70000]);
    std::istringstream in(changed);
    watcher w;
    const std::uint64_t reads = r.programmer->commands_received(0x04);
    EXPECT_FALSE(r.cart->compare_cartridge_game_data(in, 0, &w));
    EXPECT_EQ(w.get_task_work_progress(), 0x20000);
    EXPECT_EQ(w.get_task_status(), TASK_COMPLETED);
    // The read of the third block, under way behind the second, never
    // reached the programmer: five bulk read commands a block.
    EXPECT_EQ(r.programmer->commands_received(0x04) - reads, 2u * 5u);
}

TEST(ngp_cartridge_compare, a_difference_then_a_cancellation_ends_cancelled) {
    // Every block except 7 is protected, so the save data is block 7 alone, 0x8000 bytes.
    const std::vector<unsigned int> game = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10};
    rig r({chip_of(0xAB, game)});
    const std::string image = random_bytes(0x80000, 21);
    r.load(0, 0, image);
    std::string changed = image;
    changed[10] = static_cast<char>(~changed[10]);
    std::ostringstream save;
    r.cart->backup_cartridge_save_data(save, 0, nullptr);
    std::string changed_save = save.str();
    // Offset 16 skips the 8-byte file header and the 8-byte record header. The flipped byte is
    // data byte 10.
    changed_save[16 + 10] = static_cast<char>(~changed_save[16 + 10]);

    struct compare_case {
        const char* name;
        std::function<bool(std::istream&, task_controller*)> compare;
        std::string file;
        int total;
    };
    const std::vector<compare_case> cases = {
        {"game",
         [&](std::istream& in, task_controller* c) {
             return r.cart->compare_cartridge_game_data(in, 0, c);
         },
         changed, 0x80000},
        {"save",
         [&](std::istream& in, task_controller* c) {
             return r.cart->compare_cartridge_save_data(in, 0, c);
         },
         changed_save, 0x8000},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cancelled inside the first block, whose bytes already differ.
        std::istringstream in(c.file);
        // Mark 100 is reached after byte 10 has already differed. The cancellation still decides
        // the status, and the result stays false.
        watcher cancelled(100);
        EXPECT_FALSE(c.compare(in, &cancelled));
        EXPECT_EQ(cancelled.get_task_status(), TASK_CANCELLED);
        EXPECT_LT(cancelled.get_task_work_progress(), c.total);
        EXPECT_FALSE(r.programmer->is_open());
        // Without a cancellation the same difference completes the compare.
        std::istringstream again(c.file);
        watcher done;
        EXPECT_FALSE(c.compare(again, &done));
        EXPECT_EQ(done.get_task_status(), TASK_COMPLETED);
    }
}

TEST(ngp_cartridge_game_data, cancellation_stops_between_packets_and_blocks) {
    rig r({chip_of(0xAB)});
    const std::string image = random_bytes(0x80000, 10);
    r.load(0, 0, image);
    std::ostringstream out;
    // Mark 100000 falls inside block 1. Backup stops there with exactly the progressed bytes
    // written, and they match the image prefix.
    watcher backup(100000);
    r.cart->backup_cartridge_game_data(out, 0, &backup);
    EXPECT_EQ(backup.get_task_status(), TASK_CANCELLED);
    EXPECT_LT(out.str().size(), 0x80000u);
    EXPECT_EQ(out.str().size(), static_cast<std::size_t>(backup.get_task_work_progress()));
    EXPECT_TRUE(out.str() == image.substr(0, out.str().size()));
    EXPECT_FALSE(r.programmer->is_open());

    // Cancelled during the first block: the second block is neither erased nor written.
    const std::string next = random_bytes(0x30000, 11);
    std::istringstream in(next);
    // With mark 100 the restore stops inside block 0. The 0x30000-byte file would otherwise have
    // reached blocks 1 and 2.
    watcher flash(100);
    r.cart->restore_cartridge_game_data(in, 0, &flash);
    EXPECT_EQ(flash.get_task_status(), TASK_CANCELLED);
    EXPECT_LT(flash.get_task_work_progress(), 0x10000);
    // Everything from block 1 on still holds the image written by the earlier load.
    EXPECT_TRUE(r.contents(0, 0x10000, 0x70000) == image.substr(0x10000));
}

TEST(ngp_cartridge_save_data, backup_records_the_unprotected_blocks) {
    // Chip 0: only the 32 KiB block (index 7 of 11) is unprotected.
    rig r({chip_of(0xAB, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10})});
    const std::string block = random_bytes(0x8000, 12);
    r.load(0, 0x70000, block);
    std::ostringstream out;
    watcher w;
    r.cart->backup_cartridge_save_data(out, -1, &w);
    const std::string file = out.str();
    ASSERT_EQ(file.size(), 8u + 8u + 0x8000u);
    // Count 1 and total length 0x8010, which is 8 header bytes plus 8 record-header bytes plus
    // 0x8000 data bytes.
    EXPECT_EQ(file.substr(0, 8), std::string("\x53\x00\x01\x00\x10\x80\x00\x00", 8));
    // The record address is 0x270000, chip 0's base of 0x200000 plus block 7's offset of 0x70000.
    EXPECT_EQ(file.substr(8, 8), le32(0x270000) + le32(0x8000));
    EXPECT_TRUE(file.substr(16) == block);
    expect_completed(w, 0x8000);

    // With all 11 blocks protected, the backup is just a header with count 0 and length 8.
    rig none({chip_of(0xAB, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})});
    std::ostringstream empty;
    none.cart->backup_cartridge_save_data(empty, 0, nullptr);
    EXPECT_EQ(empty.str(), std::string("\x53\x00\x00\x00\x08\x00\x00\x00", 8));
}

TEST(ngp_cartridge_save_data, chip_1_is_addressed_by_its_place_in_the_range) {
    const std::vector<unsigned int> all_but_block_9 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10};
    const std::vector<unsigned int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    rig r({chip_of(0xAB, all), chip_of(0xAB, all_but_block_9)});
    std::ostringstream slot1;
    r.cart->backup_cartridge_save_data(slot1, 1, nullptr);
    // Slot 1 is a range that starts at chip 1, so block 9 at 0x7A000 gets chip 0's base of
    // 0x200000.
    EXPECT_EQ(slot1.str().substr(8, 4), le32(0x200000 + 0x7A000));
    std::ostringstream whole;
    r.cart->backup_cartridge_save_data(whole, -1, nullptr);
    // In the whole-cartridge range the same block carries the base 0x800000.
    EXPECT_EQ(whole.str().substr(8, 4), le32(0x800000 + 0x7A000));
}

TEST(ngp_cartridge_save_data, a_whole_cartridge_backup_restores_to_slot_minus_1_and_0) {
    const std::vector<unsigned int> game = {0, 1, 2, 3, 4, 5, 6, 9};
    rig r({chip_of(0xAB, game), chip_of(0xAB, game)});
    r.load(0, 0, random_bytes(0x80000, 13));
    r.load(1, 0, random_bytes(0x80000, 14));
    const std::string chip0 = r.contents(0, 0, 0x80000);
    const std::string chip1 = r.contents(1, 0, 0x80000);
    std::ostringstream out;
    r.cart->backup_cartridge_save_data(out, -1, nullptr);
    const std::string file = out.str();
    // Blocks 7, 8 and 10 are unprotected: 0x8000, 0x2000 and 0x4000 bytes, on each of the two
    // chips.
    const int payload = 2 * (0x8000 + 0x2000 + 0x4000);
    // Six records, three per chip, each with an 8-byte header, plus the 8-byte file header and the
    // payload.
    EXPECT_EQ(file.size(), 8u + 3 * 8 * 2 + payload);

    // Chip 1's records lie beyond chip 0's, so slot 0 places them on chip 1 too.
    for (const int slot : {-1, 0}) {
        SCOPED_TRACE(slot);
        // The game changes its saves on both chips.
        r.load(0, 0x70000, random_bytes(0x8000, 15));
        r.load(1, 0x7C000, random_bytes(0x4000, 16));
        std::istringstream check(file);
        EXPECT_FALSE(r.cart->compare_cartridge_save_data(check, slot, nullptr));

        std::istringstream in(file);
        watcher w;
        r.cart->restore_cartridge_save_data(in, slot, &w);
        expect_completed(w, payload);
        EXPECT_TRUE(r.contents(0, 0, 0x80000) == chip0);
        EXPECT_TRUE(r.contents(1, 0, 0x80000) == chip1);
        std::istringstream again(file);
        watcher compare;
        EXPECT_TRUE(r.cart->compare_cartridge_save_data(again, slot, &compare));
        expect_completed(compare, payload);
    }

    // From slot 1, chip 1's records would land past the last chip: refused
    // before anything is erased, chip 0's records included.
    r.load(0, 0x70000, random_bytes(0x8000, 15));
    const std::string changed0 = r.contents(0, 0, 0x80000);
    const std::uint64_t transfers = r.programmer->transfer_count();
    std::istringstream in(file);
    watcher w;
    EXPECT_EQ(error_of([&] { r.cart->restore_cartridge_save_data(in, 1, &w); }),
              "Save file does not fit on this cartridge");
    std::istringstream check(file);
    EXPECT_EQ(error_of([&] { r.cart->compare_cartridge_save_data(check, 1, nullptr); }),
              "Save file does not fit on this cartridge");
    EXPECT_EQ(r.programmer->transfer_count(), transfers);
    EXPECT_TRUE(r.contents(0, 0, 0x80000) == changed0);
    EXPECT_TRUE(r.contents(1, 0, 0x80000) == chip1);
    EXPECT_FALSE(r.programmer->is_open());
}

TEST(ngp_cartridge_save_data, each_block_a_record_touches_is_erased_once) {
    rig r({chip_of(0xAB)});
    r.chip(0).fill(0, 0x80000, 0x00);
    const std::string first = random_bytes(100, 17);
    const std::string second = random_bytes(100, 18);
    // Two records in block 0, then one that runs from block 1 over block 2 into block 3.
    const std::string spanning = random_bytes(0x20100, 19);
    std::istringstream in(
        save_file({{0x200000, first}, {0x200000 + 200, second}, {0x200000 + 0x18000, spanning}}));
    r.cart->restore_cartridge_save_data(in, 0, nullptr);
    EXPECT_TRUE(r.contents(0, 0, 100) == first);
    // Bytes 100 to 199 read 0xFF: block 0 was erased before the first record and not again before
    // the second. A second erase would have wiped the first record.
    EXPECT_EQ(r.contents(0, 100, 100), std::string(100, '\xFF'));
    EXPECT_TRUE(r.contents(0, 200, 100) == second);
    EXPECT_EQ(r.contents(0, 0x10000, 0x8000), std::string(0x8000, '\xFF'));
    EXPECT_TRUE(r.contents(0, 0x18000, 0x20100) == spanning);
    // The rest of block 3, from 0x38100 up to 0x40000, is erased. Block 4 on is never touched and
    // keeps its zeros.
    EXPECT_EQ(r.contents(0, 0x38100, 0x7F00), std::string(0x7F00, '\xFF'));
    EXPECT_EQ(r.contents(0, 0x40000, 0x40000), std::string(0x40000, '\0'));
}

TEST(ngp_cartridge_save_data, a_refused_file_leaves_the_cartridge_untouched) {
    rig r({chip_of(0xAB), chip_of(0xAB)});
    const std::string before = random_bytes(0x80000, 20);
    r.load(0, 0, before);
    const std::string good = save_file({{0x200000, std::string(16, 'a')}});
    const std::string fits = "Save file does not fit on this cartridge";
    const std::string damaged = "Invalid save file: its length does not match its header";
    struct refusal {
        std::string file;
        int slot;
        std::string error;
    };
    std::string lying_length = good;
    // Byte 4 is the low byte of the total length, so the header no longer matches the file size.
    lying_length[4] = static_cast<char>(lying_length[4] + 1);
    std::string lying_count = good;
    // Byte 2 is the low byte of the record count, which now claims 2 while there is only one
    // record.
    lying_count[2] = 2;
    // In order: empty, a 7-byte header, one byte short, one byte extra, then the two lying
    // headers. 0x100000 lies below the base. 0x280000 is just past chip 0. 0x27FFFF with 2 bytes
    // straddles its end. 0x800000 is outside the one-chip slot 1. 0xE00000 is outside every range.
    // The last file's total of 0x18 matches its 24 bytes, but its record claims 0xFFFFFFF8 bytes,
    // which plus 16 wraps to 8 in 32-bit arithmetic. It must still be damaged.
    const std::vector<refusal> refusals = {
        {"", 0, damaged},
        {good.substr(0, 7), 0, damaged},
        {good.substr(0, good.size() - 1), 0, damaged},
        {good + "x", 0, damaged},
        {lying_length, 0, damaged},
        {lying_count, 0, damaged},
        // A good record first, then one that cannot be placed: nothing is written.
        {save_file({{0x200000, "ok"}, {0x100000, "x"}}), 0, fits},
        {save_file({{0x200000, "ok"}, {0x280000, "x"}}), 0, fits},
        {save_file({{0x27FFFF, "xy"}}), 0, fits},
        {save_file({{0xE00000, "x"}}), 0, fits},
        {save_file({{0x800000, "x"}}), 1, fits},
        {save_file({{0xE00000, "x"}}), -1, fits},
        {std::string("\x53\x00\x01\x00\x18\x00\x00\x00", 8) + le32(0x200000) + le32(0xFFFFFFF8) +
             "12345678",
         0, damaged},
    };
    const std::uint64_t transfers = r.programmer->transfer_count();
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        std::istringstream in(refusals[i].file);
        EXPECT_EQ(
            error_of([&] { r.cart->restore_cartridge_save_data(in, refusals[i].slot, nullptr); }),
            refusals[i].error)
            << "case " << i;
        std::istringstream again(refusals[i].file);
        EXPECT_THROW(r.cart->compare_cartridge_save_data(again, refusals[i].slot, nullptr),
                     std::runtime_error)
            << "case " << i;
    }
    // Every refusal, restore and compare alike, happens before any transfer.
    EXPECT_EQ(r.programmer->transfer_count(), transfers);
    EXPECT_TRUE(r.contents(0, 0, 0x80000) == before);
    EXPECT_FALSE(r.programmer->is_open());

    // A chip-1 record fits the whole cartridge.
    std::istringstream whole(save_file({{0x800000, "x"}}));
    // In the whole-cartridge range 0x800000 is chip 1's base, so the byte lands at chip 1's offset
    // 0.
    r.cart->restore_cartridge_save_data(whole, -1, nullptr);
    EXPECT_EQ(r.contents(1, 0, 1), "x");
}

TEST(ngp_cartridge_save_data, compare_wants_whole_blocks) {
    rig r({chip_of(0xAB)});
    // Block 7 is 0x8000 bytes at 0x270000. A record covering only its first half is refused by
    // compare.
    std::istringstream partial(save_file({{0x270000, std::string(0x4000, '\xFF')}}));
    EXPECT_EQ(error_of([&] { r.cart->compare_cartridge_save_data(partial, 0, nullptr); }),
              "Save file does not fit on this cartridge");
    std::istringstream whole(save_file({{0x270000, std::string(0x8000, '\xFF')}}));
    // The fresh simulated chip reads 0xFF throughout block 7, so a whole-block record of 0xFF
    // matches.
    EXPECT_TRUE(r.cart->compare_cartridge_save_data(whole, 0, nullptr));
    std::istringstream empty(save_file({}));
    // A file with no records compares equal.
    EXPECT_TRUE(r.cart->compare_cartridge_save_data(empty, 0, nullptr));
}

TEST(ngp_cartridge_save_data, cancelling_a_restore_stops_before_the_next_record) {
    rig r({chip_of(0xAB)});
    r.chip(0).fill(0, 0x80000, 0x00);
    std::istringstream in(
        save_file({{0x200000, std::string(0x10000, 'a')}, {0x210000, std::string(0x10000, 'b')}}));
    // Mark 1 cancels during the first record. The second record's block 1 must stay zero, neither
    // erased nor written.
    watcher w(1);
    r.cart->restore_cartridge_save_data(in, 0, &w);
    EXPECT_EQ(w.get_task_status(), TASK_CANCELLED);
    EXPECT_EQ(r.contents(0, 0x10000, 0x10000), std::string(0x10000, '\0'));
}

TEST(ngp_cartridge_recovery, an_erase_that_never_ends_fails_after_a_bounded_wait) {
    rig r({chip_of(0xAB)});
    r.chip(0).set_erase_never_ends(true);
    // A limit of 50 polls makes the endless erase fail quickly. The failure must carry the reset
    // message.
    r.cart->set_erase_poll_limit(50);
    std::istringstream in(std::string(100, 'x'));
    watcher w;
    EXPECT_EQ(failure_of([&] { r.cart->restore_cartridge_game_data(in, 0, &w); }, w, *r.programmer,
                         *r.device),
              "The flash chip did not finish erasing; it has been reset");

    // The default bound outlasts any real erase: at least a minute of bus time.
    rig slow({chip_of(0xAB)});
    slow.chip(0).set_erase_never_ends(true);
    std::istringstream save(save_file({{0x200000, "x"}}));
    const std::uint64_t start = slow.programmer->now_ns();
    EXPECT_THROW(slow.cart->restore_cartridge_save_data(save, 0, nullptr), std::runtime_error);
    // With the default limit the same endless erase takes at least 60 s of simulated bus time
    // before it fails.
    EXPECT_GE(slow.programmer->now_ns() - start, 60000000000ULL);
}

TEST(ngp_cartridge_recovery, usb_errors_while_an_erase_is_polled_reach_the_caller) {
    for (sim_usb_fault fault : {SIM_FAULT_TIMEOUT, SIM_FAULT_DISCONNECT}) {
        rig r({chip_of(0xAB)});
        r.chip(0).set_erase_never_ends(true);
        std::istringstream in(std::string(100, 'x'));
        // Past the erase command cycles, well into the polling.
        r.programmer->arm_fault(fault, 40);
        watcher w;
        EXPECT_THROW(r.cart->restore_cartridge_game_data(in, 0, &w), std::runtime_error);
        EXPECT_EQ(w.get_task_status(), TASK_FAILED);
        EXPECT_FALSE(r.programmer->is_open());
    }
}
