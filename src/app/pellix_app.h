#pragma once

#include "ui/app_state.h"

#include <QString>

#include <functional>
#include <string>

// The program's application object: builds the long-lived services and the
// main window at start-up and takes them down at the end; the selection and
// the six flags that tell which operations are enabled are its AppState's.
class PellixApp : public AppState {
    Q_OBJECT
public:
    // argc must stay valid for the life of the object, hence the reference.
    // A failure while building the services does not leave the constructor:
    // what was built is torn down again and startupFailed() tells the caller.
    PellixApp(int& argc, char** argv, int flags);
    ~PellixApp() override;

    static PellixApp* getInstance();

    bool startupFailed() const;
    // The reason start-up failed (the exception's text), empty when it did not.
    QString startupError() const;

    // Runs the event loop and returns its value. When start-up failed, it shows
    // the reason in a message box instead and returns 1.
    int run();

    // Test seam: a step that start-up runs after the services and before the
    // main window. Tests make it throw to walk the failure path. Pass an empty
    // function to remove it.
    static void setExtraStartupStep(std::function<void()> step);

    // Whether start-up makes the registry of emulated programmers in place of
    // the USB one (the program's --simulate option). Set before construction.
    static void setSimulatedDevices(bool simulated);
    static bool simulatedDevices();
    // Whether the emulated programmers take the time the hardware would (the
    // program's --simulate-real-time option). Set before construction.
    static void setSimulatedRealTime(bool realTime);
    // The program's --capture FILE (record every USB transfer from the
    // start) and --replay FILE (the programmers of a capture in place of the
    // USB ones). Set before construction; empty: none.
    static void setCaptureFile(const std::string& path);
    static void setReplayFile(const std::string& path);

private:
    void startUp();
    void shutDown();

    bool failed;
    QString failure;
};
