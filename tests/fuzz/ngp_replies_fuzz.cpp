// The host side of the Neo Geo Pocket protocol against a programmer whose
// replies go wrong: the emulated programmer's traffic passes a cable that
// replaces, cuts, changes or loses packets as the input says.
//
// Input: one byte of set-up (bit 0 a link programmer instead of the
// integrated one, bit 1 a second chip), the parameters of the direct reads,
// then the script of the cable (see misbehaving_usb_device).
//
// Checks: no transfer claims more bytes than asked for, every failure is an
// exception of the standard family, every cartridge operation closes the
// device again and keeps to the progress protocol.
#include "fuzz_support.h"

#include <cstdint>
#include <sstream>

namespace {

// One save record of 8 KiB into the block at 0x78000.
std::string save_file() {
    std::string file("\x53\x00\x01\x00\x10\x20\x00\x00", 8);
    file += std::string("\x00\x80\x27\x00\x00\x20\x00\x00", 8);
    for (unsigned int i = 0; i < 0x2000; ++i)
        file += static_cast<char>(i * 5 + 3);
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t setup = input.ConsumeIntegral<uint8_t>();
    const unsigned int read_address = input.ConsumeIntegralInRange<unsigned int>(0, 0x7FFFF);
    const unsigned int read_count = input.ConsumeIntegralInRange<unsigned int>(0, 300);
    const unsigned int cancel_at = input.ConsumeIntegralInRange<unsigned int>(0, 0x3000);

    // Chip kind 0xAB: blocks 8 and 9 (8 KiB each) hold the saves.
    std::vector<sim_ngp_chip_spec> specs(setup & 2 ? 2 : 1);
    for (auto& spec : specs) {
        spec.device_id = 0xAB;
        spec.protected_blocks = {0, 1, 2, 3, 4, 5, 6, 7, 10};
    }
    auto chips = sim_make_ngp_cartridge(specs, fuzz_timing());
    sim_ngp_game_header header;
    const auto header_bytes = header.bytes();
    chips->chip(0)->load(0, header_bytes.data(), 64);
    std::unique_ptr<usb::usb_device> programmer;
    if (setup & 1)
        programmer = sim_make_ngp_tandro(std::move(chips));
    else
        programmer = sim_make_ngp_pellix(std::move(chips));

    ngp_tandro_device device(new misbehaving_usb_device(std::move(programmer), input));
    try {
        device.init();
    } catch (const std::exception&) {
        return 0;
    }

    try {
        device.open();
        (void)device.firmware_version();
        (void)device.read_word(0, read_address);
        (void)device.read_manufacturer_id(0);
        (void)device.read_device_id(0);
        (void)device.read_block_protection(0, read_address);
        std::vector<unsigned char> buffer(read_count + 1, 0xA5);
        const unsigned int got =
            device.read_bytes(0, read_address, buffer.data(), read_count, nullptr);
        fuzz_check(got <= read_count, "read_bytes claims more bytes than asked for");
        fuzz_check(buffer[read_count] == 0xA5, "read_bytes wrote past the buffer");
        device.close();
    } catch (const std::exception&) {
        try {
            device.close();
        } catch (const std::exception&) {
        }
    }

    try {
        (void)device.test_for_cartridge();
    } catch (const std::exception&) {
    }
    check_closed(device);

    std::unique_ptr<cartridge> built;
    try {
        built.reset(device.build_cartridge());
    } catch (const std::exception&) {
        check_closed(device);
        return 0;
    }
    check_closed(device);
    auto* cart = static_cast<ngp_cartridge*>(built.get());
    // Garbled status reads can make an erase look endless: give up early.
    cart->set_erase_poll_limit(50);
    for (unsigned int s = 0; s < cart->num_slots(); ++s) {
        try {
            (void)cart->fetch_game_name(static_cast<int>(s));
        } catch (const std::exception&) {
        }
        check_closed(device);
    }

    const std::string file = save_file();
    {
        std::ostringstream out;
        fuzz_operation(device, "backup", static_cast<int>(cancel_at), [&](checking_controller& p) {
            cart->backup_cartridge_save_data(out, -1, &p);
        });
    }
    {
        std::istringstream in(file);
        fuzz_operation(device, "restore", static_cast<int>(cancel_at), [&](checking_controller& p) {
            cart->restore_cartridge_save_data(in, 0, &p);
        });
    }
    {
        std::istringstream in(file);
        fuzz_operation(device, "compare", -1, [&](checking_controller& p) {
            (void)cart->compare_cartridge_save_data(in, 0, &p);
        });
    }
    {
        std::istringstream in(std::string(3000, '\x5A'));
        fuzz_operation(device, "flash", static_cast<int>(cancel_at), [&](checking_controller& p) {
            cart->restore_cartridge_game_data(in, 0, &p);
        });
    }
    return 0;
}
