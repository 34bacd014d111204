// Every transfer of the Neo Geo Pocket cartridge, failed at each of its USB
// transfers in turn on the emulated programmer: the error reaches the caller,
// the device ends closed, the progress ends failed, and nothing hangs.
#include "cartridges/ngp_cartridge.h"

#include "cartridges/cartridge_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_flash_chip.h"
#include "sim/sim_ngp_programmer.h"
#include "support/cartridge_operations.h"
#include "tasks/task_controller.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Passes everything on to the emulated programmer and notes, per transfer,
// whether a failure reply there could be told from good data. Bulk read data
// packets carry no code, so a failure packet in their place reads as data; and
// a bulk read of one packet answered by a failure packet looks the same.
class transfer_log : public usb::usb_device {
public:
    explicit transfer_log(std::unique_ptr<sim_ngp_programmer> p) : sim(std::move(p)) {}

    void init() override { sim->init(); }
    unsigned int timeout() const override { return sim->timeout(); }
    unsigned int configuration() const override { return sim->configuration(); }
    unsigned int interface() const override { return sim->interface(); }
    unsigned int input_endpoint() const override { return sim->input_endpoint(); }
    unsigned int output_endpoint() const override { return sim->output_endpoint(); }
    const device_description& get_device_description() const override {
        return sim->get_device_description();
    }
    std::string get_manufacturer_string() override { return sim->get_manufacturer_string(); }
    std::string get_product_string() override { return sim->get_product_string(); }
    std::string get_serial_number() override { return sim->get_serial_number(); }
    void set_timeout(unsigned int ms) override { sim->set_timeout(ms); }
    void set_configuration(unsigned int id) override { sim->set_configuration(id); }
    void set_interface(unsigned int id) override { sim->set_interface(id); }
    void set_input_endpoint(unsigned int a) override { sim->set_input_endpoint(a); }
    void set_output_endpoint(unsigned int a) override { sim->set_output_endpoint(a); }
    void open() override { sim->open(); }
    void close() override {
        bulk_data_left = 0;
        sim->close();
    }
    unsigned int read(unsigned char* data, unsigned int size) override {
        return read(data, size, sim->timeout());
    }
    unsigned int read(unsigned char* data, unsigned int size, unsigned int ms) override {
        detectable.push_back(last_command != 0x04);
        return sim->read(data, size, ms);
    }
    unsigned int write(const unsigned char* data, unsigned int size) override {
        return write(data, size, sim->timeout());
    }
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int ms) override {
        if (bulk_data_left > 0) {
            bulk_data_left -= std::min(bulk_data_left, size / 64);
            detectable.push_back(true);
        } else {
            last_command = data[0];
            if (data[0] == 0x07)
                bulk_data_left = data[6];
            detectable.push_back(!(data[0] == 0x04 && data[6] == 1));
        }
        return sim->write(data, size, ms);
    }

    std::unique_ptr<sim_ngp_programmer> sim;
    std::vector<bool> detectable;
    unsigned int bulk_data_left = 0;
    unsigned char last_command = 0xFF;
};

sim_timing quick_erase() {
    sim_timing t;
    t.ngp_block_erase_ns = 5000000;
    return t;
}

struct rig {
    rig() {
        sim_ngp_chip_spec spec;
        spec.device_id = 0xAB; // 512 KiB: 7 blocks of 64 KiB, then 32, 8, 8, 16 KiB
        spec.protected_blocks = {0, 1, 2, 3, 4, 5, 6, 7, 10};
        log = new transfer_log(sim_make_ngp_pellix(sim_make_ngp_cartridge({spec}, quick_erase())));
        device = std::make_unique<ngp_tandro_device>(log);
        device->init();
        cart.reset(static_cast<ngp_cartridge*>(device->build_cartridge()));
        log->detectable.clear();
    }
    sim_ngp_programmer& sim() { return *log->sim; }

    transfer_log* log;
    std::unique_ptr<ngp_tandro_device> device;
    std::unique_ptr<ngp_cartridge> cart;
};

using operation = cartridge_operation<ngp_cartridge>;

// A game image that needs a bulk program of four packets, a 32-byte and an
// N-byte program packet. (Records over several blocks are the save restore's.)
const std::string image(300, '\x5A');

std::string save_of_blocks_8_and_9() {
    rig r;
    std::ostringstream out;
    r.cart->backup_cartridge_save_data(out, 0, nullptr);
    return out.str();
}

void fail_each_transfer(const operation& op, const std::vector<std::uint64_t>& only = {}) {
    std::vector<bool> detectable;
    {
        rig dry;
        task_controller progress;
        op(*dry.cart, &progress);
        ASSERT_EQ(progress.get_task_status(), TASK_COMPLETED);
        detectable = dry.log->detectable;
    }
    ASSERT_GE(detectable.size(), 4u);
    std::vector<std::uint64_t> positions = only;
    if (positions.empty())
        for (std::uint64_t n = 1; n <= detectable.size(); ++n)
            positions.push_back(n);
    const sim_usb_fault faults[] = {SIM_FAULT_TIMEOUT, SIM_FAULT_DISCONNECT,
                                    SIM_FAULT_SHORT_TRANSFER, SIM_FAULT_FAILURE_REPLY};
    for (std::uint64_t n : positions) {
        for (sim_usb_fault fault : faults) {
            if (fault == SIM_FAULT_FAILURE_REPLY && !detectable[n - 1])
                continue;
            rig r;
            r.sim().arm_fault(fault, n);
            task_controller progress;
            bool thrown = false;
            try {
                op(*r.cart, &progress);
            } catch (const std::exception&) {
                thrown = true;
            }
            ASSERT_TRUE(thrown) << "fault " << fault << " at transfer " << n << " of "
                                << detectable.size();
            ASSERT_FALSE(r.device->is_open()) << "fault " << fault << " at transfer " << n;
            ASSERT_FALSE(r.sim().is_open()) << "fault " << fault << " at transfer " << n;
            ASSERT_EQ(progress.get_task_status(), TASK_FAILED)
                << "fault " << fault << " at transfer " << n;
            // The chip is back in read mode once any erase has run its time
            // (after a disconnect the programmer, and the chip, lose power).
            if (fault != SIM_FAULT_DISCONNECT) {
                sim_flash_chip* chip = r.sim().chip(0);
                chip->clock()->advance_ns(60000000000ULL);
                EXPECT_FALSE(chip->is_erasing() || chip->in_autoselect() || chip->in_bypass())
                    << "fault " << fault << " at transfer " << n << " left the chip busy";
            }
        }
    }
}

} // namespace

TEST(ngp_cartridge_faults, restore_game_data) {
    fail_each_transfer(reading(image, &ngp_cartridge::restore_cartridge_game_data, 0));
}

TEST(ngp_cartridge_faults, compare_game_data) {
    fail_each_transfer(reading(image, &ngp_cartridge::compare_cartridge_game_data, 0));
}

TEST(ngp_cartridge_faults, backup_save_data) {
    fail_each_transfer(writing(&ngp_cartridge::backup_cartridge_save_data, 0));
}

TEST(ngp_cartridge_faults, restore_save_data) {
    fail_each_transfer(
        reading(save_of_blocks_8_and_9(), &ngp_cartridge::restore_cartridge_save_data, 0));
}

TEST(ngp_cartridge_faults, compare_save_data) {
    fail_each_transfer(
        reading(save_of_blocks_8_and_9(), &ngp_cartridge::compare_cartridge_save_data, 0));
}

TEST(ngp_cartridge_faults, backup_game_data) {
    fail_each_transfer(writing(&ngp_cartridge::backup_cartridge_game_data, 0));
}

namespace {

// What a build made of the cartridge, for telling two builds apart.
std::string layout_of(const ngp_cartridge& cart) {
    const cartridge_descriptor* d = cart.descriptor();
    std::ostringstream out;
    out << "type " << d->type << " chips " << d->num_chips << " bytes " << d->num_bytes;
    for (unsigned int c = 0; c < d->num_chips; ++c) {
        const cartridge_descriptor::chip_descriptor* chip = d->chips[c];
        if (!chip) {
            out << " | none";
            continue;
        }
        out << " | ids " << chip->manufacturer_id << "/" << chip->device_id << " protected";
        for (unsigned int b = 0; b < chip->num_blocks; ++b)
            if (chip->blocks[b]->is_protected)
                out << " " << b;
    }
    return out.str();
}

struct programmer {
    programmer() {
        sim_ngp_chip_spec spec;
        spec.device_id = 0xAB;
        spec.protected_blocks = {0, 10};
        auto made = sim_make_ngp_pellix(sim_make_ngp_cartridge({spec, spec}, quick_erase()));
        sim = made.get();
        device = std::make_unique<ngp_tandro_device>(made.release());
        device->init();
    }
    std::unique_ptr<ngp_cartridge> build() {
        return std::unique_ptr<ngp_cartridge>(
            static_cast<ngp_cartridge*>(device->build_cartridge()));
    }

    sim_ngp_programmer* sim;
    std::unique_ptr<ngp_tandro_device> device;
};

// Pulls the cartridge out of the link programmer once the operation has
// reported some progress.
struct pull_midway : task_controller {
    sim_ngp_programmer* programmer;
    std::unique_ptr<sim_ngp_cartridge> pulled;
    explicit pull_midway(sim_ngp_programmer* p) : programmer(p) {}
    void on_task_update(task_status s, int d) override {
        task_controller::on_task_update(s, d);
        if (!pulled && get_task_work_progress() > 0)
            pulled = programmer->remove_cartridge();
    }
};

} // namespace

// A build cut short at any of its transfers leaves both chips reading their
// arrays, so the next build on the same programmer sees the same cartridge
// (a chip left half way through a command sequence swallows the next one and
// answers the identification with array bytes).
TEST(ngp_cartridge_faults, build_after_an_interrupted_build) {
    std::string expected;
    std::uint64_t transfers = 0;
    {
        programmer clean;
        const std::uint64_t before = clean.sim->transfer_count();
        expected = layout_of(*clean.build());
        transfers = clean.sim->transfer_count() - before;
    }
    ASSERT_NE(expected.find("type " + std::to_string(CARTRIDGE_PELLIX)), std::string::npos);
    ASSERT_GE(transfers, 20u);
    for (const sim_usb_fault fault : {SIM_FAULT_TIMEOUT, SIM_FAULT_SHORT_TRANSFER}) {
        for (std::uint64_t n = 1; n <= transfers; ++n) {
            programmer p;
            p.sim->arm_fault(fault, n);
            EXPECT_ANY_THROW(p.build()) << "fault " << fault << " at transfer " << n;
            ASSERT_FALSE(p.sim->is_open());
            for (unsigned int c = 0; c < 2; ++c)
                ASSERT_FALSE(p.sim->chip(c)->in_autoselect())
                    << "chip " << c << ", fault " << fault << " at transfer " << n;
            ASSERT_EQ(layout_of(*p.build()), expected)
                << "fault " << fault << " at transfer " << n << " of " << transfers;
        }
    }
}

// Reads of a pulled cartridge return the idle bus and writes to it vanish, so
// without a check at the end a backup would save garbage, a flash would claim
// success and a verify would call a good cartridge different.
TEST(ngp_cartridge_faults, a_cartridge_pulled_out_midway_fails_the_operation) {
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB;
    spec.protected_blocks = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    auto make = [&spec](std::unique_ptr<ngp_tandro_device>& device, sim_ngp_programmer*& sim) {
        auto made = sim_make_ngp_tandro(sim_make_ngp_cartridge({spec}, quick_erase()));
        made->chip(0)->fill(0, 0x80000, 0x33);
        sim = made.get();
        device = std::make_unique<ngp_tandro_device>(made.release());
        device->init();
        return std::unique_ptr<ngp_cartridge>(
            static_cast<ngp_cartridge*>(device->build_cartridge()));
    };
    std::string game, save;
    {
        std::unique_ptr<ngp_tandro_device> device;
        sim_ngp_programmer* sim = nullptr;
        auto cart = make(device, sim);
        std::ostringstream g, s;
        cart->backup_cartridge_game_data(g, 0, nullptr);
        cart->backup_cartridge_save_data(s, 0, nullptr);
        game = g.str().substr(0, 0x10000);
        save = s.str();
    }
    const struct {
        const char* name;
        operation op;
    } cases[] = {
        {"backup game", writing(&ngp_cartridge::backup_cartridge_game_data, 0)},
        {"flash game",
         reading(std::string(3000, '\x12'), &ngp_cartridge::restore_cartridge_game_data, 0)},
        {"verify game", reading(game, &ngp_cartridge::compare_cartridge_game_data, 0)},
        {"backup save", writing(&ngp_cartridge::backup_cartridge_save_data, 0)},
        {"restore save", reading(save, &ngp_cartridge::restore_cartridge_save_data, 0)},
        {"verify save", reading(save, &ngp_cartridge::compare_cartridge_save_data, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ngp_tandro_device> device;
        sim_ngp_programmer* sim = nullptr;
        auto cart = make(device, sim);
        pull_midway progress(sim);
        const std::string error =
            failure_of([&] { c.op(*cart, &progress); }, progress, *device, *sim);
        // A restore that goes on to erase another block meets the missing
        // chip there first: its status never settles.
        if (std::string(c.name) == "restore save")
            EXPECT_EQ(error, "The flash chip did not finish erasing; it has been reset");
        else
            EXPECT_EQ(error, "The cartridge was removed or lost contact during the operation");
        EXPECT_TRUE(progress.pulled);
    }
}
