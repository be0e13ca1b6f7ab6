#pragma once

// Runs the real zvclient program for black-box tests. The test program runs
// inside the sandbox of tests/blackbox/runner (private mount and network
// namespaces, tmpfs over /tmp, /run, /root and the sysfs directories), so
// the program uses its real paths. The fixture lays out a fake vhci_hcd
// tree (served by the fake kernel), a configuration file and a log file,
// starts the program and talks to it with `zvclient -t`.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace fakekernel {
class FakeVhci;
}

namespace zvtest {

// The path of the zvclient program under test.
std::string clientBinary();
// The path of the test server program (tests/testserver).
std::string testServerBinary();

class BlackBoxClient
{
public:
    enum class Vhci
    {
        None,      // no vhci_hcd at all (start-up fails to preload it)
        NewLayout, // vhci_hcd.0 with hs/ss hubs (kernels from 4.13)
        OldLayout, // vhci_hcd with one status file
    };

    struct Options
    {
        Vhci vhci = Vhci::NewLayout;
        // Settings written to the configuration file before start, as
        // "/Group/Key" -> value.
        std::map<std::string, std::string> settings;
        // Extra command-line arguments.
        std::vector<std::string> args;
        // Put before the program on its command line (a path first), for
        // example {"/usr/bin/setarch", "x86_64", "--uname-2.6"}.
        std::vector<std::string> commandPrefix;
        bool daemon = false;
        // Log to the file (logPath()); false keeps the program's default.
        bool logToFile = true;
    };

    // Clears what an earlier test left in /tmp and /run, builds the fake
    // vhci tree and writes the configuration file.
    explicit BlackBoxClient(Options options);
    BlackBoxClient();
    ~BlackBoxClient(); // ends a program still running (SIGTERM, then SIGKILL)
    BlackBoxClient(const BlackBoxClient&) = delete;
    BlackBoxClient& operator=(const BlackBoxClient&) = delete;

    static constexpr const char* kDir = "/tmp/zvbb";
    std::string configPath() const { return std::string(kDir) + "/zvclient.ini"; }
    std::string logPath() const { return std::string(kDir) + "/client.log"; }

    // Starts the program; for a console instance waits until its control
    // channel answers. False when it did not come up.
    bool start();
    // The command line start() uses.
    std::vector<std::string> commandLine() const;

    // Runs `zvclient -t <command>`; returns its exit code, its output in
    // `out` (standard output and error).
    int control(const std::string& command, std::string* out = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(40));

    // The log file's text, and a wait for a line containing the text.
    std::string log() const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Sends SIGTERM and waits for the program to end; false on time-out.
    bool terminate(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    ChildProcess& process() { return process_; }
    fakekernel::FakeVhci* vhci() { return vhci_.get(); }

    // The configuration file's current text.
    std::string configText() const;

private:
    void writeConfig();

    Options options_;
    ChildProcess process_;
    std::unique_ptr<fakekernel::FakeVhci> vhci_;
};

} // namespace zvtest
