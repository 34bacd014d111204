// The host side of the WonderSwan protocol against a programmer whose replies
// go wrong: the emulated programmer's traffic passes a cable that replaces,
// cuts, changes or loses packets as the input says.
//
// Input: one byte of set-up (bit 0 reads from the save memory, bit 1 slots of
// 256 KiB), the parameters of the direct calls, then the script of the cable
// (see misbehaving_usb_device).
//
// Checks: no transfer claims more bytes than asked for or writes past its
// buffer, every failure is an exception of the standard family, every
// cartridge operation closes the device again and keeps to the progress
// protocol.
#include "fuzz_support.h"

#include "cartridges/ws_cartridge.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ws_programmer.h"

#include <cstdint>
#include <sstream>

namespace {

std::vector<unsigned char> game(unsigned int n) {
    std::vector<unsigned char> bytes(n);
    for (unsigned int i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(i * 11 + 1);
    // Footer: developer 1, game 2, ROM size code 0 (no size: the whole slot).
    const unsigned char footer[10] = {1, 1, 2, 0, 0, 0, 4, 0, 0x12, 0x34};
    std::copy(footer, footer + 10, bytes.end() - 10);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t setup = input.ConsumeIntegral<uint8_t>();
    const unsigned int address = input.ConsumeIntegralInRange<unsigned int>(0, 0x3FFFF);
    const unsigned int count = input.ConsumeIntegralInRange<unsigned int>(0, 300);
    const unsigned int slot = input.ConsumeIntegralInRange<unsigned int>(0, 3);
    const unsigned int cancel_at = input.ConsumeIntegralInRange<unsigned int>(0, 0x1000);
    const unsigned int memory = setup & 1;

    sim_ws_slot_layout slots;
    slots.num_slots = 2;
    slots.slot_size_exponent = setup & 2 ? 18 : 17;
    auto chips = std::make_shared<sim_ws_cartridge>(slots, nullptr, fuzz_timing());
    chips->load_game(0, game(4096));
    std::unique_ptr<usb::usb_device> programmer(new sim_ws_programmer(chips));
    ws_tandro_device device(new misbehaving_usb_device(std::move(programmer), input));
    try {
        device.init();
    } catch (const std::exception&) {
        return 0;
    }

    try {
        device.open();
        (void)device.firmware_version();
        (void)device.read_num_slots();
        (void)device.read_slot_size(slot);
        (void)device.switch_slot(slot);
        (void)device.read_word(memory, address);
        (void)device.read_manufacturer_id(0);
        (void)device.read_device_id(0);
        std::vector<unsigned char> buffer(count + 1, 0xA5);
        const unsigned int got = device.read_bytes(memory, address, buffer.data(), count, nullptr);
        fuzz_check(got <= count, "read_bytes claims more bytes than asked for");
        fuzz_check(buffer[count] == 0xA5, "read_bytes wrote past the buffer");
        const std::vector<unsigned char> bytes(count, 0x3C);
        const unsigned int programmed =
            device.program_bytes(1, address, bytes.data(), count, false, nullptr);
        fuzz_check(programmed <= count, "program_bytes claims more bytes than asked for");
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
    auto* cart = static_cast<ws_cartridge*>(built.get());
    try {
        (void)cart->fetch_game_name(static_cast<int>(slot));
    } catch (const std::exception&) {
    }
    check_closed(device);

    const std::vector<unsigned char> image = game(4096);
    const std::string file(image.begin(), image.end());
    {
        std::istringstream in(file);
        fuzz_operation(device, "compare", -1, [&](checking_controller& p) {
            (void)cart->compare_cartridge_game_data(in, static_cast<int>(slot % 2), &p);
        });
    }
    {
        std::istringstream in(file);
        fuzz_operation(device, "flash", static_cast<int>(cancel_at), [&](checking_controller& p) {
            cart->restore_cartridge_game_data(in, 1, &p);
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
    return 0;
}
