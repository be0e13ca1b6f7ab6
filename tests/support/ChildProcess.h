#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zvtest {

// Runs a program as a child process with its standard output and error
// captured (read continuously, so the child never blocks on a full pipe) and
// optional standard input. Used by tests that run the real program.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess(); // kills (SIGKILL) and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) with the arguments. `input` is written to its
    // standard input, which is then closed. False when it cannot start.
    bool start(const std::vector<std::string>& argv, const std::string& input = std::string());

    // Waits for the child to end; false on time-out (the child keeps running).
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Sends a signal to the child.
    void signal(int sig);

    bool running();
    pid_t pid() const { return pid_; }

    // Exit code (0-255), or -1 when it ended by a signal or has not ended.
    int exitCode() const { return exitCode_; }
    int termSignal() const { return termSignal_; }

    // Everything the child wrote so far.
    std::string out() const;
    std::string err() const;

    // Waits until the captured output (stdout + stderr) contains the text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    void reapIfEnded(bool block);

    pid_t pid_ = -1;
    int exitCode_ = -1;
    int termSignal_ = 0;
    std::string outPath_;
    std::string errPath_;
};

// Runs a program to completion and returns its exit code (-1 on time-out or
// signal); its output goes to `out`/`err` when given.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr,
               const std::string& input = std::string(),
               std::chrono::milliseconds timeout = std::chrono::seconds(40));

// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);

// Polls a condition until it holds or the deadline passes (no fixed sleeps).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace zvtest
