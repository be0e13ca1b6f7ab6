/*
 * Drives the program under test through child processes and files. The constructor empties the
 * working paths, starts the fake kernel side unless the options say None, and writes the
 * configuration; start() then launches the program and waits until it is up. From there control()
 * runs a second, short-lived copy of the program to send a command, while log() and configText()
 * read their files afresh at each call. The destructor ends the processes before it stops the fake
 * kernel side.
 */
#include "tests/support/BlackBoxClient.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/fakekernel/FakeVhci.h"

namespace zvtest {

std::string clientBinary()
{
#ifdef ZV_BINARY_PATH
    return ZV_BINARY_PATH;
#else
    return "zvclient";
#endif
}

std::string testServerBinary()
{
#ifdef ZV_TESTSERVER_PATH
    return ZV_TESTSERVER_PATH;
#else
    return "zvtestserver";
#endif
}

BlackBoxClient::BlackBoxClient() : BlackBoxClient(Options()) {}

BlackBoxClient::BlackBoxClient(Options options) : options_(std::move(options))
{
    // What an earlier test may have left behind in the private tmpfs mounts.
    std::system("rm -rf /tmp/zvbb /tmp/zvclient /tmp/zvclient_response /tmp/zvclient_ipc /run/*.pid /root/.zvui* "
                "2>/dev/null");
    // The clean-up above took this directory away too, so it must be made before writeConfig()
    // opens a file in it.
    mkdir(kDir, 0755);
    if (options_.vhci != Vhci::None)
    {
        fakekernel::VhciOptions vhciOptions;
        vhciOptions.newLayout = options_.vhci == Vhci::NewLayout;
        vhciOptions.clientPid = -1; // the program, and its daemon child
        vhci_.reset(new fakekernel::FakeVhci(vhciOptions));
        std::string error;
        if (!vhci_->start(&error))
            ADD_FAILURE_AT(__FILE__, __LINE__); // reported below too
        if (!error.empty())
            fprintf(stderr, "fake vhci: %s\n", error.c_str());
    }
    writeConfig();
}

BlackBoxClient::~BlackBoxClient()
{
    if (process_.running())
    {
        process_.signal(SIGTERM);
        if (!process_.wait(std::chrono::seconds(10)))
            process_.signal(SIGKILL);
        process_.wait(std::chrono::seconds(5));
    }
    // A daemon child is not our child: end it through its pid file.
    std::ifstream pidFile("/run/zvclient.pid");
    pid_t pid = 0;
    // A pid of zero or below would make kill() address more than one process, so such values are
    // left out.
    if (pidFile >> pid && pid > 0)
        kill(pid, SIGKILL);
    if (vhci_)
        vhci_->stop();
}

void BlackBoxClient::writeConfig()
{
    std::map<std::string, std::map<std::string, std::string>> groups;
    for (const auto& [key, value] : options_.settings)
    {
        // The search starts at 1 to pass over the leading slash: "/Net/Port" gives slash 4, group
        // "Net" and name "Port"; a further slash would stay in the name.
        const size_t slash = key.find('/', 1);
        groups[key.substr(1, slash - 1)][key.substr(slash + 1)] = value;
    }
    std::ofstream out(configPath());
    for (const auto& [group, entries] : groups)
    {
        out << "[" << group << "]\n";
        for (const auto& [name, value] : entries)
            out << name << "=" << value << "\n";
    }
    out.close();
    chmod(configPath().c_str(), 0600);
}

std::vector<std::string> BlackBoxClient::commandLine() const
{
    std::vector<std::string> argv = options_.commandPrefix;
    argv.insert(argv.end(), {clientBinary(), "-c", configPath()});
    if (options_.logToFile)
    {
        argv.push_back("-l");
        argv.push_back(logPath());
    }
    if (options_.daemon)
        argv.push_back("-n");
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    return argv;
}

bool BlackBoxClient::start()
{
    if (!process_.start(commandLine()))
        return false;
    // In daemon mode the launched process must itself end with code 0; the daemon it leaves behind
    // is outside process_.
    if (options_.daemon)
        return process_.wait(std::chrono::seconds(60)) && process_.exitCode() == 0;
    return waitUntil(
        [this] {
            // An early end stops the polling at once; the running() test after the wait then turns
            // it into false.
            if (!process_.running())
                return true;
            std::string out;
            return runProgram({clientBinary(), "-t", "VERSION"}, &out, nullptr, "", std::chrono::seconds(5)) == 0;
        },
        std::chrono::seconds(30)) &&
           process_.running();
}

// Returns -1 on a time-out or an end by signal. `out` gets standard output first and then standard
// error, not in the order written.
int BlackBoxClient::control(const std::string& command, std::string* out, std::chrono::milliseconds timeout)
{
    std::string stdoutText, stderrText;
    const int code = runProgram({clientBinary(), "-t", command}, &stdoutText, &stderrText, "", timeout);
    if (out)
        *out = stdoutText + stderrText;
    return code;
}

std::string BlackBoxClient::log() const { return readFile(logPath()); }

bool BlackBoxClient::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

// Also true when the program had already ended, as no signal is sent then and the wait returns at
// once.
bool BlackBoxClient::terminate(std::chrono::milliseconds timeout)
{
    process_.signal(SIGTERM);
    return process_.wait(timeout);
}

std::string BlackBoxClient::configText() const { return readFile(configPath()); }

} // namespace zvtest
