#pragma once

#include "devices/tandro_device.h"

#include <string>

namespace usb {
class usb_device;
}

// The Neo Geo Pocket programmers: the flash cartridge with its own programmer
// (product 0x4256) and the link programmer with a cartridge slot (0x4178).
// Owns its USB device.
class ngp_tandro_device : public tandro_device {
public:
    static constexpr unsigned int VENDOR_ID = 0x20A0;
    static constexpr unsigned int PRODUCT_INTEGRATED = 0x4256;
    static constexpr unsigned int PRODUCT_LINK = 0x4178;

    explicit ngp_tandro_device(usb::usb_device* device);
    ~ngp_tandro_device() override;

    void init() override;
    bool is_open() const override;
    unsigned int timeout() const override;
    std::string firmware_version() override;
    bool is_integrated_with_cartridge() const override;
    void set_timeout(unsigned int milliseconds) override;
    void open() override;
    void close() override;
    unsigned int read_word(unsigned int chip, unsigned int address) override;
    void write_word(unsigned int chip, unsigned int address, unsigned int data) override;
    bool test_for_cartridge() override;
    cartridge* build_cartridge() override;
    system_type system() const override;
    bool supports_read_bytes() const override;
    bool supports_program_bytes() const override;
    unsigned int read_bytes(unsigned int chip, unsigned int address, unsigned char* buffer,
                            unsigned int num_bytes, task_controller* controller) override;
    unsigned int program_bytes(unsigned int chip, unsigned int address, const unsigned char* data,
                               unsigned int num_bytes, bool bypass_mode,
                               task_controller* controller) override;

    // Asks the programmer for its firmware version (firmware_version() does it once).
    void fetch_firmware_version();

private:
    void check_initialised_and_open() const;
    void check_object_initialised() const;
    void send(const unsigned char* packet);
    // Reads one packet; false when fewer than 64 bytes came.
    bool receive(unsigned char* packet);

    usb::usb_device* usb;
    bool initialised;
    bool opened;
    bool version_fetched;
    unsigned int major_version;
    unsigned int minor_version;
};
