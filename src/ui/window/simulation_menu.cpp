// The emulation's headers use `slots` as a name, which Qt's headers define as
// a keyword: they come first.
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include "ui/window/simulation_menu.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <stdexcept>

namespace {

// The menu label follows the device's concrete class; an ngp programmer is named by
// is_integrated(), and any other class is "Unknown Device".
QString programmerName(const sim_usb_device& device) {
    if (auto* ngp = dynamic_cast<const sim_ngp_programmer*>(&device))
        return ngp->is_integrated() ? QStringLiteral("Neo Geo USB Pellix")
                                    : QStringLiteral("Neo Geo Tandro");
    if (dynamic_cast<const sim_ws_programmer*>(&device))
        return QStringLiteral("Wonderswan Pellix");
    return QStringLiteral("Unknown Device");
}

// The same hardware as an unplugged programmer, as a new device for the bus:
// its cartridge and flash contents, its serial number, a fresh connection.
std::shared_ptr<sim_usb_device> replug(const std::shared_ptr<sim_usb_device>& old) {
    // Taking the cartridge from the old object carries its contents over, the serial number is
    // kept, and the factory is chosen by is_integrated() just as the naming is.
    if (auto* ngp = dynamic_cast<sim_ngp_programmer*>(old.get())) {
        const std::string serial = ngp->ids().serial_number;
        std::unique_ptr<sim_ngp_cartridge> cart = ngp->take_cartridge_after_unplug();
        if (ngp->is_integrated())
            return sim_make_ngp_pellix(std::move(cart), serial);
        return sim_make_ngp_tandro(std::move(cart), serial);
    }
    // A ws programmer is rebuilt from its cartridge and its old ids.
    if (auto* ws = dynamic_cast<sim_ws_programmer*>(old.get()))
        return std::make_shared<sim_ws_programmer>(ws->take_cartridge_after_unplug(), ws->ids());
    // Any other class is returned unchanged, so the same object goes back on the bus.
    return old;
}

} // namespace

// Returns null for a registry that is not an emulated one, and the window then has no menu;
// otherwise the window owns the menu as its QObject parent.
SimulationMenu* SimulationMenu::addTo(QMainWindow* window, device_manager* registry) {
    auto* emulated = dynamic_cast<sim_device_manager*>(registry);
    if (!emulated)
        return nullptr;
    return new SimulationMenu(window, emulated);
}

SimulationMenu::SimulationMenu(QMainWindow* window, sim_device_manager* registry)
    : QObject(window), registry(registry), simulationMenu(new QMenu(window)) {
    simulationMenu->setObjectName(QStringLiteral("menuSimulation"));
    simulationMenu->setTitle(tr("&Simulation"));
    window->menuBar()->addMenu(simulationMenu);

    // Only devices already on the bus at construction get entries, and each one starts checked
    // because it is plugged in.
    for (unsigned int busId : registry->bus_ids()) {
        auto programmer = std::make_unique<Programmer>();
        programmer->device = registry->bus_device(busId);
        if (!programmer->device)
            continue;
        programmer->busId = busId;
        // Entries live on the heap, so the raw pointer captured by the lambdas stays valid as the
        // vector grows.
        Programmer* entry = programmer.get();

        entry->plugged = simulationMenu->addAction(programmerName(*entry->device));
        entry->plugged->setCheckable(true);
        entry->plugged->setChecked(true);
        connect(entry->plugged, &QAction::triggered, this,
                [this, entry](bool checked) { setPlugged(*entry, checked); });

        // Only non-integrated ngp programmers get the cartridge entry, which starts checked when a
        // cartridge is in.
        auto* ngp = dynamic_cast<sim_ngp_programmer*>(entry->device.get());
        if (ngp && !ngp->is_integrated()) {
            entry->cartridgeInserted =
                simulationMenu->addAction(tr("Neo Geo Tandro: cartridge inserted"));
            entry->cartridgeInserted->setCheckable(true);
            entry->cartridgeInserted->setChecked(ngp->has_cartridge());
            connect(entry->cartridgeInserted, &QAction::triggered, this,
                    [this, entry](bool checked) { setCartridgeInserted(*entry, checked); });
        }
        programmers.push_back(std::move(programmer));
    }
}

SimulationMenu::~SimulationMenu() = default;

void SimulationMenu::setPlugged(Programmer& programmer, bool plugged) {
    // A device is rebuilt only while it is unplugged (busId 0), and its new busId comes from the
    // registry, so it differs from the old one.
    if (plugged && !programmer.busId) {
        // At the pace the unplugged one kept.
        const bool realTime = programmer.device->real_time();
        programmer.device = replug(programmer.device);
        programmer.device->set_real_time(realTime);
        programmer.busId = registry->plug(programmer.device);
    } else if (!plugged && programmer.busId) {
        // An invalid_argument from unplug is taken to mean the device has already left the bus;
        // busId is reset either way.
        try {
            registry->unplug(programmer.busId);
        } catch (const std::invalid_argument&) {
            // Already off the bus.
        }
        programmer.busId = 0;
    }
    // The check mark is set from busId, so a click that changed nothing still shows the real
    // state.
    programmer.plugged->setChecked(programmer.busId != 0);
}

void SimulationMenu::setCartridgeInserted(Programmer& programmer, bool inserted) {
    auto* link = dynamic_cast<sim_ngp_programmer*>(programmer.device.get());
    if (!link)
        return;
    // Reinserting gives back the cartridge taken out earlier, or a new retail cartridge when none
    // was kept; removing stores the cartridge in removedCartridge for the next insert.
    if (inserted && !link->has_cartridge()) {
        std::unique_ptr<sim_ngp_cartridge> cart = std::move(programmer.removedCartridge);
        if (!cart)
            cart = sim_make_ngp_retail_cartridge();
        link->insert_cartridge(std::move(cart));
    } else if (!inserted && link->has_cartridge()) {
        programmer.removedCartridge = link->remove_cartridge();
    }
    programmer.cartridgeInserted->setChecked(link->has_cartridge());
}
