/*
 * Builds a fixed table of capture sessions, each pairing a factory for a simulated programmer with
 * one backup, flash, restore or verify operation on game or save data, a slot and an optional
 * input generator. The device_manager overload of run_capture_session claims the single listed
 * programmer for the call and passes it to the tandro_device overload, which builds the cartridge,
 * runs the operation and reduces the outcome to a short line of text. Backups are never kept: they
 * stream into a digesting buffer that yields only their size and SHA-1. umockdev_description
 * initializes a simulated programmer and renders its descriptors and sysfs attributes as P, N, E,
 * A and H record lines.
 */
#include "support/capture_sessions.h"

#include "capture/usb_descriptors.h"
#include "cartridges/cartridge.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"
#include "support/random_bytes.h"
#include "verify/dump_digest.h"
#include "verify/write_verification.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

// umockdev_description writes this path minus its first four characters on the P line, so it must
// keep its leading "/sys".
const char* const CAPTURE_SYSFS_PATH = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";

namespace {

// Erases of 5 ms: the same commands as the datasheet's 0.7 s, fewer polls.
sim_timing quick_erase() {
    // Only the two block-erase times are set; every other timing keeps the value sim_timing starts
    // with.
    sim_timing t;
    t.ngp_block_erase_ns = 5000000;
    t.ws_block_erase_ns = 5000000;
    return t;
}

// Neo Geo Pocket: one 512 KiB chip (11 blocks). On the retail cartridge the
// only unprotected block, and so its only save block, is block 8: 8 KiB at
// 0x78000; the maker's flash cartridge protects nothing.
constexpr unsigned int NGP_SAVE_BLOCK = 8;
constexpr std::uint32_t NGP_SAVE_BASE = 0x78000;
constexpr std::uint32_t NGP_SAVE_SIZE = 0x2000;

// On a retail chip the loop protects blocks 0 to 10 except NGP_SAVE_BLOCK, ten blocks in all; with
// retail false the loop never runs and the list stays empty.
sim_ngp_chip_spec ngp_chip(bool retail) {
    sim_ngp_chip_spec chip;
    chip.device_id = 0xAB;
    chip.factory_protection = retail ? 0x83 : 0x85;
    for (unsigned int block = 0; retail && block < 11; ++block)
        if (block != NGP_SAVE_BLOCK)
            chip.protected_blocks.push_back(block);
    return chip;
}

// The game on the retail cartridge: its header, then bytes of a fixed seed.
std::string ngp_retail_image() {
    // 0x80000 bytes is the whole 512 KiB chip, and the fixed seed makes every call return the same
    // image, which the verify-rom session relies on.
    std::string image = random_bytes(0x80000, 0x4E4750);
    const auto header = sim_ngp_game_header().bytes();
    // The header overwrites the image's first bytes in place, so the image stays 0x80000 bytes
    // long.
    image.replace(0, header.size(), reinterpret_cast<const char*>(header.data()), header.size());
    return image;
}

std::shared_ptr<sim_usb_device> ngp_tandro_with_retail_cartridge() {
    auto cartridge = sim_make_ngp_cartridge({ngp_chip(true)}, quick_erase());
    const std::string image = ngp_retail_image();
    cartridge->chip(0)->load(0, reinterpret_cast<const unsigned char*>(image.data()),
                             static_cast<std::uint32_t>(image.size()));
    return std::shared_ptr<sim_usb_device>(
        sim_make_ngp_tandro(std::move(cartridge), "CAPTURE-NGP-TD"));
}

std::shared_ptr<sim_usb_device> ngp_pellix_blank() {
    return std::shared_ptr<sim_usb_device>(sim_make_ngp_pellix(
        sim_make_ngp_cartridge({ngp_chip(false)}, quick_erase()), "CAPTURE-NGP-PX"));
}

// A save file of the one save block: header, record, data.
std::string ngp_save_file(unsigned int seed) {
    // Appends v least significant byte first, e.g. 0x2000 becomes 00 20 00 00.
    auto put32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string file = {0x53, 0x00, 0x01, 0x00};
    // The four fixed bytes, this length, the address and the size take 16 bytes, so 8 + 8 + 0x2000
    // = 0x2010 is the whole file's length.
    put32(file, 8 + 8 + NGP_SAVE_SIZE);
    // With the save block at 0x78000 this writes 0x278000.
    put32(file, 0x200000 + NGP_SAVE_BASE);
    put32(file, NGP_SAVE_SIZE);
    return file + random_bytes(NGP_SAVE_SIZE, seed);
}

// WonderSwan: four slots of 128 KiB; slot 1 holds a game whose footer names
// no size (so the whole slot is its game); the save memory holds 8 KiB.
sim_ws_slot_layout ws_layout() {
    sim_ws_slot_layout layout;
    layout.num_slots = 4;
    // 2^17 bytes gives 128 KiB per slot, 512 KiB over the four slots.
    layout.slot_size_exponent = 17;
    return layout;
}

std::vector<unsigned char> ws_game() {
    sim_ws_footer footer;
    footer.rom_size = 0x01;
    // The fixed seed 0x5753 makes every call return the same bytes, so the verify-rom input
    // matches the game loaded by ws_pellix.
    return sim_ws_game_image(ws_layout().slot_size(), footer, 0x5753);
}

constexpr std::uint32_t WS_SAVE_BYTES = 0x2000;

std::shared_ptr<sim_usb_device> ws_pellix() {
    // Each call builds fresh chips, so no session sees writes made by another.
    auto chips = std::make_shared<sim_ws_cartridge>(ws_layout(), nullptr, quick_erase());
    // The game goes to slot 1, the slot used by the backup-rom and verify-rom sessions; flash-rom
    // writes slot 2.
    chips->load_game(1, ws_game());
    // Same size and seed as the verify-save session's input, so that input holds exactly the
    // loaded save.
    const std::string save = random_bytes(WS_SAVE_BYTES, 0x575346);
    chips->sram().load(0, reinterpret_cast<const unsigned char*>(save.data()), WS_SAVE_BYTES);
    return std::make_shared<sim_ws_programmer>(
        chips, sim_ws_programmer::default_identity("CAPTURE-WS-PX"));
}

std::string as_text(const std::vector<unsigned char>& v) {
    return std::string(v.begin(), v.end());
}

// Takes what a backup writes and keeps its digest.
struct digesting_buffer : std::streambuf {
    dump_digester digester;
    // Returning c rather than EOF tells the stream the write succeeded; an EOF argument is passed
    // through without being digested.
    int overflow(int c) override {
        if (c != EOF) {
            const unsigned char b = static_cast<unsigned char>(c);
            digester.update(&b, 1);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        digester.update(reinterpret_cast<const unsigned char*>(s), static_cast<std::size_t>(n));
        return n;
    }
};

} // namespace

const std::vector<capture_session>& capture_sessions() {
    // Built once on first call. Fields run: name, programmer kind, operation, slot, device
    // factory, input generator or nullptr. NGP sessions use slot 0 and the WS save sessions slot
    // -1. Inputs vary: verify-rom sends only the first 0x3005 bytes of the retail image, and the
    // WS restore-save input is WS_SAVE_BYTES + 3 = 8195 bytes.
    static const std::vector<capture_session> sessions = {
        {"ngp-tandro-backup-rom", "ngp-tandro", CAPTURE_BACKUP_GAME, 0,
         ngp_tandro_with_retail_cartridge, nullptr},
        {"ngp-pellix-flash-rom", "ngp-pellix", CAPTURE_FLASH_GAME, 0, ngp_pellix_blank,
         [] { return random_bytes(5000, 0x464C); }},
        {"ngp-tandro-verify-rom", "ngp-tandro", CAPTURE_VERIFY_GAME, 0,
         ngp_tandro_with_retail_cartridge, [] { return ngp_retail_image().substr(0, 0x3005); }},
        {"ngp-tandro-backup-save", "ngp-tandro", CAPTURE_BACKUP_SAVE, 0,
         ngp_tandro_with_retail_cartridge, nullptr},
        {"ngp-pellix-restore-save", "ngp-pellix", CAPTURE_RESTORE_SAVE, 0, ngp_pellix_blank,
         [] { return ngp_save_file(0x5253); }},
        {"ngp-pellix-verify-save", "ngp-pellix", CAPTURE_VERIFY_SAVE, 0, ngp_pellix_blank,
         [] { return ngp_save_file(0x5653); }},
        {"ws-pellix-backup-rom", "ws-pellix", CAPTURE_BACKUP_GAME, 1, ws_pellix, nullptr},
        {"ws-pellix-flash-rom", "ws-pellix", CAPTURE_FLASH_GAME, 2, ws_pellix,
         [] { return random_bytes(70000, 0x5746); }},
        {"ws-pellix-verify-rom", "ws-pellix", CAPTURE_VERIFY_GAME, 1, ws_pellix,
         [] { return as_text(ws_game()); }},
        {"ws-pellix-backup-save", "ws-pellix", CAPTURE_BACKUP_SAVE, -1, ws_pellix, nullptr},
        {"ws-pellix-restore-save", "ws-pellix", CAPTURE_RESTORE_SAVE, -1, ws_pellix,
         [] { return random_bytes(WS_SAVE_BYTES + 3, 0x575253); }},
        {"ws-pellix-verify-save", "ws-pellix", CAPTURE_VERIFY_SAVE, -1, ws_pellix,
         [] { return random_bytes(WS_SAVE_BYTES, 0x575346); }},
    };
    return sessions;
}

// Requires a cartridge in the programmer; the built cartridge is owned here and freed when the
// call ends.
std::string run_capture_session(const capture_session& session, tandro_device& programmer) {
    if (!programmer.test_for_cartridge())
        throw std::runtime_error("no cartridge in the programmer");
    std::unique_ptr<cartridge> cart(programmer.build_cartridge());
    // Sessions without an input generator, the backups, get an empty stream.
    std::istringstream in(session.input ? session.input() : std::string());
    switch (session.operation) {
    case CAPTURE_BACKUP_GAME:
    case CAPTURE_BACKUP_SAVE: {
        digesting_buffer digest;
        std::ostream out(&digest);
        // Both backup kinds share the digest setup and differ only in the cartridge call.
        if (session.operation == CAPTURE_BACKUP_GAME)
            cart->backup_cartridge_game_data(out, session.slot, nullptr);
        else
            cart->backup_cartridge_save_data(out, session.slot, nullptr);
        // Read only after the backup call returns, so the size counts every byte written.
        const dump_digest d = digest.digester.result();
        return "backup of " + std::to_string(d.size) + " bytes, SHA-1 " + d.sha1;
    }
    case CAPTURE_FLASH_GAME:
        restore_game_data_verified(*cart, in, session.slot, nullptr, true);
        return "written and verified";
    case CAPTURE_RESTORE_SAVE:
        restore_save_data_verified(*cart, in, session.slot, nullptr, true);
        return "written and verified";
    case CAPTURE_VERIFY_GAME:
        // The bool result from comparing the stream with the cartridge maps to "equal" or
        // "different".
        return cart->compare_cartridge_game_data(in, session.slot, nullptr) ? "equal" : "different";
    case CAPTURE_VERIFY_SAVE:
        return cart->compare_cartridge_save_data(in, session.slot, nullptr) ? "equal" : "different";
    }
    // Reached only for an operation value outside the enumerated cases.
    throw std::logic_error("unknown operation");
}

std::string run_capture_session(const capture_session& session, device_manager& registry) {
    const std::vector<unsigned int> ids = registry.get_connected_devices();
    // Zero or several listed programmers both fail, with the count in the message.
    if (ids.size() != 1)
        throw std::runtime_error(std::to_string(ids.size()) + " programmers listed, not one");
    if (!registry.try_claim_device(ids[0]))
        throw std::runtime_error("the programmer is claimed");
    // Declared only after the claim succeeds, so its destructor releases the device on return or
    // when the inner run throws, and a failed claim is never released.
    struct release {
        device_manager& registry;
        unsigned int id;
        ~release() { registry.release_device(id); }
    } claim{registry, ids[0]};
    return run_capture_session(session, *registry.get_tandro_device(ids[0]));
}

std::string umockdev_description(sim_usb_device& programmer) {
    // Initialization runs before the description is read.
    programmer.init();
    const usb::usb_device::device_description& d = programmer.get_device_description();
    // The device descriptor comes first, then each configuration descriptor in order, forming one
    // byte string for the H line.
    std::vector<std::uint8_t> descriptors = usb::device_descriptor_of(d);
    for (unsigned int c = 0; c < d.num_configurations; ++c) {
        const auto config = usb::configuration_descriptor_of(*d.configurations[c]);
        descriptors.insert(descriptors.end(), config.begin(), config.end());
    }
    char text[256];
    std::string out = std::string("P: ") + (CAPTURE_SYSFS_PATH + 4) + "\n"; // without "/sys"
    // MINOR is derived as (bus - 1) * 128 + device - 1, e.g. bus 1, device 5 gives 4; PRODUCT
    // prints vendor and product in unpadded lowercase hex.
    std::snprintf(text, sizeof text,
                  "N: bus/usb/%03u/%03u\n"
                  "E: DEVNAME=/dev/bus/usb/%03u/%03u\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DRIVER=usb\n"
                  "E: PRODUCT=%x/%x/100\n"
                  "E: TYPE=%u/0/0\n"
                  "E: BUSNUM=%03u\n"
                  "E: DEVNUM=%03u\n"
                  "E: MAJOR=189\n"
                  "E: MINOR=%u\n"
                  "E: SUBSYSTEM=usb\n",
                  CAPTURE_BUS, CAPTURE_DEVICE, CAPTURE_BUS, CAPTURE_DEVICE, d.vendor_id,
                  d.product_id, d.device_class, CAPTURE_BUS, CAPTURE_DEVICE,
                  (CAPTURE_BUS - 1) * 128 + CAPTURE_DEVICE - 1);
    out += text;
    // Attribute values end in a newline, written as \n in the description.
    auto attribute = [&out](const std::string& name, const std::string& value) {
        out += "A: " + name + "=" + value + "\\n\n";
    };
    std::snprintf(text, sizeof text, "%02x", d.device_class);
    attribute("bDeviceClass", text);
    // Taken from the first configuration, so the description must have at least one.
    attribute("bConfigurationValue", std::to_string(d.configurations[0]->id));
    attribute("bNumConfigurations", std::to_string(d.num_configurations));
    attribute("busnum", std::to_string(CAPTURE_BUS));
    attribute("devnum", std::to_string(CAPTURE_DEVICE));
    std::snprintf(text, sizeof text, "%04x", d.vendor_id);
    attribute("idVendor", text);
    std::snprintf(text, sizeof text, "%04x", d.product_id);
    attribute("idProduct", text);
    attribute("manufacturer", programmer.ids().manufacturer);
    attribute("product", programmer.ids().product);
    attribute("serial", programmer.ids().serial_number);
    attribute("speed", "12");
    out += "H: descriptors=";
    // Each byte becomes two uppercase hex digits with no separator, e.g. 0x12 0x01 becomes "1201".
    for (std::uint8_t b : descriptors) {
        std::snprintf(text, sizeof text, "%02X", b);
        out += text;
    }
    return out + "\n";
}
