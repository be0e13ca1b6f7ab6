// Log records of worker threads reach the log while the main loop is busy:
// a record logged in this process reaches the system log (the sandbox's
// private /dev/log), and the real program writes the ping time-out of its
// ping thread while it runs.
#include <gtest/gtest.h>

#include <wx/log.h>

#include <ctime>
#include <string>

#include "app/PosixEventLog.h"
#include "app/WorkerLogFlusher.h"
#include "tests/blackbox/ApiHubClient.h"
#include "tests/support/BusyMainLoop.h"
#include "tests/support/SyslogCatcher.h"

namespace {

using zvtest::ApiHubClient;

// The time text a system-log record carries ("Jul 29 08:46:44").
std::string syslogStamp(time_t when)
{
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, "%b %e %H:%M:%S", &local);
    return text;
}

TEST(LogDelivery, AWorkerRecordReachesTheSystemLogWhileTheMainLoopIsBusy)
{
    zvtest::SyslogCatcher syslog;
    ASSERT_TRUE(syslog.ok());
    auto* sink = new PosixEventLog;
    wxLog* previous = wxLog::SetActiveTarget(sink);
    WorkerLogFlusher flusher;
    flusher.install();
    time_t before = 0, after = 0;
    std::string record;
    zvtest::BusyMainLoop busy;
    const bool sent = busy.run(
        [&] {
            before = time(nullptr);
            wxLogWarning("worker record for the system log");
            after = time(nullptr);
        },
        [&] {
            for (const std::string& r : syslog.records())
                if (r.find("worker record for the system log") != std::string::npos)
                    record = r;
            return !record.empty();
        });
    flusher.uninstall();
    wxLog::SetActiveTarget(previous);
    delete sink;
    ASSERT_TRUE(sent);
    // The system log stamps a record when it is handed over: at once, with
    // the next event the busy loop handles.
    bool stampFits = false;
    for (time_t t = before; t <= after + 1; ++t)
        stampFits = stampFits || record.find(">" + syslogStamp(t) + " ") != std::string::npos;
    EXPECT_TRUE(stampFits) << record;
}

TEST(LogDelivery, ThePingTimeOutIsLoggedWhileTheProgramRuns)
{
    // One server falls silent after the login; another keeps the client's
    // main loop busy with device reports meanwhile.
    zvts::HubScript silent;
    silent.pingPolicy = zvts::PingPolicy::Ignore;
    silent.hubInfo.serverSerial = "TS-SILENT";
    silent.hubInfo.hostname = "silenthub";
    zvts::HubScript busy = ApiHubClient::defaultSetup().script;
    zvts::TestServer silentServer, busyServer;
    zvts::installHubScript(silentServer, silent);
    zvts::installHubScript(busyServer, busy);
    zvtest::BlackBoxClient::Options options;
    options.settings["/Settings/ManualHubs"] =
        "127.0.0.1:" + std::to_string(silentServer.port()) + ",127.0.0.1:" + std::to_string(busyServer.port());
    options.settings["/General/AutoFind"] = "0";
    options.settings["/Transport/PingInterval"] = "1";
    options.settings["/Transport/PingTimeout"] = "2";
    zvtest::BlackBoxClient client(options);
    ASSERT_TRUE(client.start());
    // Both connections bound before the stream starts.
    for (zvts::TestServer* server : {&silentServer, &busyServer})
        ASSERT_TRUE(server->log().waitFor(
            [](const std::vector<zvts::MessageLog::Entry>& entries) {
                for (const auto& entry : entries)
                    if (entry.message.type == zvts::kHubInfoAck)
                        return true;
                return false;
            },
            std::chrono::seconds(30)))
            << client.log();

    const std::string line = "Server ping timeout, shutting down connection ";
    const bool logged = zvtest::waitUntil(
        [&] {
            if (auto session = busyServer.session(0))
                for (int i = 0; i < 500; ++i)
                    session->send(zvts::deviceInfoMessage(busy.devices[0]));
            return client.log().find(line) != std::string::npos;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(logged) << client.log();
    EXPECT_TRUE(client.process().running());
}

} // namespace
