/*
 * Exercises ws_cartridge against fake_programmer, a scripted mock programmer. The mock maps one
 * equal-sized slot at a time, keeps sparse 128 KiB flash blocks and 4 MiB of SRAM, and decodes the
 * unlock, autoselect, reset and block-erase command cycles written through write_word. The
 * cartridge reaches the flash only through the mock's read_word, write_word, read_bytes and
 * program_bytes. Each of these calls need_open, so any access outside an open/close pair throws.
 * The mock logs reads, erases, writes and slot switches so the tests can check which addresses an
 * operation touched, in which order, and that the device ends closed. recording_controller
 * captures every progress report.
 */
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/ws_cartridge.h"
#include "tasks/task_controller.h"

#include "cartridges/ws_sim_fixture.h"
#include "support/error_of.h"
#include "support/mock_tandro_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

constexpr unsigned int MiB = 0x100000;
constexpr unsigned int KiB = 0x400;

// A scripted WonderSwan programmer on the mock: equal slots, one mapped at a
// time, bus addresses taken modulo the slot size; sparse flash that programs
// by clearing bits and erases 128 KiB blocks after a number of toggling polls;
// 4 MiB of save SRAM. It records what the cartridge asks of it.
struct fake_programmer : NiceMock<mock_tandro_device> {
    // Knobs a test sets before init or an operation; the defaults give four 16 MiB slots.
    unsigned int slots = 4;
    unsigned int slot_bytes = 16 * MiB;
    unsigned int manufacturer = 0xC2;
    unsigned int device_code = 0x7E;
    unsigned int erase_polls = 3; // toggling reads before an erase ends
    // When false, switch_slot answers false for every slot, which the cartridge turns into its
    // switch error.
    bool accept_switch = true;

    // The slot currently mapped, set only by a successful switch_slot; position() adds it to every
    // bus address.
    unsigned int slot = 0;
    // Set by open() and cleared by close(); tests end by checking it is false, so each operation
    // must close what it opened.
    bool opened = false;
    // Keyed by global block index, position / 0x20000. A missing block reads as 0xFF, and an erase
    // deletes its entry.
    std::map<uint64_t, std::vector<unsigned char>> flash; // by 128 KiB block
    std::vector<unsigned char> sram = std::vector<unsigned char>(4 * MiB, 0);

    struct read_call {
        unsigned int slot, address, size;
    };
    std::vector<read_call> rom_reads;
    std::vector<read_call> sram_reads;
    // Global block indices in the order the erase commands arrived; slot 1 of 16 MiB starts at
    // index 128.
    std::vector<uint64_t> erased_blocks;
    // Every non-SRAM write_word, logged before command() sees it, so writes that the decoder
    // ignores during an erase still appear here.
    std::vector<std::pair<unsigned int, unsigned int>> rom_writes;
    std::vector<unsigned int> switches;
    // Counts reads answered with the toggling status while an erase runs.
    unsigned int polls_seen = 0;

    // Command decoding.
    std::vector<std::pair<unsigned int, unsigned int>> cycles;
    // While set, read_word returns the chip ids instead of flash data.
    bool autoselect = false;
    // Toggling polls left before the erase ends. UINT_MAX is never decremented, so that erase
    // never finishes.
    unsigned int erase_left = 0;
    // Bit 0x40 flips on each poll, so two successive status reads differ while an erase is
    // running.
    unsigned int toggle = 0;

    // A bulk transfer of n bytes done by move, reported to c as one whole task.
    template <typename F>
    static unsigned int whole_transfer(task_controller* c, unsigned int n, F move) {
        // With a null controller the bytes are only moved. Otherwise the transfer reports one
        // start, one update and one completed end, each carrying all n bytes.
        if (c)
            c->on_task_start(static_cast<int>(n));
        move();
        if (c) {
            c->on_task_update(TASK_RUNNING, static_cast<int>(n));
            c->on_task_end(TASK_COMPLETED, static_cast<int>(n));
        }
        return n;
    }

    // NiceMock keeps unscripted calls silent. Every ON_CALL here is a default that a test may
    // override.
    fake_programmer() {
        // The programmer claims every capability, so no operation is refused for lack of support.
        ON_CALL(*this, system()).WillByDefault(Return(SYSTEM_WONDERSWAN));
        ON_CALL(*this, supports_read_bytes()).WillByDefault(Return(true));
        ON_CALL(*this, supports_program_bytes()).WillByDefault(Return(true));
        ON_CALL(*this, supports_read_num_slots()).WillByDefault(Return(true));
        ON_CALL(*this, supports_read_slot_size()).WillByDefault(Return(true));
        ON_CALL(*this, supports_switch_slot()).WillByDefault(Return(true));
        ON_CALL(*this, open()).WillByDefault(Invoke([this] { opened = true; }));
        ON_CALL(*this, close()).WillByDefault(Invoke([this] { opened = false; }));
        ON_CALL(*this, is_open()).WillByDefault(Invoke([this] { return opened; }));
        ON_CALL(*this, read_num_slots()).WillByDefault(Invoke([this] { return slots; }));
        // A programmer with no slots reports a slot size of 0.
        ON_CALL(*this, read_slot_size(_)).WillByDefault(Invoke([this](unsigned int) {
            return slots ? slot_bytes : 0u;
        }));
        ON_CALL(*this, switch_slot(_)).WillByDefault(Invoke([this](unsigned int s) {
            // Out-of-range or refused switches return false without changing the mapped slot.
            need_open();
            if (!accept_switch || s >= slots)
                return false;
            switches.push_back(s);
            slot = s;
            return true;
        }));
        ON_CALL(*this, write_word(_, _, _))
            .WillByDefault(Invoke([this](unsigned int chip, unsigned int a, unsigned int d) {
                need_open();
                // Chip 1 is the save SRAM, written byte by byte. Any other chip's write is a flash
                // command cycle, and only its low byte is decoded.
                if (chip == 1) {
                    sram.at(a) = static_cast<unsigned char>(d);
                } else {
                    rom_writes.emplace_back(a, d);
                    command(a, d & 0xFF);
                }
            }));
        ON_CALL(*this, read_word(_, _))
            .WillByDefault(Invoke([this](unsigned int chip, unsigned int a) {
                need_open();
                // Order of answers: SRAM, then the autoselect ids (manufacturer at address 0,
                // device code at 2, 0 elsewhere), then erase polling, then flash data. With
                // erase_polls at 3, three reads toggle and the fourth returns the erased byte
                // 0xFF.
                if (chip == 1)
                    return static_cast<unsigned int>(sram.at(a));
                if (autoselect)
                    return a == 0 ? manufacturer : a == 2 ? device_code : 0u;
                if (erase_left) {
                    ++polls_seen;
                    if (erase_left != UINT_MAX)
                        --erase_left;
                    return (toggle ^= 0x40);
                }
                return static_cast<unsigned int>(byte(position(a)));
            }));
        ON_CALL(*this, read_bytes(_, _, _, _, _))
            .WillByDefault(Invoke([this](unsigned int chip, unsigned int a, unsigned char* buf,
                                         unsigned int n, task_controller* c) {
                need_open();
                (chip == 1 ? sram_reads : rom_reads).push_back({slot, a, n});
                return whole_transfer(c, n, [&] {
                    if (chip == 1)
                        std::copy_n(sram.begin() + a, n, buf);
                    else
                        copy_out(a, buf, n);
                });
            }));
        // The boolean argument is ignored; flash programming only clears bits.
        ON_CALL(*this, program_bytes(_, _, _, _, _, _))
            .WillByDefault(
                Invoke([this](unsigned int chip, unsigned int a, const unsigned char* data,
                              unsigned int n, bool, task_controller* c) {
                    need_open();
                    return whole_transfer(c, n, [&] {
                        if (chip == 1)
                            std::copy_n(data, n, sram.begin() + a);
                        else
                            program_in(a, data, n);
                    });
                }));
    }

    void need_open() const {
        if (!opened)
            throw std::runtime_error("Device not opened");
    }
    // Bus addresses wrap at the slot size. For example, slot 2 with bus 0x1000010 and 16 MiB slots
    // gives 0x2000000 + 0x10.
    uint64_t position(unsigned int bus) const {
        return uint64_t(slot) * slot_bytes + bus % slot_bytes;
    }
    // Touching a block, even for a read, creates it filled with 0xFF.
    unsigned char& byte(uint64_t pos) {
        auto& b = flash[pos / 0x20000];
        if (b.empty())
            b.assign(0x20000, 0xFF);
        return b[pos % 0x20000];
    }
    // Runs of bytes, a block at a time; untouched blocks read 0xFF.
    void copy_out(unsigned int bus, unsigned char* buf, unsigned int n) {
        // Copies run by run, each ending at a 128 KiB block boundary. For example, bus 0x1FFF0
        // with n 0x20 copies 0x10 bytes from one block and 0x10 from the next.
        for (unsigned int done = 0; done < n;) {
            const uint64_t pos = position(bus + done);
            const auto run =
                static_cast<unsigned int>(std::min<uint64_t>(n - done, 0x20000 - pos % 0x20000));
            // find() is used rather than byte(), so a bulk read does not create blocks.
            auto it = flash.find(pos / 0x20000);
            if (it == flash.end())
                std::fill_n(buf + done, run, 0xFF);
            else
                std::copy_n(it->second.begin() + pos % 0x20000, run, buf + done);
            done += run;
        }
    }
    void program_in(unsigned int bus, const unsigned char* data, unsigned int n) {
        // AND only clears bits, as flash programming does: 0x0F programmed over 0xF0 leaves 0x00.
        // Bytes of 0xFF are skipped, so blank data creates no block.
        for (unsigned int i = 0; i < n; ++i)
            if (data[i] != 0xFF)
                byte(position(bus + i)) &= data[i];
    }
    // Plain assignment sets up test contents without the clear-only rule that programming follows.
    void fill(uint64_t pos, const std::vector<unsigned char>& data) {
        for (size_t i = 0; i < data.size(); ++i)
            byte(pos + i) = data[i];
    }
    std::vector<unsigned char> contents(uint64_t pos, size_t n) {
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = byte(pos + i);
        return v;
    }
    void command(unsigned int a, unsigned int d) {
        // Cycles are not even recorded while an erase runs, so an unlock sequence started during
        // the erase does not count.
        if (erase_left)
            return; // commands are ignored while the embedded erase runs
        cycles.emplace_back(a, d);
        const size_t n = cycles.size();
        // True when the two cycles just before the last `at` cycles are the AAA/AA, 555/55 unlock
        // pair.
        auto unlocked = [&](size_t at) {
            return n >= at + 2 && cycles[n - at - 2] == std::make_pair(0xAAAu, 0xAAu) &&
                   cycles[n - at - 1] == std::make_pair(0x555u, 0x55u);
        };
        if (d == 0xF0 && unlocked(1)) {
            autoselect = false;
            cycles.clear();
        } else if (d == 0x90 && unlocked(1)) {
            autoselect = true;
            cycles.clear();
        } else if (d == 0x30 && unlocked(1) && n >= 6 &&
                   cycles[n - 4] == std::make_pair(0xAAAu, 0x80u)) {
            const uint64_t block = position(a) / 0x20000;
            erased_blocks.push_back(block);
            // Dropping the block makes every byte read as 0xFF again.
            flash.erase(block);
            erase_left = erase_polls;
            cycles.clear();
        }
    }
};

// Writes the 10-byte footer into the slot's last 10 bytes; byte 4 is the size code that decides
// how much of the slot the game occupies.
void put_footer(fake_programmer& p, unsigned int slot, unsigned char rom_size) {
    const std::vector<unsigned char> footer = {0x01, 0x00, 0x2A, 0x01, rom_size,
                                               0x02, 0x04, 0x00, 0x12, 0x34};
    p.fill(uint64_t(slot) * p.slot_bytes + p.slot_bytes - 10, footer);
}

std::vector<unsigned char> pattern(size_t n, unsigned int seed) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 7 + seed + (i >> 9)) & 0xFF);
    return v;
}

std::string as_string(const std::vector<unsigned char>& v) {
    return std::string(v.begin(), v.end());
}

// Records every progress report of an operation.
struct recording_controller : task_controller {
    // The delta of every update, including zero deltas.
    std::vector<int> updates;
    int starts = 0;
    void on_task_start(int n) override {
        ++starts;
        // Forwards to the base class so its totals and status stay usable by the tests.
        task_controller::on_task_start(n);
    }
    void on_task_update(task_status s, int d) override {
        updates.push_back(d);
        task_controller::on_task_update(s, d);
    }
};

} // namespace

TEST(ws_cartridge_metadata, footer_packs_and_unpacks_and_sizes_follow_the_code) {
    const unsigned char bytes[10] = {0x01, 0x00, 0x2A, 0x01, 0x06, 0x02, 0x04, 0x00, 0x12, 0x34};
    ws_cartridge::game_metadata m;
    m.read_from_data_array(bytes);
    EXPECT_EQ(m.developer_id, 1);
    EXPECT_EQ(m.game_id, 42);
    EXPECT_EQ(m.rom_size, 6);
    EXPECT_EQ(m.save_type, 2);
    EXPECT_EQ(m.checksum, 0x1234);
    unsigned char back[10] = {};
    m.write_to_data_array(back);
    // Writing back must reproduce all 10 bytes, not only the parsed fields.
    EXPECT_TRUE(std::equal(bytes, bytes + 10, back));

    // Codes without a listed size, negative and out-of-range ones included, yield 0.
    const std::map<int, unsigned int> sizes = {
        {0, 0}, {1, 0},        {2, 0x80000},   {3, 0x100000}, {4, 0x200000}, {5, 0}, {6, 0x400000},
        {7, 0}, {8, 0x800000}, {9, 0x1000000}, {10, 0},       {255, 0},      {-1, 0}};
    for (const auto& [code, size] : sizes)
        EXPECT_EQ(ws_cartridge::calculate_game_size(code), size) << "code " << code;
}

TEST(ws_cartridge, init_builds_the_flash_layout_slots_and_footers) {
    fake_programmer p;
    // Slot 2 gets code 6 (4 MiB); the others get code 7, which has no size.
    for (unsigned int s = 0; s < 4; ++s)
        put_footer(p, s, s == 2 ? 6 : 7);
    ws_cartridge cart(&p);
    EXPECT_EQ(cart.system(), SYSTEM_WONDERSWAN);
    // No descriptor exists until init() runs; system() already answers before it.
    EXPECT_EQ(cart.descriptor(), nullptr);
    cart.init();

    const cartridge_descriptor* d = cart.descriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->system, SYSTEM_WONDERSWAN);
    EXPECT_EQ(d->type, CARTRIDGE_PELLIX);
    // Four slots of 16 MiB make 128 MiB, split into 1024 blocks of 128 KiB on one chip.
    EXPECT_EQ(d->num_bytes, 0x8000000u);
    ASSERT_EQ(d->num_chips, 1u);
    const auto* chip = d->chips[0];
    EXPECT_EQ(chip->manufacturer_id, 0xC2u);
    EXPECT_EQ(chip->device_id, 0x7Eu);
    EXPECT_EQ(chip->num_bytes, 0x8000000u);
    ASSERT_EQ(chip->num_blocks, 1024u);
    for (unsigned int i : {0u, 1u, 511u, 1023u}) {
        EXPECT_EQ(chip->blocks[i]->block_num, i);
        EXPECT_EQ(chip->blocks[i]->base_address, i * 0x20000);
        EXPECT_EQ(chip->blocks[i]->num_bytes, 0x20000u);
        EXPECT_FALSE(chip->blocks[i]->is_protected);
    }

    EXPECT_EQ(cart.type(), CARTRIDGE_PELLIX);
    EXPECT_EQ(cart.num_slots(), 4u);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(cart.slot_size(s), 16 * MiB);
    EXPECT_EQ(error_of([&] { cart.slot_size(-1); }), "INVALID SLOT");
    EXPECT_EQ(error_of([&] { cart.slot_size(4); }), "INVALID SLOT");

    // Each footer is read at the slot's last 10 bytes with that slot mapped.
    ASSERT_EQ(p.rom_reads.size(), 4u);
    for (unsigned int s = 0; s < 4; ++s) {
        EXPECT_EQ(p.rom_reads[s].slot, s);
        EXPECT_EQ(p.rom_reads[s].address, 16 * MiB - 10);
        EXPECT_EQ(p.rom_reads[s].size, 10u);
    }
    ASSERT_NE(cart.get_game_metadata(2), nullptr);
    EXPECT_EQ(cart.get_game_metadata(2)->checksum, 0x1234);
    EXPECT_EQ(cart.get_game_size(2), 0x400000u);
    EXPECT_EQ(cart.get_game_size(1), 0u); // code 7 has no size
    EXPECT_EQ(cart.get_game_metadata(-1), nullptr);
    EXPECT_EQ(cart.get_game_metadata(4), nullptr);
    EXPECT_EQ(cart.get_game_size(4), 0u);
    // init opens the device to read footers and must close it again.
    EXPECT_FALSE(p.opened);
}

TEST(ws_cartridge, without_slots_or_flash_answer) {
    fake_programmer p;
    p.slots = 0;
    ws_cartridge cart(&p);
    cart.init();
    EXPECT_EQ(cart.num_slots(), 0u);
    EXPECT_EQ(cart.get_game_metadata(0), nullptr);
    EXPECT_EQ(error_of([&] { cart.slot_size(0); }), "INVALID SLOT");

    fake_programmer absent;
    // With these ids the cartridge builds no descriptor but still reads each slot's footer, and
    // refuses every game transfer with its flash message.
    absent.manufacturer = absent.device_code = 0x90;
    ws_cartridge empty(&absent);
    empty.init();
    EXPECT_EQ(empty.descriptor(), nullptr);
    EXPECT_EQ(empty.num_slots(), 4u); // the slots are still read
    EXPECT_EQ(absent.rom_reads.size(), 4u);
    std::stringstream file(std::string(1024, '\0'));
    const std::string refused = "No flash memory found on the cartridge";
    EXPECT_EQ(error_of([&] { empty.backup_cartridge_game_data(file, 0, nullptr); }), refused);
    EXPECT_EQ(error_of([&] { empty.restore_cartridge_game_data(file, 0, nullptr); }), refused);
    EXPECT_EQ(error_of([&] { empty.compare_cartridge_game_data(file, 0, nullptr); }), refused);
    // The refusals come before anything is erased or left open.
    EXPECT_TRUE(absent.erased_blocks.empty());
    EXPECT_FALSE(absent.opened);
}

TEST(ws_cartridge, everything_but_system_needs_init) {
    fake_programmer p;
    ws_cartridge cart(&p);
    std::stringstream s;
    const std::string text = "Cartridge not initialized";
    // Each call refuses before init() with the same text and never opens the device.
    EXPECT_EQ(error_of([&] { cart.type(); }), text);
    EXPECT_EQ(error_of([&] { cart.num_slots(); }), text);
    EXPECT_EQ(error_of([&] { cart.slot_size(0); }), text);
    EXPECT_EQ(error_of([&] { cart.fetch_game_name(0); }), text);
    EXPECT_EQ(error_of([&] { cart.backup_cartridge_game_data(s, 0, nullptr); }), text);
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_game_data(s, 0, nullptr); }), text);
    EXPECT_EQ(error_of([&] { cart.compare_cartridge_game_data(s, 0, nullptr); }), text);
    EXPECT_EQ(error_of([&] { cart.backup_cartridge_save_data(s, 0, nullptr); }), text);
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_save_data(s, 0, nullptr); }), text);
    EXPECT_EQ(error_of([&] { cart.compare_cartridge_save_data(s, 0, nullptr); }), text);
    EXPECT_FALSE(p.opened);
}

TEST(ws_cartridge, game_name_names_developer_and_game_of_the_slot) {
    fake_programmer p;
    ws_cartridge cart(&p);
    cart.init();
    // Footer bytes 0 (developer) and 2 (game), the last 10 bytes of the slot.
    p.fill(uint64_t(3) * 16 * MiB + 0xFFFFF6, {0x01, 0x00, 0x2A});
    EXPECT_EQ(cart.fetch_game_name(3), "Developer: 01  Game: 2a");
    // Reading the name leaves slot 3 mapped.
    EXPECT_EQ(p.slot, 3u);
    EXPECT_FALSE(p.opened);
    EXPECT_EQ(error_of([&] { cart.fetch_game_name(5); }), "invalid slot number: 5");
    EXPECT_THROW(cart.fetch_game_name(-1), std::invalid_argument);
    p.accept_switch = false;
    // Slot 1 is in range, so the error comes from the refused switch, and the device is still
    // closed afterwards.
    EXPECT_EQ(error_of([&] { cart.fetch_game_name(1); }),
              "Error occured while attempting to switch slot");
    EXPECT_FALSE(p.opened);
}

TEST(ws_cartridge, backup_of_a_slot_is_the_game_at_its_top) {
    fake_programmer p;
    put_footer(p, 1, 7); // no size: the whole slot
    put_footer(p, 2, 6); // 4 MiB
    const auto game = pattern(4 * MiB - 10, 5);
    // Code 6 means 4 MiB, so the game sits at the top of slot 2, from 12 MiB to 16 MiB; its last
    // 10 bytes are the footer.
    p.fill(uint64_t(2) * 16 * MiB + 12 * MiB, game);
    ws_cartridge cart(&p);
    cart.init();
    p.rom_reads.clear();

    std::stringstream out;
    recording_controller progress;
    cart.backup_cartridge_game_data(out, 2, &progress);
    const std::string image = out.str();
    ASSERT_EQ(image.size(), 4 * MiB);
    EXPECT_EQ(image.substr(0, game.size()), as_string(game));
    // Slot 2 begins at block 256, and 12 MiB / 128 KiB adds 96.
    ASSERT_EQ(p.rom_reads.size(), 32u); // one read per 128 KiB block, 352 to 383
    for (unsigned int i = 0; i < 32; ++i) {
        EXPECT_EQ(p.rom_reads[i].slot, 2u);
        EXPECT_EQ(p.rom_reads[i].address, 12 * MiB + i * 0x20000);
        EXPECT_EQ(p.rom_reads[i].size, 0x20000u);
    }
    EXPECT_EQ(progress.get_task_expected_work(), int(4 * MiB));
    EXPECT_EQ(progress.get_task_work_progress(), int(4 * MiB));
    EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
    EXPECT_FALSE(p.opened);

    std::stringstream whole;
    cart.backup_cartridge_game_data(whole, 1, nullptr);
    // Code 7 has no size, so the whole 16 MiB slot is backed up.
    EXPECT_EQ(whole.str().size(), 16 * MiB);

    EXPECT_EQ(error_of([&] { cart.backup_cartridge_game_data(whole, 4, nullptr); }),
              "invalid slot number: 4");
    // A negative slot throws invalid_argument, while slot 4 gives the message above.
    EXPECT_THROW(cart.backup_cartridge_game_data(whole, -2, nullptr), std::invalid_argument);
    p.accept_switch = false;
    EXPECT_EQ(error_of([&] { cart.backup_cartridge_game_data(whole, 0, nullptr); }),
              "Error occured while attempting to switch slot");
    EXPECT_FALSE(p.opened);
}

TEST(ws_cartridge, footer_claiming_more_than_the_slot_never_reads_below_it) {
    fake_programmer p;
    p.slot_bytes = 8 * MiB;
    p.slots = 2;
    // Code 9 means 16 MiB; the backup is held to the 8 MiB slot and starts at bus 0 of slot 1.
    put_footer(p, 1, 9); // claims 16 MiB in an 8 MiB slot
    ws_cartridge cart(&p);
    cart.init();
    p.rom_reads.clear();
    std::stringstream out;
    cart.backup_cartridge_game_data(out, 1, nullptr);
    EXPECT_EQ(out.str().size(), 8 * MiB);
    EXPECT_EQ(p.rom_reads.front().address, 0u);
    for (const auto& r : p.rom_reads)
        EXPECT_EQ(r.slot, 1u);
}

TEST(ws_cartridge, restore_erases_only_the_blocks_it_writes_each_once) {
    fake_programmer p;
    put_footer(p, 0, 9);
    put_footer(p, 2, 9);
    // Data of slot 1 below the new game, in blocks the game does not reach.
    p.fill(uint64_t(1) * 16 * MiB, pattern(64 * KiB, 1));
    ws_cartridge cart(&p);
    cart.init();
    // This fill comes after init(), just below where the new game will land, to show that unerased
    // neighbours survive.
    p.fill(uint64_t(1) * 16 * MiB + 15 * MiB - 4096, pattern(4096, 2));
    const auto game = pattern(MiB, 9);
    std::stringstream file(as_string(game));
    recording_controller progress;
    cart.restore_cartridge_game_data(file, 1, &progress);

    std::vector<uint64_t> expected;
    for (uint64_t b = 0; b < 8; ++b)
        expected.push_back(128 + 120 + b); // the top eight blocks of slot 1
    EXPECT_EQ(p.erased_blocks, expected);
    EXPECT_EQ(p.contents(uint64_t(1) * 16 * MiB + 15 * MiB, MiB), game);
    EXPECT_EQ(p.contents(uint64_t(1) * 16 * MiB, 64 * KiB), pattern(64 * KiB, 1));
    EXPECT_EQ(p.contents(uint64_t(1) * 16 * MiB + 15 * MiB - 4096, 4096), pattern(4096, 2));
    EXPECT_EQ(progress.get_task_expected_work(), int(MiB));
    EXPECT_EQ(progress.get_task_work_progress(), int(MiB));
    EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
    // Polls of a running erase keep the caller informed without moving it.
    EXPECT_EQ(std::count(progress.updates.begin(), progress.updates.end(), 0), 8 * 2);
    EXPECT_FALSE(p.opened);
    // These are the last 10 bytes of slot 0; its footer's size code 9 is still intact.
    EXPECT_EQ(p.contents(15 * MiB + MiB - 10, 10)[4], 9); // other slots untouched
}

TEST(ws_cartridge, restore_checks_its_input_before_erasing_anything) {
    fake_programmer p;
    ws_cartridge cart(&p);
    cart.init();
    std::stringstream too_long(std::string(16 * MiB + 1, 'x'));
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_game_data(too_long, 0, nullptr); }),
              "File too large for destination");
    std::stringstream half(std::string(64 * MiB, 'x'));
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_game_data(half, -1, nullptr); }),
              "File too large for destination");
    // With an in-range slot the size decides the error; slot 7 is reported as invalid even with an
    // oversized file.
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_game_data(half, 7, nullptr); }),
              "invalid slot number: 7");
    // An unopenable ifstream must be refused with the read error, not treated as an empty file.
    std::ifstream missing("/nonexistent/game.ws", std::ios::binary);
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_game_data(missing, 0, nullptr); }),
              "Unable to read the input file");
    EXPECT_TRUE(p.erased_blocks.empty());
    EXPECT_FALSE(p.opened);
}

TEST(ws_cartridge, erase_that_never_ends_fails_after_a_bounded_wait) {
    fake_programmer p;
    // The erase never finishes, so only the cartridge's own poll limit ends the wait.
    p.erase_polls = UINT_MAX;
    ws_cartridge cart(&p);
    cart.init();
    std::stringstream file(std::string(1000, 'x'));
    task_controller progress;
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_game_data(file, 0, &progress); }),
              "Flash erase did not finish in time");
    // The test expects twice the cartridge's max_erase_polls reads before the error.
    EXPECT_EQ(p.polls_seen, 2 * ws_cartridge::max_erase_polls);
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
    EXPECT_FALSE(p.opened);
    // The chip is reset before the error reaches the caller.
    const std::vector<std::pair<unsigned int, unsigned int>> reset = {
        {0xAAA, 0xAA}, {0x555, 0x55}, {0xAAA, 0xF0}};
    ASSERT_GE(p.rom_writes.size(), 3u);
    // The reset cycles are found in rom_writes even though the fake decoder ignores them while its
    // erase runs.
    EXPECT_TRUE(std::equal(reset.begin(), reset.end(), p.rom_writes.end() - 3));
}

TEST(ws_cartridge, compare_walks_a_slot_down_from_its_top_block) {
    fake_programmer p;
    ws_cartridge cart(&p);
    cart.init();
    // The 512 KiB image fills the four top blocks of slot 3.
    const auto image = pattern(512 * KiB, 3);
    p.fill(uint64_t(3) * 16 * MiB + 16 * MiB - 512 * KiB, image);
    p.rom_reads.clear();

    std::stringstream same(as_string(image));
    recording_controller progress;
    EXPECT_TRUE(cart.compare_cartridge_game_data(same, 3, &progress));
    ASSERT_EQ(p.rom_reads.size(), 4u);
    for (unsigned int i = 0; i < 4; ++i)
        EXPECT_EQ(p.rom_reads[i].address, 16 * MiB - (i + 1) * 0x20000);
    EXPECT_EQ(progress.get_task_work_progress(), int(512 * KiB));
    EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);

    // A difference in the third block from the top: that block is the last read.
    auto changed = image;
    // Offset 100 KiB lies in the file's lowest 128 KiB block, which is read last, so all 4 reads
    // happen before the difference is seen.
    changed[100 * KiB] ^= 1;
    std::stringstream differs(as_string(changed));
    p.rom_reads.clear();
    EXPECT_FALSE(cart.compare_cartridge_game_data(differs, 3, nullptr));
    EXPECT_EQ(p.rom_reads.size(), 4u);
    changed = image;
    // Offset 400 KiB lies in the top block (384 to 512 KiB), which is read first, so the compare
    // stops after 1 read.
    changed[400 * KiB] ^= 1;
    std::stringstream differs_high(as_string(changed));
    p.rom_reads.clear();
    EXPECT_FALSE(cart.compare_cartridge_game_data(differs_high, 3, nullptr));
    EXPECT_EQ(p.rom_reads.size(), 1u);

    // A file that is not a whole number of blocks sits at the top all the same.
    const std::vector<unsigned char> odd(image.end() - 200000, image.end());
    std::stringstream odd_file(as_string(odd));
    EXPECT_TRUE(cart.compare_cartridge_game_data(odd_file, 3, nullptr));

    std::stringstream too_long(std::string(16 * MiB + 1, 'x'));
    recording_controller untouched;
    // An oversized file answers false before any progress starts.
    EXPECT_FALSE(cart.compare_cartridge_game_data(too_long, 3, &untouched));
    EXPECT_EQ(untouched.starts, 0);
    EXPECT_EQ(error_of([&] { cart.compare_cartridge_game_data(same, 4, nullptr); }),
              "INVALID SLOT");

    ws_cancel_at cancel(128 * KiB);
    std::stringstream again(as_string(image));
    // The cancel comes after one 128 KiB block with no difference found, so the answer is true and
    // progress stops at that block.
    EXPECT_TRUE(cart.compare_cartridge_game_data(again, 3, &cancel));
    EXPECT_EQ(cancel.get_task_work_progress(), int(128 * KiB));
    EXPECT_EQ(cancel.get_task_status(), TASK_CANCELLED);
    EXPECT_FALSE(p.opened);
}

TEST(ws_cartridge, save_backup_restore_and_compare) {
    fake_programmer p;
    ws_cartridge cart(&p);
    cart.init();
    const auto save = pattern(32 * KiB, 4);
    // Filling with 0x5A shows which bytes the restore leaves alone.
    std::fill(p.sram.begin(), p.sram.end(), 0x5A);

    std::stringstream file(as_string(save));
    recording_controller progress;
    cart.restore_cartridge_save_data(file, 3, &progress);
    // Slot 3 was passed, yet the save lands at the start of SRAM.
    EXPECT_TRUE(std::equal(save.begin(), save.end(), p.sram.begin()));
    EXPECT_EQ(p.sram[32 * KiB], 0x5A);
    EXPECT_EQ(progress.get_task_work_progress(), int(32 * KiB));
    EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);

    std::stringstream backup;
    task_controller whole;
    // Slot -1 backs up all 4 MiB of SRAM in 32 reads of 128 KiB.
    cart.backup_cartridge_save_data(backup, -1, &whole);
    EXPECT_EQ(backup.str().size(), 4 * MiB);
    EXPECT_EQ(p.sram_reads.size(), 32u);
    EXPECT_EQ(whole.get_task_work_progress(), int(4 * MiB));
    std::stringstream fresh(backup.str());
    // Comparing the full 4 MiB backup against the restored SRAM answers true.
    EXPECT_TRUE(cart.compare_cartridge_save_data(fresh, 0, nullptr));

    auto changed = save;
    changed.back() ^= 0xFF;
    std::stringstream differs(as_string(changed));
    p.sram_reads.clear();
    EXPECT_FALSE(cart.compare_cartridge_save_data(differs, 0, nullptr));
    // A 32 KiB file needs a single SRAM read to find its changed last byte.
    EXPECT_EQ(p.sram_reads.size(), 1u);

    std::stringstream empty;
    task_controller nothing;
    // An empty file completes with zero work and writes nothing.
    cart.restore_cartridge_save_data(empty, 0, &nothing);
    EXPECT_EQ(nothing.get_task_status(), TASK_COMPLETED);
    EXPECT_EQ(nothing.get_task_work_progress(), 0);

    // Larger than the save memory: refused before anything is written.
    std::stringstream too_large(std::string(4 * MiB + 1, '\0'));
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_save_data(too_large, 0, nullptr); }),
              "File too large for destination");
    // SRAM still holds the earlier restore, so nothing was written before the size refusal.
    EXPECT_EQ(p.sram[0], save[0]);
    EXPECT_FALSE(cart.compare_cartridge_save_data(too_large, 0, nullptr));

    ws_cancel_at cancel(1);
    std::stringstream partial;
    cart.backup_cartridge_save_data(partial, 0, &cancel);
    // Cancelling after the first report leaves one 128 KiB chunk already written to the stream.
    EXPECT_EQ(partial.str().size(), 128 * KiB);
    EXPECT_EQ(cancel.get_task_status(), TASK_CANCELLED);
    EXPECT_FALSE(p.opened);
}
