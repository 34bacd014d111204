#pragma once

#include "base/system_type.h"

#include <string>

class cartridge;
class task_controller;

// One connected programmer. Optional operations are called only after their
// supports_... query answered true; their defaults throw "ERROR: NOT SUPPORTED".
class tandro_device {
public:
    tandro_device() = default;
    tandro_device(const tandro_device&) = delete;
    tandro_device& operator=(const tandro_device&) = delete;
    virtual ~tandro_device();

    virtual void init() = 0;
    virtual bool is_open() const = 0;
    virtual unsigned int timeout() const = 0;
    virtual std::string firmware_version() = 0;
    virtual bool is_integrated_with_cartridge() const = 0;
    virtual void set_timeout(unsigned int milliseconds) = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual unsigned int read_word(unsigned int chip, unsigned int address) = 0;
    virtual void write_word(unsigned int chip, unsigned int address, unsigned int data) = 0;
    virtual bool test_for_cartridge() = 0;
    virtual cartridge* build_cartridge() = 0;

    virtual system_type system() const;
    virtual bool supports_read_bytes() const;
    virtual bool supports_program_bytes() const;
    virtual bool supports_erase_chip() const;
    virtual bool supports_erase_chip_block() const;
    virtual bool supports_read_manufacturer_id() const;
    virtual bool supports_read_device_id() const;
    virtual bool supports_read_block_protection() const;
    virtual bool supports_read_num_slots() const;
    virtual bool supports_read_slot_size() const;
    virtual bool supports_switch_slot() const;

    virtual unsigned int read_bytes(unsigned int chip, unsigned int address, unsigned char* buffer,
                                    unsigned int num_bytes, task_controller* controller);
    // A hint: the read_bytes() call after the next one will read num_bytes
    // from address of chip, with nothing else asked of the device between the
    // two. A device that can puts that read's first command on the bus behind
    // the next read, so that the bus does not wait for it; anything else asked
    // of the device in the meantime calls it off first. Does nothing here.
    virtual void expect_read(unsigned int chip, unsigned int address, unsigned int num_bytes);
    virtual unsigned int program_bytes(unsigned int chip, unsigned int address,
                                       const unsigned char* data, unsigned int num_bytes,
                                       bool bypass_mode, task_controller* controller);
    virtual void erase_chip(unsigned int chip);
    virtual void erase_chip_block(unsigned int chip, unsigned int block_address);
    virtual unsigned int read_manufacturer_id(unsigned int chip);
    virtual unsigned int read_device_id(unsigned int chip);
    virtual bool read_block_protection(unsigned int chip, unsigned int block_address);
    virtual unsigned int read_num_slots();
    virtual unsigned int read_slot_size(unsigned int slot);
    virtual bool switch_slot(unsigned int slot);
};
