/*
 * Gives the base programmer its defaults for everything optional. Every supports_... query answers
 * false, system() reports SYSTEM_UNKNOWN, expect_read() drops its hint, and every optional
 * operation throws std::runtime_error through not_supported(). A derived programmer overrides a
 * query together with its operation, and callers are to ask the query before calling the
 * operation.
 */
#include "devices/tandro_device.h"

#include <stdexcept>

namespace {
// [[noreturn]] lets the non-void defaults below end on this call without a return statement.
[[noreturn]] void not_supported() {
    throw std::runtime_error("ERROR: NOT SUPPORTED");
}
} // namespace

tandro_device::~tandro_device() = default;

// With SYSTEM_UNKNOWN, programmer_name() gives UNKNOWN_PROGRAMMER_NAME.
system_type tandro_device::system() const {
    return SYSTEM_UNKNOWN;
}
bool tandro_device::supports_read_bytes() const {
    return false;
}
bool tandro_device::supports_program_bytes() const {
    return false;
}
bool tandro_device::supports_erase_chip() const {
    return false;
}
bool tandro_device::supports_erase_chip_block() const {
    return false;
}
bool tandro_device::supports_read_manufacturer_id() const {
    return false;
}
bool tandro_device::supports_read_device_id() const {
    return false;
}
bool tandro_device::supports_read_block_protection() const {
    return false;
}
bool tandro_device::supports_read_num_slots() const {
    return false;
}
bool tandro_device::supports_read_slot_size() const {
    return false;
}
bool tandro_device::supports_switch_slot() const {
    return false;
}

// Doing nothing lets callers pass the hint to any programmer without asking first.
void tandro_device::expect_read(unsigned int, unsigned int, unsigned int) {}

unsigned int tandro_device::read_bytes(unsigned int, unsigned int, unsigned char*, unsigned int,
                                       task_controller*) {
    not_supported();
}
unsigned int tandro_device::program_bytes(unsigned int, unsigned int, const unsigned char*,
                                          unsigned int, bool, task_controller*) {
    not_supported();
}
void tandro_device::erase_chip(unsigned int) {
    not_supported();
}
void tandro_device::erase_chip_block(unsigned int, unsigned int) {
    not_supported();
}
unsigned int tandro_device::read_manufacturer_id(unsigned int) {
    not_supported();
}
unsigned int tandro_device::read_device_id(unsigned int) {
    not_supported();
}
bool tandro_device::read_block_protection(unsigned int, unsigned int) {
    not_supported();
}
unsigned int tandro_device::read_num_slots() {
    not_supported();
}
unsigned int tandro_device::read_slot_size(unsigned int) {
    not_supported();
}
bool tandro_device::switch_slot(unsigned int) {
    not_supported();
}
