#pragma once

#include "devices/programmer_models.h"
#include "devices/usb_tandro_device.h"

// The Neo Geo Pocket programmers: the flash cartridge with its own programmer
// (product 0x4256) and the link programmer with a cartridge slot (0x4178).
// Owns its USB device once init() has accepted it.
class ngp_tandro_device : public usb_tandro_device {
public:
    static constexpr unsigned int VENDOR_ID = PROGRAMMER_VENDOR_ID;
    static constexpr unsigned int PRODUCT_INTEGRATED = NGP_PELLIX_PRODUCT_ID;
    static constexpr unsigned int PRODUCT_LINK = NGP_TANDRO_PRODUCT_ID;

    explicit ngp_tandro_device(usb::usb_device* device);

    bool is_integrated_with_cartridge() const override;
    unsigned int read_word(unsigned int chip, unsigned int address) override;
    void write_word(unsigned int chip, unsigned int address, unsigned int data) override;
    bool test_for_cartridge() override;
    cartridge* build_cartridge() override;
    system_type system() const override;
    unsigned int read_bytes(unsigned int chip, unsigned int address, unsigned char* buffer,
                            unsigned int num_bytes, task_controller* controller) override;
    unsigned int program_bytes(unsigned int chip, unsigned int address, const unsigned char* data,
                               unsigned int num_bytes, bool bypass_mode,
                               task_controller* controller) override;

protected:
    bulk_read_command bulk_read_command_for(unsigned int chip) const override;
};
