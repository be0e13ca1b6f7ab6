// The fake kernel's catcher of writes into its control FIFOs, watching any
// process (as around a client that may fork): it serves every writer, and
// looks through /proc only while some process has a FIFO open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakekernel/FifoWriteCatcher.h"
#include "tests/support/ChildProcess.h"

using namespace std::chrono_literals;
using zvtest::waitUntil;

TEST(FifoWriteCatcher, LooksOnlyWhileAWriterHasAFifoOpen)
{
    // Each case: how many processes write a line into the FIFO, and whether
    // each closes it and ends at once or all hold it open until every line
    // is in and then end together.
    struct Case
    {
        const char* what;
        int writers;
        bool together;
    } cases[] = {
        {"one writer", 1, false},
        {"writers one after another", 3, false},
        {"writers ending together", 4, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        char dir[] = "/tmp/zvcatcher.XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        const std::string path = std::string(dir) + "/attach";
        std::atomic<int> lines{0};
        std::string error;
        {
            fakekernel::FifoWriteCatcher catcher(-1);
            ASSERT_TRUE(catcher.add(
                path, [&](const std::string& line) { lines += line == "line" ? 1 : 0; }, &error))
                << error;
            ASSERT_TRUE(catcher.start(&error)) << error;
            EXPECT_FALSE(catcher.scanning());

            int release[2];
            ASSERT_EQ(pipe(release), 0);
            std::vector<pid_t> writers;
            for (int i = 0; i < c.writers; ++i)
            {
                const pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0)
                {
                    close(release[1]);
                    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                    const bool written = fd >= 0 && write(fd, "line", 4) == 4;
                    char byte;
                    if (c.together && read(release[0], &byte, 1) < 0)
                        _exit(2);
                    _exit(written ? 0 : 1); // (closes the FIFO)
                }
                writers.push_back(child);
                if (!c.together)
                {
                    int status = 0;
                    ASSERT_EQ(waitpid(child, &status, 0), child);
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                }
            }
            EXPECT_TRUE(waitUntil([&] { return lines.load() == c.writers; })) << lines.load() << " lines";
            close(release[0]);
            close(release[1]); // the writers that wait end now
            if (c.together)
                for (pid_t child : writers)
                {
                    int status = 0;
                    ASSERT_EQ(waitpid(child, &status, 0), child);
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                }

            // Nobody has the FIFO open any more: it stops looking, and
            // looks no more however long nothing happens.
            EXPECT_TRUE(waitUntil([&] { return !catcher.scanning(); }));
            const uint64_t scans = catcher.scans();
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(catcher.scans(), scans);
            EXPECT_TRUE(catcher.errors().empty()) << catcher.errors().front();
        }
        unlink(path.c_str());
        rmdir(dir);
    }
}
