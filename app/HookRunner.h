#pragma once

#include <wx/string.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One hook command to run, with the configuration key it came from.
struct HookCommand
{
    wxString key;
    wxString command;
};

// Runs hook commands through the shell on its own thread, so that the main
// thread keeps answering the control channel meanwhile (a hook may itself
// call the program's control option). Jobs run one after another in the
// order they were given; after a job's commands have ended its continuation
// runs on the main thread, where each command's "Executed" line is logged.
// A job with nothing to run while no job is pending runs its continuation
// at once, so requests keep their order behind the hooks of earlier ones.
class HookRunner
{
public:
    // Runs one command and returns the raw wait status (as `system` does).
    using Shell = std::function<int(const std::string& command)>;

    explicit HookRunner(Shell shell = &HookRunner::runThroughShell);
    ~HookRunner();
    HookRunner(const HookRunner&) = delete;
    HookRunner& operator=(const HookRunner&) = delete;

    // Main thread only.
    void run(std::vector<HookCommand> commands, std::function<void()> then = {});
    // True when no job is queued, running or waiting for its continuation.
    bool idle() const { return jobsInFlight_ == 0; }

    // `system`: "/bin/sh -c" with the program's user, environment and
    // working directory; -1 when no shell could be started.
    static int runThroughShell(const std::string& command);
    // The command as the shell gets it: the locale's multibyte text, UTF-8
    // when the locale cannot represent it.
    static std::string commandBytes(const wxString& command);

private:
    struct Result
    {
        wxString key;
        wxString command;
        int status = 0;
    };
    struct Job
    {
        std::vector<HookCommand> commands;
        std::function<void()> then;
    };
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool stopping = false;
        bool exited = false;
    };

    static void hookThreadRoutine(std::shared_ptr<Shared> shared, Shell shell, std::weak_ptr<HookRunner*> owner);
    void finish(const std::vector<Result>& results, const std::function<void()>& then);

    Shell shell_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<HookRunner*> alive_; // completions reach the runner only while this lives
    size_t jobsInFlight_ = 0;
    std::thread thread_;
};
