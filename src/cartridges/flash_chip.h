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

// What one family of flash chips differs in on the bus.
struct flash_chip_commands {
    // The addresses of the two unlock cycles that start every command.
    unsigned int unlock_address_1;
    unsigned int unlock_address_2;
    // The autoselect addresses of the manufacturer and device codes.
    unsigned int manufacturer_id_address;
    unsigned int device_id_address;
    // Whether the reset first leaves unlock bypass (0x90 then 0x00 at address 0).
    bool reset_leaves_bypass;
    // The error of every operation that an erase in progress refuses.
    const char* busy_erasing;
};

// Drives one flash chip of a cartridge through single-byte bus cycles of the
// programmer, or through the programmer's own operations where it offers them:
// the command sequences and the mode they leave the chip in.
class flash_chip {
public:
    flash_chip(const flash_chip&) = delete;
    flash_chip& operator=(const flash_chip&) = delete;

    chip_mode current_mode() const { return mode; }
    bool supports_bypass() const { return bypass_supported; }
    bool is_erasing() const { return mode == CHIP_MODE_ERASE; }

    void reset();
    void enter_autoselect();
    unsigned int get_manufacturer_id();
    unsigned int get_device_id();
    void unlock_bypass();
    void erase_chip();
    // Gives up waiting for an erase: sends the reset sequence whatever the mode
    // and, once it went out, takes the chip as back in read mode.
    void abort_erase();

    unsigned int read_bytes(unsigned int address, unsigned char* buffer, unsigned int num_bytes,
                            task_controller* controller);
    // Tells the programmer that the read after the next one will be
    // read_bytes(address, ..., num_bytes) of this chip, where that read needs
    // nothing before it (the chip is reading, and the programmer reads in bulk).
    void expect_read(unsigned int address, unsigned int num_bytes);
    unsigned int program_bytes(unsigned int address, const unsigned char* data,
                               unsigned int num_bytes, task_controller* controller);

protected:
    flash_chip(tandro_device* device, unsigned int chip, const flash_chip_commands& commands);
    ~flash_chip();

    unsigned int read_bus(unsigned int address);
    void write_bus(unsigned int address, unsigned int data);
    void check_not_erasing() const;
    void unlock();
    void reset_unless_reading();
    void autoselect_unless_in_it();
    // One byte with the program command (in bypass mode its short form).
    void program_one(unsigned int address, unsigned char data);
    // Starts a block erase: through the programmer with device_address where it
    // erases by itself, else with the erase command at command_address; polls
    // go to erase_at.
    void start_block_erase(unsigned int erase_at, unsigned int device_address,
                           unsigned int command_address);

    chip_mode mode;
    unsigned int erase_address;
    bool bypass_supported;
    tandro_device* device;
    unsigned int chip_index;

private:
    void reset_cycles();
    // An identification code: from the programmer where it reads it by itself,
    // else from the given address in autoselect mode.
    unsigned int read_id(bool (tandro_device::*device_reads_it)() const,
                         unsigned int (tandro_device::*device_read)(unsigned int),
                         unsigned int autoselect_address);

    const flash_chip_commands commands;
};
