// Backs up, flashes and verifies one 2 MiB slot and a whole two-chip cartridge
// on the emulated Neo Geo Pocket programmer, and compares each operation's USB
// traffic and modelled time with the least the protocol and the hardware allow.
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/ngp_cartridge.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "transfer_bench.h"
#include "verify/write_verification.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace {

struct range_facts {
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;
    std::uint64_t commands = 0; // fewest bulk commands: 255 packets each, one chip each
};

range_facts facts_of(const cartridge_descriptor& d, int slot) {
    range_facts f;
    const unsigned int first = slot < 0 ? 0 : static_cast<unsigned int>(slot);
    const unsigned int end = slot < 0 ? d.num_chips : first + 1;
    for (unsigned int c = first; c < end; ++c) {
        f.bytes += d.chips[c]->num_bytes;
        f.blocks += d.chips[c]->num_blocks;
        f.commands += div_up(d.chips[c]->num_bytes / PACKET, MAX_PACKETS);
    }
    return f;
}

void report(const char* what, sim_ngp_programmer& sim, const sim_usb_counters& before,
            std::uint64_t start_ns, std::uint64_t polls_before, const least& l) {
    print_transfer(what, sim, before, start_ns, l);
    const std::uint64_t polls = sim.commands_received(0x01) - polls_before;
    std::printf("   status polls %llu\n", static_cast<unsigned long long>(polls));
}

void run(const char* title, int slot) {
    auto made = sim_make_ngp_pellix(); // two 2 MiB chips
    sim_ngp_programmer& sim = *made;
    ngp_tandro_device device(made.release());
    device.init();
    std::unique_ptr<ngp_cartridge> cart(static_cast<ngp_cartridge*>(device.build_cartridge()));
    const range_facts f = facts_of(*cart->descriptor(), slot);
    const sim_timing& t = sim.timing();
    for (unsigned int c = 0; c < 2; ++c) {
        const std::string old = random_image(sim.chip(c)->size(), 100 + c);
        sim.chip(c)->load(0, reinterpret_cast<const unsigned char*>(old.data()),
                          sim.chip(c)->size());
    }
    const std::string image = random_image(f.bytes, 7);
    std::printf("%s: %llu bytes in %llu blocks\n", title, static_cast<unsigned long long>(f.bytes),
                static_cast<unsigned long long>(f.blocks));

    // Reading: a command per 255 packets, each answered by its data packets.
    const least read_least{f.bytes / PACKET + f.commands, 2 * f.commands, t.usb_limit_ns(f.bytes)};
    // Flashing: every block erased (its command cycles and at least one status
    // read), then every packet programmed, a command and a reply per 255.
    const least flash_least{f.blocks * (2 * ERASE_CYCLES + 2) + f.bytes / PACKET + 2 * f.commands,
                            f.blocks * (2 * ERASE_CYCLES + 2) + 3 * f.commands,
                            t.physical_limit_ns(f.bytes, f.blocks * t.ngp_block_erase_ns +
                                                             f.bytes * t.ngp_byte_program_ns)};

    // Returns the operation's modelled time.
    auto measure = [&](const char* what, const least& l, auto&& operation) {
        const sim_usb_counters before = sim.counters();
        const std::uint64_t start = sim.now_ns();
        const std::uint64_t polls = sim.commands_received(0x01);
        operation();
        report(what, sim, before, start, polls, l);
        return sim.now_ns() - start;
    };

    auto backup = [&] {
        std::ostringstream out;
        cart->backup_cartridge_game_data(out, slot, nullptr);
        if (out.str().size() != f.bytes)
            std::printf("  backup size wrong\n");
    };
    const std::uint64_t once = measure("backup", read_least, backup);
    // Reading twice: every block read a second time and compared.
    if (slot >= 0) {
        cart->set_read_policy(read_policy{true});
        const std::uint64_t twice = measure("backup2x", read_least + read_least, backup);
        cart->set_read_policy(read_policy{});
        std::printf("  reading twice: x%.2f the time of a plain backup\n",
                    static_cast<double>(twice) / static_cast<double>(once));
    }
    measure("flash", flash_least, [&] {
        std::istringstream in(image);
        cart->restore_cartridge_game_data(in, slot, nullptr);
    });
    measure("verify", read_least, [&] {
        std::istringstream in(image);
        if (!cart->compare_cartridge_game_data(in, slot, nullptr))
            std::printf("  verify found a difference\n");
    });
    // A flash with verification after writing: the flash, then its read-back.
    measure("flash+rb", flash_least + read_least, [&] {
        std::istringstream in(image);
        restore_game_data_verified(*cart, in, slot, nullptr, true);
    });
}

} // namespace

int main() {
    std::printf("Neo Geo Pocket transfers on the emulated Neo Geo USB Pellix (two 2 MiB chips)\n"
                "packets: 64-byte USB packets; calls: bulk transfer calls; time: modelled, against "
                "the physical limit\n"
                "flash+rb: a flash verified after writing (read back), against the limits of "
                "both\n"
                "backup2x: a backup reading every block twice, against twice the limit\n\n");
    run("one 2 MiB slot (slot 1)", 0);
    run("whole two-chip cartridge", -1);
    return 0;
}
