#pragma once

class tandro_device;
class task_controller;

// The mode the driver last put a flash chip in. Nothing reads it back from the chip.
enum chip_mode {
    CHIP_MODE_READ = 0,
    CHIP_MODE_AUTOSELECT = 1,
    CHIP_MODE_BYPASS = 2,
    CHIP_MODE_ERASE = 3,
};

// Drives one flash chip of a Neo Geo Pocket cartridge through single-byte bus
// cycles of the programmer, or through the programmer's own bulk operations
// where it offers them. While an erase runs, everything except the mode
// queries, enter_autoselect(), test_erasing() and abort_erase() throws
// "Chip is busy erasing".
class ngp_chip {
public:
    ngp_chip(tandro_device* device, unsigned int chip);
    ngp_chip(const ngp_chip&) = delete;
    ngp_chip& operator=(const ngp_chip&) = delete;
    ~ngp_chip();

    chip_mode current_mode() const;
    bool supports_bypass() const;
    bool is_erasing() const;

    void reset();
    void enter_autoselect();
    unsigned int get_manufacturer_id();
    unsigned int get_device_id();
    unsigned int get_factory_prot();
    bool get_block_protection(unsigned int block_address);
    bool test_bypass_support();
    void unlock_bypass();
    void program_byte(unsigned int address, unsigned char data);
    void erase_chip();
    void erase_block(unsigned int block_address);
    bool test_erasing();
    // Gives up waiting for an erase: sends the reset sequence and, once it went
    // out, takes the chip as back in read mode.
    void abort_erase();

    unsigned int read_bytes(unsigned int address, unsigned char* buffer, unsigned int num_bytes,
                            task_controller* controller);
    unsigned int program_bytes(unsigned int address, const unsigned char* data,
                               unsigned int num_bytes, task_controller* controller);

private:
    unsigned int read(unsigned int address);
    void write(unsigned int address, unsigned int data);
    void check_not_erasing() const;
    void unlock();
    void reset_cycles();
    void reset_unless_reading();
    void autoselect_unless_in_it();

    chip_mode mode;
    unsigned int erase_address;
    bool bypass_supported;
    tandro_device* device;
    unsigned int chip_index;
};
