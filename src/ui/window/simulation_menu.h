#pragma once

#include <QObject>

#include <memory>
#include <vector>

class QAction;
class QMainWindow;
class QMenu;
class device_manager;
class sim_device_manager;
class sim_ngp_cartridge;
class sim_usb_device;

// The "Simulation" menu of a window whose registry holds emulated
// programmers: one checkable entry per programmer, checked while it is
// plugged in, and for each link programmer one that inserts and removes its
// cartridge. Unplugging keeps the programmer's flash contents, so plugging it
// in again brings back the same hardware under a new device id.
class SimulationMenu : public QObject {
    Q_OBJECT
public:
    // Adds the menu to the window's menu bar when the registry is one of
    // emulated programmers; returns it, or null (no menu) otherwise.
    static SimulationMenu* addTo(QMainWindow* window, device_manager* registry);

    ~SimulationMenu() override;

    QMenu* menu() const { return simulationMenu; }

private:
    SimulationMenu(QMainWindow* window, sim_device_manager* registry);

    struct Programmer {
        std::shared_ptr<sim_usb_device> device;
        unsigned int busId = 0; // 0: unplugged
        QAction* plugged = nullptr;
        QAction* cartridgeInserted = nullptr; // link programmers only
        // The cartridge taken out of a link programmer, to insert it again.
        std::unique_ptr<sim_ngp_cartridge> removedCartridge;
    };

    void setPlugged(Programmer& programmer, bool plugged);
    void setCartridgeInserted(Programmer& programmer, bool inserted);

    sim_device_manager* registry;
    QMenu* simulationMenu;
    std::vector<std::unique_ptr<Programmer>> programmers;
};
