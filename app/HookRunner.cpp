/*
 * Executes shell commands on a worker thread and hands their results back to the main thread. run
 * queues a job and starts the thread on first need; hookThreadRoutine takes jobs in order and,
 * unless stopping, posts the results with CallAfter to finish, which logs them and calls the
 * continuation. The queue and flags sit in Shared under its mutex, co-owned by the thread, while
 * jobsInFlight_ stays on the main thread and needs no lock.
 */
#include "app/HookRunner.h"

#include <wx/app.h>
#include <wx/log.h>

#include <chrono>
#include <cstdlib>

#include "payloads/ServerText.h"

HookRunner::HookRunner(Shell shell)
    : shell_(std::move(shell)), shared_(std::make_shared<Shared>()), alive_(std::make_shared<HookRunner*>(this))
{
}

HookRunner::~HookRunner()
{
    // Completions already posted hold only a weak reference to this, so from here on they do
    // nothing instead of reaching a destroyed runner.
    alive_.reset();
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        // Jobs not yet started are dropped; their continuations never run.
        shared_->jobs.clear();
    }
    shared_->wake.notify_all();
    if (!thread_.joinable())
        return;
    // A command that does not end must not hold up the program's exit: the
    // thread keeps what it uses alive and ends by itself when it returns.
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (shared_->wake.wait_for(lock, std::chrono::seconds(5), [this] { return shared_->exited; }))
    {
        lock.unlock();
        thread_.join();
    }
    else
    {
        lock.unlock();
        thread_.detach();
    }
}

int HookRunner::runThroughShell(const std::string& command)
{
    return std::system(command.c_str());
}

std::string HookRunner::commandBytes(const wxString& command)
{
    const wxCharBuffer local = command.mb_str(wxConvLibc);
    // Empty bytes from a non-empty command mean that the locale could not represent it.
    if (local.data() && (local.length() > 0 || command.empty()))
        return std::string(local.data(), local.length());
    const wxScopedCharBuffer utf8 = command.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

void HookRunner::run(std::vector<HookCommand> commands, std::function<void()> then)
{
    if (commands.empty() && jobsInFlight_ == 0)
    {
        if (then)
            then();
        return;
    }
    ++jobsInFlight_;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->jobs.push_back(Job{std::move(commands), std::move(then)});
    }
    shared_->wake.notify_all();
    if (!thread_.joinable())
        thread_ = std::thread(&HookRunner::hookThreadRoutine, shared_, shell_, std::weak_ptr<HookRunner*>(alive_));
}

void HookRunner::hookThreadRoutine(std::shared_ptr<Shared> shared, Shell shell, std::weak_ptr<HookRunner*> owner)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;)
    {
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
        if (shared->stopping)
            break;
        Job job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        // Released while the commands run, so that a slow hook blocks neither run nor the
        // destructor's first lock.
        lock.unlock();

        std::vector<Result> results;
        for (const HookCommand& hook : job.commands)
        {
            Result result{hook.key, hook.command, 0};
            // The raw wait status is kept: on Linux a hook that exits with code 3 is logged as
            // 768.
            result.status = shell(commandBytes(hook.command));
            results.push_back(std::move(result));
        }

        lock.lock();
        if (shared->stopping)
            break;
        // Queued under the lock, so the runner cannot be stopping meanwhile;
        // the continuation checks on the main thread that it still lives.
        if (wxTheApp)
        {
            auto then = std::move(job.then);
            wxTheApp->CallAfter([owner, results, then] {
                if (auto runner = owner.lock())
                    (*runner)->finish(results, then);
            });
        }
    }
    shared->exited = true;
    lock.unlock();
    shared->wake.notify_all();
}

void HookRunner::finish(const std::vector<Result>& results, const std::function<void()>& then)
{
    for (const Result& result : results)
        // The command may hold a server's serial ($SERVER_SERIAL$).
        wxLogMessage("Executed %s \"%s\" returned %d", servertext::forLog(result.key),
                     servertext::forLog(result.command), result.status);
    // Counted down before the continuation: when this was the last job (1 to 0), a run without
    // commands made from it completes at once.
    --jobsInFlight_;
    if (then)
        then();
}
