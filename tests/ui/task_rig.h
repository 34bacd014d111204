#pragma once

#include "cartridges/cartridge.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"
#include "support/qt_files.h"
#include "support/slot_catalog.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <utility>

// The host stack on an emulated programmer, as the main window builds it for
// an action: the device (owning the emulated USB device) and its initialised
// cartridge.
template <typename Device, typename Sim> struct TaskRig {
    Sim* usb;
    std::unique_ptr<Device> device;
    std::unique_ptr<cartridge> cart;

    explicit TaskRig(std::unique_ptr<Sim> programmer)
        : usb(programmer.get()), device(new Device(programmer.release())) {
        device->init();
        cart.reset(device->build_cartridge());
    }
};
using NgpRig = TaskRig<ngp_tandro_device, sim_ngp_programmer>;
using WsRig = TaskRig<ws_tandro_device, sim_ws_programmer>;

inline QByteArray chipBytes(sim_flash_chip* chip, std::uint32_t address, std::uint32_t n) {
    QByteArray bytes(static_cast<int>(n), '\0');
    chip->peek_run(address, reinterpret_cast<unsigned char*>(bytes.data()), n);
    return bytes;
}
