#pragma once

// Runs the built neotandro-cli as a user would, for the tests of tests/cli.

#include "support/file_contents.h"
#include "support/temp_folder.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct cli_result {
    // The exit status, or -1 when the program did not exit normally.
    int status = -1;
    std::string out;
    std::string err;
};

inline long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

inline std::vector<char*> argv_of(const std::vector<std::string>& args,
                                  const char* program = NEOTANDRO_CLI_PROGRAM) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

inline int exit_status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// A running program with standard input from /dev/null (no terminal) and its
// output going to files.
class cli_process {
public:
    // program: the built one, or a copy of it elsewhere (with other files beside it).
    explicit cli_process(const std::vector<std::string>& args,
                         const std::string& program = NEOTANDRO_CLI_PROGRAM)
        : output() {
        out_path = output / "out";
        err_path = output / "err";
        std::vector<char*> argv = argv_of(args, program.c_str());
        pid = fork();
        if (pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    cli_process(const cli_process&) = delete;
    cli_process& operator=(const cli_process&) = delete;
    ~cli_process() {
        if (pid > 0 && !waited) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }

    cli_result wait() {
        int status = 0;
        cli_result r;
        if (waitpid(pid, &status, 0) == pid)
            r.status = exit_status_of(status);
        waited = true;
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    std::string err_so_far() const { return read_file(err_path); }
    void signal(int number) { kill(pid, number); }
    // Sends the signal once standard error shows `text`, or at the deadline.
    void signal_when(const std::string& text, int number,
                     std::chrono::steady_clock::time_point deadline) {
        while (err_so_far().find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        signal(number);
    }

    pid_t pid = -1;

private:
    temp_folder output;
    std::string out_path;
    std::string err_path;
    bool waited = false;
};

inline cli_result run_cli(const std::vector<std::string>& args,
                          const std::string& program = NEOTANDRO_CLI_PROGRAM) {
    cli_process p(args, program);
    return p.wait();
}

// A program on a pseudo-terminal: standard input, output and error are the
// terminal, as for a user at a shell.
class cli_terminal_session {
public:
    explicit cli_terminal_session(const std::vector<std::string>& args) {
        std::vector<char*> argv = argv_of(args);
        struct winsize size = {};
        size.ws_col = 100;
        size.ws_row = 30;
        pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            execv(NEOTANDRO_CLI_PROGRAM, argv.data());
            _exit(127);
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    cli_terminal_session(const cli_terminal_session&) = delete;
    cli_terminal_session& operator=(const cli_terminal_session&) = delete;
    ~cli_terminal_session() {
        if (pid > 0 && !waited) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (master >= 0)
            close(master);
    }

    // Reads what the terminal showed until `text` appears or time runs out.
    bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (screen.find(text) == std::string::npos) {
            if (!pump() && std::chrono::steady_clock::now() > deadline)
                return false;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        }
        return true;
    }

    void type(const std::string& text) {
        if (::write(master, text.data(), text.size()) < 0)
            throw std::runtime_error("cannot type on the terminal");
    }

    int wait() {
        int status = 0;
        // Keep draining the terminal so that the program never blocks on it.
        for (;;) {
            pump();
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
        }
        waited = true;
        pump();
        return exit_status_of(status);
    }

    std::string screen;
    pid_t pid = -1;

private:
    bool pump() {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof(buffer));
        if (n > 0) {
            screen.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }

    int master = -1;
    bool waited = false;
};
