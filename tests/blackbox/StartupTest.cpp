// The program's start-up, control invocation and end, run for real.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/BlackBoxClient.h"

namespace {

using zvtest::BlackBoxClient;

TEST(Startup, ConsoleStartLogsInOrderAndAnswersControl)
{
    BlackBoxClient client;
    ASSERT_TRUE(client.start()) << client.process().err();
    const std::string log = client.log();
    const char* lines[] = {"INFO  :Log Started", "INFO  :Zorvane Client 6.0.2 starting (Compiled: ",
                           "INFO  :Client OS is Linux ", "INFO  :Using config at /tmp/zvbb/zvclient.ini",
                           "INFO  :Administrator mode", "INFO  :IPC available at /tmp/zvclient"};
    size_t at = 0;
    for (const char* line : lines)
    {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    std::string out;
    EXPECT_EQ(client.control("VERSION", &out), 0);
    EXPECT_EQ(out, "6.0.2\n");
}

} // namespace
