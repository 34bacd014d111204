#pragma once

#include <functional>

class task_controller;
class tandro_device;

// The transfer pattern of the cartridge memory drivers: the programmer's bulk
// operation when it has one, its progress forwarded onto the controller, else
// one bus access per byte, with the progress protocol around each. Returns the
// number of bytes transferred.
unsigned int chip_transfer(unsigned int num_bytes, task_controller* controller, bool device_bulk,
                           const std::function<unsigned int(task_controller*)>& bulk,
                           const std::function<void(unsigned int)>& one_byte);

// Reads num_bytes of one chip from address on, in the transfer pattern above;
// the bus reads go through read_word() of the chip.
unsigned int chip_read_bytes(tandro_device* device, unsigned int chip, unsigned int address,
                             unsigned char* buffer, unsigned int num_bytes,
                             task_controller* controller);
