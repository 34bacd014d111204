#pragma once

#include "capture/usb_capture.h"
#include "usb/usb_device.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace usb {

// Where the replay of one captured device stands. Shared by the replayed
// device and whoever wants to know, at the end, whether the replay went
// through the whole capture.
class replay_position {
public:
    replay_position(std::shared_ptr<const usb_capture> capture, std::size_t device_index);

    const usb_capture& capture() const { return *file; }
    const captured_device& device() const { return file->devices[index]; }

    std::size_t replayed() const;
    std::size_t recorded() const { return device().transfers.size(); }
    // The first divergence from the capture, or empty.
    std::string divergence() const;
    // Empty when every recorded transfer was replayed and nothing diverged;
    // otherwise what went wrong, naming the first transfer not replayed.
    std::string unfinished() const;

private:
    friend class replay_usb_device;

    std::shared_ptr<const usb_capture> file;
    std::size_t index;
    mutable std::mutex lock;
    std::size_t next = 0;
    std::string diverged;
    // A transfer ended with the device gone: it stays gone.
    bool gone = false;
};

// A programmer played back from a capture. Its description and strings are
// those of the descriptor requests in the capture. Each transfer must be the
// next one the device made in the capture, in order: an OUT transfer must
// carry the recorded bytes, and an IN transfer gets the recorded data, or
// throws as the libusb device does for the recorded status (a time-out, a
// stall, a disconnect). The first transfer that is not the next recorded one
// throws a usb::exception naming its place in the capture, what was recorded
// and what came, and so does every transfer after it.
//
// Selections, opening and closing need no capture: they follow the rules of
// the libusb device ("replay_usb_device" in its errors).
class replay_usb_device : public usb_device {
public:
    explicit replay_usb_device(std::shared_ptr<replay_position> position);
    ~replay_usb_device() override;

    const std::shared_ptr<replay_position>& position() const { return where; }

    // Throws std::runtime_error when the capture holds no device or
    // configuration descriptor of the device.
    void init() override;
    unsigned int timeout() const override;
    unsigned int configuration() const override;
    unsigned int interface() const override;
    unsigned int input_endpoint() const override;
    unsigned int output_endpoint() const override;
    const device_description& get_device_description() const override;
    std::string get_manufacturer_string() override;
    std::string get_product_string() override;
    std::string get_serial_number() override;
    void set_timeout(unsigned int milliseconds) override;
    void set_configuration(unsigned int id) override;
    void set_interface(unsigned int id) override;
    void set_input_endpoint(unsigned int address) override;
    void set_output_endpoint(unsigned int address) override;
    void open() override;
    void close() override;
    unsigned int read(unsigned char* data, unsigned int size) override;
    unsigned int read(unsigned char* data, unsigned int size, unsigned int timeout) override;
    unsigned int write(const unsigned char* data, unsigned int size) override;
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int timeout) override;
    // A transfer submitted ahead takes the next recorded transfer at once
    // (a divergence throws here), and gets its recorded data and status when
    // waited for.
    std::unique_ptr<pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                  unsigned int timeout) override;
    std::unique_ptr<pending_transfer> submit_write(const unsigned char* data, unsigned int size,
                                                   unsigned int timeout) override;

private:
    void require_initialized() const;
    void require_interface() const;
    const device_configuration& selected_configuration() const;
    const device_alt_setting* selected_alt_setting() const;
    const device_endpoint* find_endpoint(unsigned int address) const;
    std::string string_at(unsigned int index) const;
    // Takes the next recorded transfer for this one, or throws the divergence.
    const captured_transfer* claim(bool input, unsigned int endpoint, const unsigned char* out,
                                   unsigned int size);
    // Ends a claimed transfer as recorded: its status thrown, or its length
    // and, for IN, its data.
    static unsigned int deliver(const captured_transfer& transfer, unsigned char* in,
                                unsigned int size, unsigned int timeout);
    // Replays the next transfer; `out` holds the bytes of an OUT transfer,
    // `in` receives those of an IN transfer.
    unsigned int replay(bool input, unsigned int endpoint, const unsigned char* out,
                        unsigned char* in, unsigned int size, unsigned int timeout);

    std::shared_ptr<replay_position> where;
    std::unique_ptr<device_description> description;
    unsigned int manufacturer_index = 0;
    unsigned int product_index = 0;
    unsigned int serial_number_index = 0;
    bool initialized = false;
    bool is_open = false;
    unsigned int timeout_ms = 0;
    bool configuration_set = false;
    unsigned int configuration_index = 0;
    bool interface_set = false;
    unsigned int interface_index = 0;
    // 0: none chosen.
    unsigned int input_address = 0;
    unsigned int output_address = 0;
};

} // namespace usb
