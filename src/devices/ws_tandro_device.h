#pragma once

#include "devices/programmer_models.h"
#include "devices/usb_tandro_device.h"

// The WonderSwan programmer (USB 0x20A0:0x4252), built into its flash
// cartridge. "chip" in its operations is the memory select of its packets:
// 0 = flash ROM, 1 = save SRAM.
class ws_tandro_device : public usb_tandro_device {
public:
    static const unsigned int VENDOR_ID = PROGRAMMER_VENDOR_ID;
    static const unsigned int PRODUCT_ID = WS_PELLIX_PRODUCT_ID;

    // Owns the USB device once init() has completed.
    explicit ws_tandro_device(usb::usb_device* device);

    bool is_integrated_with_cartridge() const override;
    unsigned int read_word(unsigned int chip, unsigned int address) override;
    void write_word(unsigned int chip, unsigned int address, unsigned int data) override;
    bool test_for_cartridge() override;
    cartridge* build_cartridge() override;

    system_type system() const override;
    bool supports_read_num_slots() const override;
    bool supports_read_slot_size() const override;
    bool supports_switch_slot() const override;

    unsigned int read_bytes(unsigned int chip, unsigned int address, unsigned char* buffer,
                            unsigned int num_bytes, task_controller* controller) override;
    unsigned int program_bytes(unsigned int chip, unsigned int address, const unsigned char* data,
                               unsigned int num_bytes, bool bypass_mode,
                               task_controller* controller) override;
    unsigned int read_num_slots() override;
    unsigned int read_slot_size(unsigned int slot) override;
    bool switch_slot(unsigned int slot) override;

    void fetch_slot_info();

private:
    bool slot_count_valid;
    bool slot_size_valid;
    unsigned int slot_count;
    unsigned int slot_size;
};
