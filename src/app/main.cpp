#include "app/pellix_app.h"
#include "base/log.h"
#include "base/program_info.h"

#include "ui/window/main_window.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

// The icons live in a static library, whose resource object nothing else
// would pull into the program: register them before main runs.
static int registerResources() {
    Q_INIT_RESOURCE(resources);
    return 1;
}
static const int resourcesRegistered = registerResources();

namespace {

const char* const help_text =
    R"(Usage: neotandro [OPTION]... [QT OPTION]...
Back up, flash and verify Neo Geo Pocket and WonderSwan cartridges and their
save data through the maker's USB programmers, in a window.

  --simulate           list emulated programmers in place of the USB ones, so
                       that the whole program can be tried without hardware
  --simulate-real-time like --simulate, and the emulated programmers take as
                       long as the hardware would, so that the progress,
                       speed and time left look as with a programmer
  --capture FILE       record every USB transfer into FILE (pcapng, as
                       Wireshark reads it) from the start, as Help > Record
                       USB traffic does; a file that is not a capture is
                       not replaced
  --replay FILE        play the programmers of the capture FILE back in place
                       of the USB ones; the first transfer that differs from
                       the recorded one is an error naming its number
  --quit-after-start   close the window as soon as the program has started
  --screenshot FILE    save the window as a picture (PNG) five seconds after
                       the start, once the programmers are listed, then end
  -h, --help           show this help and end
  -V, --version        show the version and the licence and end

The usual Qt options (such as -platform offscreen) are understood as well.

Help > Save a problem report writes the log, the versions, the programmers
and the last capture into one archive to attach to a bug report.

The program appends a short log to "log.txt" in the directory it is started
from, and reads the game catalogs "ngpgames.db" and "wsgames.db" and the list
of known good dumps "knowngood.db" from the directory that holds it. If it
cannot start, it says why in a message box and ends with status 1.

neotandro-cli does the same from a shell; see 'neotandro-cli --help'.
)";

// --help and --version are answered before anything else is set up: they
// need no display and write no log.
bool answeredAtOnce(int argc, char** argv, int* status) {
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            help = true;
        else if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0)
            version = true;
    }
    if (!help && !version)
        return false;
    std::cout << (help ? std::string(help_text) : program_version_text("neotandro"));
    std::cout.flush();
    *status = std::cout ? 0 : 1;
    return true;
}

// SIGINT and SIGTERM end the program in order: the handler only writes a
// byte into a pipe, and the event loop, told by the pipe, closes the window
// (a running operation is cancelled first) and returns.
int termination_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already carries the news.
    if (write(termination_pipe[1], &byte, 1) < 0) {
    }
    errno = saved;
}

// Set up before anything else, so that a signal that comes during the start
// waits in the pipe instead of ending the program on the spot.
void catch_termination_signals() {
    if (pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Once the application exists: the pipe's news reaches its event loop.
void end_on_termination_signal(PellixApp* app) {
    if (termination_pipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(termination_pipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
        char bytes[16];
        while (read(termination_pipe[0], bytes, sizeof bytes) > 0) {
        }
        if (MainWindow* window = app->getMainWindow())
            window->quitWhenIdle();
        else
            QCoreApplication::quit();
    });
}

} // namespace

int main(int argc, char** argv) {
    int status = 0;
    if (answeredAtOnce(argc, argv, &status))
        return status;
    // --simulate: emulated programmers in place of the USB bus (at the
    // hardware's pace with --simulate-real-time); --capture and --replay
    // FILE (or =FILE): recording and playing back USB traffic.
    const struct {
        const char* name;
        void (*set)(const std::string&);
    } fileOptions[] = {{"--capture", PellixApp::setCaptureFile},
                       {"--replay", PellixApp::setReplayFile}};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--simulate") == 0)
            PellixApp::setSimulatedDevices(true);
        if (std::strcmp(argv[i], "--simulate-real-time") == 0) {
            PellixApp::setSimulatedDevices(true);
            PellixApp::setSimulatedRealTime(true);
        }
        for (const auto& option : fileOptions) {
            const std::size_t n = std::strlen(option.name);
            if (std::strcmp(argv[i], option.name) == 0 && i + 1 < argc)
                option.set(argv[i + 1]);
            else if (std::strncmp(argv[i], option.name, n) == 0 && argv[i][n] == '=')
                option.set(argv[i] + n + 1);
        }
    }
    catch_termination_signals();
    log_init();
    log_start("program start...");
    PellixApp* app = new PellixApp(argc, argv, QT_VERSION);
    end_on_termination_signal(app);
    // Runs the event loop; after a failed start-up it shows the reason and
    // returns at once, so the program still ends through the same steps.
    const int result = app->run();
    delete app;
    log_end("program end");
    log_deinit();
    return result;
}
