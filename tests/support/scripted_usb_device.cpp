/*
 * Builds queued replies and answers reads from them front to back, copying whole packets into the
 * caller's buffer; the destructor reports itself through the optional flag.
 */
#include "support/scripted_usb_device.h"

#include "usb/timeout_exception.h"

#include <algorithm>
#include <cstring>

scripted_usb_device::scripted_usb_device(unsigned int vendor, unsigned int product, bool* deleted)
    : description(0), deleted_flag(deleted) {
    description.vendor_id = vendor;
    description.product_id = product;
}

scripted_usb_device::~scripted_usb_device() {
    if (deleted_flag)
        *deleted_flag = true;
}

scripted_usb_device::packet& scripted_usb_device::reply(unsigned char code) {
    replies.emplace_back(64, 0);
    replies.back()[0] = code;
    return replies.back();
}

unsigned int scripted_usb_device::read(unsigned char* data, unsigned int size, unsigned int ms) {
    // An empty queue reads as a programmer that does not answer.
    if (replies.empty())
        throw usb::timeout_exception(ms);
    unsigned int received = 0;
    while (received < size && !replies.empty()) {
        const packet p = replies.front();
        // The packet leaves the queue whole, so any part beyond the space left is dropped.
        replies.pop_front();
        const unsigned int n =
            std::min<unsigned int>(size - received, static_cast<unsigned int>(p.size()));
        std::memcpy(data + received, p.data(), n);
        received += n;
        // A packet under 64 bytes ends the read: with size 128 and queued packets of 64 and 10
        // bytes, 74 bytes arrive.
        if (p.size() < 64)
            break;
    }
    return received;
}
