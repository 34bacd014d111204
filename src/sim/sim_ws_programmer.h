#pragma once

#include "devices/programmer_models.h"
#include "sim/sim_usb_device.h"
#include "sim/sim_ws_cartridge.h"
#include "sim/sim_ws_firmware.h"

#include <memory>
#include <string>

// The emulated "Wonderswan Pellix" (0x20A0:0x4252): a WonderSwan programmer
// built into its flash cartridge. It answers the wsmsg packets through
// sim_ws_firmware (see there for every command) and drives a sim_ws_cartridge
// (see there for the slot window and the memories).
//
// The cartridge is shared: tests keep it to look at the flash and the SRAM
// after the host (which owns and deletes the USB device) is gone, and may put
// a fresh programmer on the same cartridge. The programmer and its cartridge
// share one modelled clock.
//
// Fault injection is the base class's: a failure-reply fault on a command
// answers 0x10 instead of carrying it out; on a bulk program command the data
// packets that follow are then swallowed unprogrammed; on one of those data
// packets the packet is dropped and the bulk ends with 0x10 instead of 0x08.
class sim_ws_programmer : public sim_usb_device {
public:
    static constexpr unsigned int VENDOR_ID = 0x20A0;
    static constexpr unsigned int PRODUCT_ID = WS_PELLIX_PRODUCT_ID;

    static identity default_identity(const std::string& serial_number = "WSP000001");

    // Plugging the programmer in powers its cartridge up.
    explicit sim_ws_programmer(std::shared_ptr<sim_ws_cartridge> cartridge,
                               const identity& ids = default_identity(),
                               unsigned char major = sim_ws_firmware::DEFAULT_MAJOR,
                               unsigned char minor = sim_ws_firmware::DEFAULT_MINOR);
    ~sim_ws_programmer() override;

    const std::shared_ptr<sim_ws_cartridge>& cartridge() const { return cart; }
    // The cartridge of an unplugged programmer, without power, to be plugged
    // in again as a fresh device (whose construction powers it up).
    // std::logic_error while the programmer is still plugged in.
    std::shared_ptr<sim_ws_cartridge> take_cartridge_after_unplug();
    // The firmware's state (LED, latched lines, EEPROM); read it under no transfer.
    const sim_ws_firmware& firmware() const { return fw; }

    // Emulation controls, under the device's lock.
    unsigned int selected_slot() const;
    // An erase started from now on never ends (until cleared).
    void set_erase_never_ends(bool never_ends);

protected:
    void handle_packet(const unsigned char* packet, unsigned int size) override;
    void build_failure_reply(unsigned char* packet) override;
    void reset_protocol() override;

private:
    std::shared_ptr<sim_ws_cartridge> cart;
    sim_ws_firmware fw;
    std::deque<sim_ws_firmware::packet> replies;
    // Data packets of a refused bulk program still to swallow.
    unsigned int discard_packets = 0;
};

// Factories for tests and the --simulate registry. Each makes a fresh cartridge
// with its own clock.

// Several games of different sizes, each at the top of its slot with a valid
// footer (slot 0: 4 MiB, slot 1: 1 MiB, slot 2: 512 KiB, slot 3: 16 MiB,
// slot 4: 2 MiB, the other slots blank), and a save SRAM holding 32 KiB of data.
std::unique_ptr<sim_ws_programmer>
sim_ws_make_multigame_programmer(const sim_ws_slot_layout& layout = sim_ws_slot_layout(),
                                 const std::string& serial_number = "WSP000001");
// An erased flash and an SRAM that reads 0xFF.
std::unique_ptr<sim_ws_programmer>
sim_ws_make_blank_programmer(const sim_ws_slot_layout& layout = sim_ws_slot_layout(),
                             const std::string& serial_number = "WSP000002");
// The games that sim_ws_make_multigame_programmer puts in the slots, by slot;
// an empty image for a blank slot. A slot smaller than a game is left blank.
std::vector<unsigned char> sim_ws_multigame_image(unsigned int slot,
                                                  const sim_ws_slot_layout& layout);

// Slot layouts worth trying.
sim_ws_slot_layout sim_ws_layout_8x16m();         // 8 slots of 16 MiB: the whole flash
sim_ws_slot_layout sim_ws_layout_4x16m();         // 4 slots of 16 MiB: half of it
sim_ws_slot_layout sim_ws_layout_4x32m();         // 4 slots of 32 MiB, the largest window
sim_ws_slot_layout sim_ws_layout_16x8m();         // 16 slots of 8 MiB
sim_ws_slot_layout sim_ws_layout_no_slot_count(); // 8 x 16 MiB, slot count not reported
