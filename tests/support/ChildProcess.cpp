/*
 * Starts a program with fork and exec, feeds its input through a pipe and captures its output in
 * two temp files that out() and err() read whole at each call. A child counts as running while
 * exitCode_ is -1 and termSignal_ is 0; reapIfEnded() changes one of them once waitpid() reports
 * the end. running() and wait() go through it, but exitCode() and termSignal() return the stored
 * values, so they need one of those calls first.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zvtest {

namespace {

// Output goes to unlinked-later temp files: a file never fills up, so a
// chatty child cannot block, and reading it never races with the writer.
std::string makeTempFile(const char* tag)
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zvtest-" + tag + "-XXXXXX";
    // mkstemp() replaces the six X characters in place, so it needs a writable, zero-terminated
    // copy of the pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return std::string();
    close(fd);
    return std::string(name.data());
}

} // namespace

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && exitCode_ < 0 && termSignal_ == 0)
    {
        kill(pid_, SIGKILL);
        reapIfEnded(true);
    }
    if (!outPath_.empty())
        unlink(outPath_.c_str());
    if (!errPath_.empty())
        unlink(errPath_.c_str());
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& input)
{
    // A process object may start a program again once the last one ended.
    exitCode_ = -1;
    termSignal_ = 0;
    outPath_ = makeTempFile("out");
    errPath_ = makeTempFile("err");
    int inPipe[2];
    // With close-on-exec the program does not inherit the pipe's write end, so it sees the end of
    // its input once the parent closes its own; the dup2() copies stay open.
    if (pipe2(inPipe, O_CLOEXEC) != 0)
        return false;
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0)
    {
        dup2(inPipe[0], 0);
        int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
        int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // A program that cannot be executed shows up as exit code 127, while start() returns true.
        // _exit() keeps the forked copy from running the test program's exit handlers.
        _exit(127);
    }
    close(inPipe[0]);
    if (!input.empty())
    {
        size_t done = 0;
        while (done < input.size())
        {
            ssize_t n = write(inPipe[1], input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    close(inPipe[1]);
    return true;
}

void ChildProcess::reapIfEnded(bool block)
{
    // A reaped pid may be given to another process, so it must not be waited for again.
    if (pid_ <= 0 || exitCode_ >= 0 || termSignal_ != 0)
        return;
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_)
    {
        // Exit code 3 sets exitCode_ to 3; an end by SIGKILL sets termSignal_ to 9 and leaves
        // exitCode_ at -1.
        if (WIFEXITED(status))
            exitCode_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            termSignal_ = WTERMSIG(status);
    }
}

bool ChildProcess::running()
{
    reapIfEnded(false);
    return pid_ > 0 && exitCode_ < 0 && termSignal_ == 0;
}

bool ChildProcess::wait(std::chrono::milliseconds timeout)
{
    return waitUntil([this] { return !running(); }, timeout);
}

void ChildProcess::signal(int sig)
{
    if (running())
        kill(pid_, sig);
}

std::string ChildProcess::out() const { return readFile(outPath_); }
std::string ChildProcess::err() const { return readFile(errPath_); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const
{
    // The two streams are searched one by one, and the end of the child does not cut the wait
    // short.
    return waitUntil([&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; },
                     timeout);
}

int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err, const std::string& input,
               std::chrono::milliseconds timeout)
{
    ChildProcess child;
    if (!child.start(argv, input))
        return -1;
    bool ended = child.wait(timeout);
    // The output so far is handed over even on a time-out; the destructor then kills the child on
    // return.
    if (out)
        *out = child.out();
    if (err)
        *err = child.err();
    if (!ended)
        return -1;
    return child.exitCode();
}

} // namespace zvtest
