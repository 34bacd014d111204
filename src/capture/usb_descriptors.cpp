/*
 * Converts between a usb_device description and USB standard descriptors in little-endian wire
 * form. The builders write device, configuration, language and string descriptors with fixed
 * class, packet-size and power values. The parsers go the other way, and description_of combines
 * them to rebuild a device_description from captured device and configuration descriptors. Device
 * and configuration parsing throws std::runtime_error through damaged on malformed bytes. Reading
 * a string descriptor never throws and returns what it can.
 */
#include "capture/usb_descriptors.h"

#include <stdexcept>

namespace usb {

namespace {

constexpr std::uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr std::uint8_t DESCRIPTOR_ENDPOINT = 5;
constexpr std::uint8_t VENDOR_SPECIFIC_CLASS = 0xFF;

// Writes the low byte first, as USB fields are little-endian: 0x0200 becomes 0x00, 0x02.
void put16(std::vector<std::uint8_t>& out, unsigned int value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// Reads the little-endian 16-bit field at offset at; the caller keeps at + 1 within the buffer.
unsigned int get16(const std::vector<std::uint8_t>& in, std::size_t at) {
    return static_cast<unsigned int>(in[at] | (in[at + 1] << 8));
}

// Keeps only the low 8 bits, so 0x1FF becomes 0xFF.
std::uint8_t byte(unsigned int value) {
    return static_cast<std::uint8_t>(value);
}

[[noreturn]] void damaged(const std::string& what) {
    throw std::runtime_error("damaged USB descriptor: " + what);
}

} // namespace

std::vector<std::uint8_t> device_descriptor_of(const usb_device::device_description& d,
                                               const string_indexes& strings) {
    // bLength 18 and bDescriptorType, followed by bcdUSB 0x0200 (USB 2.0).
    std::vector<std::uint8_t> out{18, DESCRIPTOR_DEVICE};
    put16(out, 0x0200);
    out.push_back(byte(d.device_class));
    out.push_back(0); // subclass
    out.push_back(0); // protocol
    out.push_back(MAX_PACKET_SIZE);
    put16(out, d.vendor_id);
    put16(out, d.product_id);
    // bcdDevice 1.00.
    put16(out, 0x0100);
    // String indexes, where 0 means the device has no such string.
    out.push_back(strings.manufacturer);
    out.push_back(strings.product);
    out.push_back(strings.serial_number);
    out.push_back(byte(d.num_configurations));
    return out;
}

std::vector<std::uint8_t>
configuration_descriptor_of(const usb_device::device_configuration& config) {
    // Interface and endpoint descriptors are gathered first, so that the total length is known
    // before the 9-byte header is written.
    std::vector<std::uint8_t> body;
    for (unsigned int i = 0; i < config.num_interfaces; ++i) {
        const usb_device::device_interface& interface = *config.interfaces[i];
        for (unsigned int a = 0; a < interface.num_alt_settings; ++a) {
            const usb_device::device_alt_setting& alt = *interface.alt_settings[a];
            // One 9-byte interface descriptor per alternate setting: interface number, alternate
            // id, endpoint count, vendor-specific class, then subclass, protocol and string index
            // all 0.
            body.insert(body.end(), {9, DESCRIPTOR_INTERFACE, byte(alt.interface_id), byte(alt.id),
                                     byte(alt.num_endpoints), VENDOR_SPECIFIC_CLASS, 0, 0, 0});
            for (unsigned int e = 0; e < alt.num_endpoints; ++e) {
                const usb_device::device_endpoint& endpoint = *alt.endpoints[e];
                // A 7-byte endpoint descriptor: address, attributes (the endpoint type), max
                // packet size and interval.
                body.insert(body.end(),
                            {7, DESCRIPTOR_ENDPOINT, byte(endpoint.address), byte(endpoint.type)});
                put16(body, MAX_PACKET_SIZE);
                body.push_back(0); // interval
            }
        }
    }
    std::vector<std::uint8_t> out{9, DESCRIPTOR_CONFIGURATION};
    // wTotalLength counts the header too. One interface with one alternate setting and two
    // endpoints gives 9 + 9 + 2 × 7 = 32.
    put16(out, static_cast<unsigned int>(9 + body.size()));
    out.push_back(byte(config.num_interfaces));
    out.push_back(byte(config.id));
    out.push_back(0);    // no string
    out.push_back(0x80); // bus powered
    out.push_back(50);   // 100 mA
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> language_descriptor() {
    std::vector<std::uint8_t> out{4, DESCRIPTOR_STRING};
    put16(out, LANGUAGE_ENGLISH_US);
    return out;
}

std::vector<std::uint8_t> string_descriptor_of(const std::string& text) {
    // bLength is a single byte, so at most 126 UTF-16 units fit (2 + 2 × 126 = 254). Longer text
    // is cut at that point.
    const std::size_t units = text.size() < 126 ? text.size() : 126;
    std::vector<std::uint8_t> out{byte(static_cast<unsigned int>(2 + 2 * units)),
                                  DESCRIPTOR_STRING};
    for (std::size_t i = 0; i < units; ++i)
        put16(out, static_cast<unsigned char>(text[i]));
    return out;
}

std::string text_of_string_descriptor(const std::vector<std::uint8_t>& d) {
    std::string text;
    if (d.size() < 2 || d[1] != DESCRIPTOR_STRING)
        return text;
    // Reads up to bLength but never past the buffer. An odd trailing byte is dropped by the i + 1
    // < end test.
    const std::size_t end = d[0] < d.size() ? d[0] : d.size();
    for (std::size_t i = 2; i + 1 < end; i += 2) {
        const unsigned int unit = get16(d, i);
        // Units outside ASCII become '?'.
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
}

device_descriptor_fields read_device_descriptor(const std::vector<std::uint8_t>& d) {
    // Field offsets: bDeviceClass 4, idVendor 8, idProduct 10, string indexes 14 to 16,
    // bNumConfigurations 17.
    if (d.size() < 18 || d[0] < 18 || d[1] != DESCRIPTOR_DEVICE)
        damaged("not a device descriptor");
    device_descriptor_fields fields;
    fields.device_class = d[4];
    fields.vendor_id = get16(d, 8);
    fields.product_id = get16(d, 10);
    fields.strings.manufacturer = d[14];
    fields.strings.product = d[15];
    fields.strings.serial_number = d[16];
    fields.num_configurations = d[17];
    return fields;
}

namespace {

// The interfaces of one configuration descriptor: each interface descriptor
// starts an alternate setting (of a new interface when its number is new);
// endpoint descriptors belong to the alternate setting before them; other
// descriptors (class-specific ones) are passed over.
usb_device::device_configuration* read_configuration(const std::vector<std::uint8_t>& d) {
    if (d.size() < 9 || d[1] != DESCRIPTOR_CONFIGURATION)
        damaged("not a configuration descriptor");
    // wTotalLength; any bytes past it are ignored.
    const unsigned int total = get16(d, 2);
    if (total > d.size())
        damaged("configuration descriptor shorter than its wTotalLength");

    struct alt_setting {
        unsigned int number, id;
        std::vector<usb_device::device_endpoint> endpoints;
    };
    std::vector<std::vector<alt_setting>> interfaces;
    std::vector<unsigned int> numbers;
    alt_setting* current = nullptr;
    // Walks the sub-descriptors after the header, each bLength long. A length under 2 is refused
    // because a zero length would never advance at.
    for (std::size_t at = d[0]; at < total;) {
        const std::size_t length = d[at];
        if (length < 2 || at + length > total)
            damaged("descriptor runs past its configuration");
        if (d[at + 1] == DESCRIPTOR_INTERFACE) {
            if (length < 9)
                damaged("short interface descriptor");
            // bInterfaceNumber is at +2 and bAlternateSetting at +3. Interfaces keep the order in
            // which their numbers first appear.
            const unsigned int number = d[at + 2];
            std::size_t which = 0;
            while (which < numbers.size() && numbers[which] != number)
                ++which;
            if (which == numbers.size()) {
                numbers.push_back(number);
                interfaces.emplace_back();
            }
            interfaces[which].push_back({number, d[at + 3], {}});
            current = &interfaces[which].back();
        } else if (d[at + 1] == DESCRIPTOR_ENDPOINT) {
            if (length < 7 || !current)
                damaged("endpoint descriptor outside an interface");
            usb_device::device_endpoint endpoint;
            endpoint.address = d[at + 2];
            // The low two bits of bmAttributes give the transfer type, and bit 7 of the address
            // gives the direction.
            endpoint.type = static_cast<usb_device::endpoint_type>(d[at + 3] & 0x03);
            endpoint.direction =
                (endpoint.address & 0x80) ? usb_device::DIRECTION_IN : usb_device::DIRECTION_OUT;
            current->endpoints.push_back(endpoint);
        }
        at += length;
    }

    // Held in a unique_ptr until it is released to the caller, so the configuration itself is
    // freed if a later allocation throws.
    std::unique_ptr<usb_device::device_configuration> config(
        new usb_device::device_configuration(static_cast<unsigned int>(interfaces.size())));
    // bConfigurationValue is at offset 5.
    config->id = d[5];
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        auto* interface =
            new usb_device::device_interface(static_cast<unsigned int>(interfaces[i].size()));
        config->interfaces[i] = interface;
        interface->id = numbers[i];
        for (std::size_t a = 0; a < interfaces[i].size(); ++a) {
            const alt_setting& source = interfaces[i][a];
            auto* alt = new usb_device::device_alt_setting(
                static_cast<unsigned int>(source.endpoints.size()));
            interface->alt_settings[a] = alt;
            alt->interface_id = source.number;
            alt->id = source.id;
            for (std::size_t e = 0; e < source.endpoints.size(); ++e)
                alt->endpoints[e] = new usb_device::device_endpoint(source.endpoints[e]);
        }
    }
    return config.release();
}

} // namespace

std::unique_ptr<usb_device::device_description>
description_of(const std::vector<std::uint8_t>& device_descriptor,
               const std::vector<std::vector<std::uint8_t>>& configurations) {
    const device_descriptor_fields fields = read_device_descriptor(device_descriptor);
    // The number of configurations comes from the captured list, not from bNumConfigurations.
    auto description = std::make_unique<usb_device::device_description>(
        static_cast<unsigned int>(configurations.size()));
    description->device_class = fields.device_class;
    description->vendor_id = fields.vendor_id;
    description->product_id = fields.product_id;
    for (std::size_t i = 0; i < configurations.size(); ++i)
        description->configurations[i] = read_configuration(configurations[i]);
    return description;
}

} // namespace usb
