// Backs up, flashes and verifies one 16 MiB slot and the whole 128 MiB flash
// cartridge, and backs up, restores and verifies the 4 MiB save memory, on the
// emulated WonderSwan programmer; compares each operation's USB traffic and
// modelled time with the least the protocol and the hardware allow, and the
// host time of a whole-cartridge backup with copying 128 MiB in memory.
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/ws_cartridge.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ws_programmer.h"
#include "transfer_bench.h"
#include "verify/dump_digest.h"
#include "verify/write_verification.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t MiB = 0x100000;
constexpr std::uint64_t BLOCK = 0x20000;
// An output stream that counts what it is given and keeps nothing.
struct counting_sink : std::streambuf {
    std::uint64_t count = 0;
    int overflow(int c) override {
        ++count;
        return c;
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += static_cast<std::uint64_t>(n);
        return n;
    }
};
struct counting_stream : private counting_sink, public std::ostream {
    counting_stream() : std::ostream(static_cast<counting_sink*>(this)) {}
    std::uint64_t bytes() const { return count; }
};

least read_least(const sim_timing& t, std::uint64_t bytes) {
    // A command per 255 packets, answered by its data packets in one call.
    const std::uint64_t commands = div_up(bytes / PACKET, MAX_PACKETS);
    return {bytes / PACKET + commands, 2 * commands, t.usb_limit_ns(bytes)};
}

least flash_least(const sim_timing& t, std::uint64_t bytes) {
    // Every block erased (its command cycles and at least one two-read status
    // poll), then a command, the data packets in one call and a reply per 255.
    const std::uint64_t blocks = div_up(bytes, BLOCK);
    const std::uint64_t commands = div_up(bytes / PACKET, MAX_PACKETS);
    return {
        blocks * (2 * ERASE_CYCLES + 4) + bytes / PACKET + 2 * commands,
        blocks * (2 * ERASE_CYCLES + 4) + 3 * commands,
        t.physical_limit_ns(bytes, blocks * t.ws_block_erase_ns + bytes * t.ws_byte_program_ns)};
}

least sram_write_least(const sim_timing& t, std::uint64_t bytes) {
    const std::uint64_t commands = div_up(bytes / PACKET, MAX_PACKETS);
    return {bytes / PACKET + 2 * commands, 3 * commands, t.usb_limit_ns(bytes)};
}

void report(const char* what, sim_ws_programmer& sim, const sim_usb_counters& before,
            std::uint64_t start_ns, std::uint64_t reads_before, const least& l, bool polls) {
    print_transfer(what, sim, before, start_ns, l);
    if (polls) {
        // Each status poll is two single-byte reads of the erasing block.
        const std::uint64_t reads = sim.cartridge()->flash().bus_reads() - reads_before;
        std::printf("   status polls %llu", static_cast<unsigned long long>(reads / 2));
    }
    std::printf("\n");
}

struct rig {
    sim_ws_programmer* sim;
    std::unique_ptr<ws_tandro_device> device;
    std::unique_ptr<ws_cartridge> cart;

    rig() {
        auto made = sim_ws_make_blank_programmer(sim_ws_layout_8x16m());
        sim = made.get();
        device.reset(new ws_tandro_device(made.release()));
        device->init();
        cart.reset(static_cast<ws_cartridge*>(device->build_cartridge()));
    }

    // Returns the operation's modelled time.
    template <typename F>
    std::uint64_t measure(const char* what, const least& l, bool polls, F&& operation) {
        const sim_usb_counters before = sim->counters();
        const std::uint64_t start = sim->now_ns();
        const std::uint64_t reads = sim->cartridge()->flash().bus_reads();
        operation();
        report(what, *sim, before, start, reads, l, polls);
        return sim->now_ns() - start;
    }
};

// A random image whose footer says it fills `bytes` (so that a slot backup
// takes all of it).
std::string game_image(std::uint64_t bytes, unsigned int seed) {
    std::string image = random_image(bytes, seed);
    if (bytes == 16 * MiB)
        image[bytes - 10 + 4] = 9;
    return image;
}

void run_game(const char* title, int slot, std::uint64_t bytes) {
    rig r;
    const sim_timing& t = r.sim->timing();
    // Old contents, so that the flash must erase before it programs.
    {
        const std::string old = random_image(bytes, 100);
        const std::uint32_t base = slot < 0 ? 0 : static_cast<std::uint32_t>(slot) * 16 * MiB;
        r.sim->cartridge()->flash().load(base, reinterpret_cast<const unsigned char*>(old.data()),
                                         static_cast<std::uint32_t>(bytes));
    }
    const std::string image = game_image(bytes, 7);
    std::printf("%s: %llu bytes in %llu blocks\n", title, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(bytes / BLOCK));

    r.measure("flash", flash_least(t, bytes), true, [&] {
        std::istringstream in(image);
        r.cart->restore_cartridge_game_data(in, slot, nullptr);
    });
    // The footer has changed: a fresh cartridge reads it again.
    r.cart.reset(static_cast<ws_cartridge*>(r.device->build_cartridge()));
    const std::uint64_t once = r.measure("backup", read_least(t, bytes), false, [&] {
        counting_stream out;
        r.cart->backup_cartridge_game_data(out, slot, nullptr);
        if (out.bytes() != bytes)
            std::printf("  backup size wrong: %llu\n",
                        static_cast<unsigned long long>(out.bytes()));
    });
    // Reading twice: every block read a second time and compared.
    if (slot >= 0) {
        r.cart->set_read_policy(read_policy{true});
        const std::uint64_t twice =
            r.measure("backup2x", read_least(t, bytes) + read_least(t, bytes), false, [&] {
                counting_stream out;
                r.cart->backup_cartridge_game_data(out, slot, nullptr);
                if (out.bytes() != bytes)
                    std::printf("  backup size wrong: %llu\n",
                                static_cast<unsigned long long>(out.bytes()));
            });
        r.cart->set_read_policy(read_policy{});
        std::printf("  reading twice: x%.2f the time of a plain backup\n",
                    static_cast<double>(twice) / static_cast<double>(once));
    }
    r.measure("verify", read_least(t, bytes), false, [&] {
        std::istringstream in(image);
        if (!r.cart->compare_cartridge_game_data(in, slot, nullptr))
            std::printf("  verify found a difference\n");
    });
    // A flash with verification after writing: the flash, then its read-back.
    // (Its bus reads are mostly the read-back's, so no status polls are counted.)
    r.measure("flash+rb", flash_least(t, bytes) + read_least(t, bytes), false, [&] {
        std::istringstream in(image);
        restore_game_data_verified(*r.cart, in, slot, nullptr, true);
    });
}

void run_save() {
    rig r;
    const sim_timing& t = r.sim->timing();
    const std::uint64_t bytes = ws_cartridge::save_size;
    const std::string save = random_image(bytes, 9);
    std::printf("save memory: %llu bytes\n", static_cast<unsigned long long>(bytes));
    r.measure("restore", sram_write_least(t, bytes), false, [&] {
        std::istringstream in(save);
        r.cart->restore_cartridge_save_data(in, 0, nullptr);
    });
    r.measure("backup", read_least(t, bytes), false, [&] {
        std::ostringstream out;
        r.cart->backup_cartridge_save_data(out, 0, nullptr);
        if (out.str() != save)
            std::printf("  backup differs from what was restored\n");
    });
    r.measure("verify", read_least(t, bytes), false, [&] {
        std::istringstream in(save);
        if (!r.cart->compare_cartridge_save_data(in, 0, nullptr))
            std::printf("  verify found a difference\n");
    });
}

// Host time of a whole-cartridge backup against copying as many bytes in memory.
void run_host_time() {
    rig r;
    const std::uint64_t bytes = 128 * MiB;
    {
        const std::string data = random_image(bytes, 3);
        r.sim->cartridge()->flash().load(0, reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<std::uint32_t>(bytes));
    }
    std::vector<unsigned char> from(bytes, 0x5A);
    std::vector<unsigned char> to(bytes, 0);
    using clock = std::chrono::steady_clock;
    const auto copy_start = clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    const double copy_s = std::chrono::duration<double>(clock::now() - copy_start).count();
    if (to[bytes - 1] != 0x5A)
        std::printf("  copy failed\n");

    counting_stream out;
    const auto backup_start = clock::now();
    r.cart->backup_cartridge_game_data(out, -1, nullptr);
    const double backup_s = std::chrono::duration<double>(clock::now() - backup_start).count();
    std::printf("host time of a whole-cartridge backup: %.3f s; copying 128 MiB in memory: "
                "%.4f s (x%.1f)\n",
                backup_s, copy_s, backup_s / copy_s);

    // The same backup with its CRC-32 and SHA-1 computed on the way.
    counting_stream file;
    digesting_ostream digested(file);
    const auto digest_start = clock::now();
    r.cart->backup_cartridge_game_data(digested, -1, nullptr);
    const double digest_s = std::chrono::duration<double>(clock::now() - digest_start).count();
    std::printf("host time of the same backup with CRC-32 and SHA-1: %.3f s (x%.2f of the plain "
                "backup; %s)\n",
                digest_s, digest_s / backup_s, digested.digest().crc32_text().c_str());
}

} // namespace

int main() {
    std::printf("WonderSwan transfers on the emulated Wonderswan Pellix (128 MiB flash, 8 slots of "
                "16 MiB, 4 MiB save memory)\n"
                "packets: 64-byte USB packets; calls: bulk transfer calls; time: modelled, against "
                "the physical limit\n"
                "flash+rb: a flash verified after writing (read back), against the limits of "
                "both\n"
                "backup2x: a backup reading every block twice, against twice the limit\n\n");
    run_game("one 16 MiB slot (slot 4)", 3, 16 * MiB);
    run_game("whole 128 MiB cartridge", -1, 128 * MiB);
    run_save();
    std::printf("\n");
    run_host_time();
    return 0;
}
