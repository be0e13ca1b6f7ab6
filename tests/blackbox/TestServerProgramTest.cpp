// The test server program as a newcomer runs it from docs/test-server.md: its
// certificates outlive a run (a client keeps trusting the CA file across
// restarts), it prints the client settings it needs, --make-certs only
// makes them, and it answers the client's server requests (its list of
// reverse clients, a rename) as a server does.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/BlackBoxClient.h"

namespace {

using zvtest::BlackBoxClient;
using zvtest::ChildProcess;
using zvtest::readFile;
using zvtest::testServerBinary;

// A path as a regular expression matching only itself.
std::string literal(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

TEST(TestServerProgram, CertificatesOutliveARunAndTheSettingsNameTheCaFile)
{
    const std::string base = "/tmp/zvts-program";
    std::system(("rm -rf " + base).c_str());
    const std::string certDir = base + "/certs";
    const std::string caFile = certDir + "/ca.pem";
    const std::string home = base + "/home";
    const std::string homeCaFile = home + "/.cache/zvtestserver/certs/ca.pem";
    const std::string server = testServerBinary();
    struct Row
    {
        const char* name;
        std::vector<std::string> argv;
        bool endsByItself;
        std::string printed; // a regular expression the output must match
        std::string caFile;  // the CA file that stays ("" when none is in play)
    };
    const Row rows[] = {
        {"--make-certs",
         {server, "--make-certs", "--cert-dir", certDir},
         true,
         "CA file: " + literal(caFile) + "\n",
         caFile},
        {"--make-certs into the default directory",
         {"/usr/bin/env", "-u", "XDG_CACHE_HOME", "HOME=" + home, server, "--make-certs"},
         true,
         "CA file: " + literal(homeCaFile) + "\n",
         homeCaFile},
        {"--tls",
         {server, "--port", "0", "--tls", "--cert-dir", certDir},
         false,
         "CA file: " + literal(caFile) +
             "\n(.*\n)*listening on 127\\.0\\.0\\.1:([0-9]+) \\(TLS\\)\n"
             "client settings: /Settings/ManualHubs=127\\.0\\.0\\.1:\\2 /General/SSLPort=\\2 /General/SSLCAFile=" +
             literal(caFile) + "\n",
         caFile},
        {"plain",
         {server, "--port", "0", "--echo"},
         false,
         "listening on 127\\.0\\.0\\.1:([0-9]+)\nclient settings: /Settings/ManualHubs=127\\.0\\.0\\.1:\\1\n",
         ""},
        {"--rendezvous --tls",
         {server, "--rendezvous", "--tls", "--cert-dir", certDir},
         false,
         "rendezvous server on 127\\.0\\.0\\.1:([0-9]+) \\(UDP\\) \\(TLS\\)\n.*\n"
         "client settings: /Transport/RendaloHostname=127\\.0\\.0\\.1 /Transport/RendaloPort=\\1 "
         "/General/SSLCAFile=" +
             literal(caFile) + "\n",
         caFile},
    };
    std::string firstCa;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ChildProcess process;
        ASSERT_TRUE(process.start(row.argv));
        const std::regex printed(row.printed);
        const auto matches = [&] { return std::regex_search(process.out(), printed); };
        if (row.endsByItself)
        {
            ASSERT_TRUE(process.wait(std::chrono::seconds(120))) << "still running: " << process.out();
            EXPECT_EQ(process.exitCode(), 0) << process.err();
            EXPECT_TRUE(matches()) << process.out();
        }
        else
        {
            // Printed while it runs, not only when it ends.
            EXPECT_TRUE(zvtest::waitUntil(matches, std::chrono::seconds(120))) << process.out() << process.err();
            process.signal(SIGTERM);
            ASSERT_TRUE(process.wait(std::chrono::seconds(20)));
        }
        if (row.caFile.empty())
            continue;
        // The CA file stays after the server ended, and one directory keeps
        // one CA across runs.
        const std::string ca = readFile(row.caFile);
        EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos) << row.caFile;
        if (row.caFile != caFile)
            continue;
        if (firstCa.empty())
            firstCa = ca;
        EXPECT_EQ(ca, firstCa) << "the CA changed between runs";
    }
    std::system(("rm -rf " + base).c_str());
}

// The real client against the real test server: ADD and REMOVE REVERSE
// change the server's list of reverse clients, LIST REVERSE gets it back,
// and SERVER RENAME renames the server as LIST then shows.
TEST(TestServerProgram, AnswersReverseClientRequestsAndRename)
{
    BlackBoxClient client;
    ChildProcess server;
    ASSERT_TRUE(server.start({testServerBinary(), "--port", "0", "--mass-storage"}));
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)\n");
    std::smatch found;
    ASSERT_TRUE(zvtest::waitUntil([&] { return std::regex_search(server.out(), listening); }, std::chrono::seconds(60)))
        << server.out() << server.err();
    const std::string out = server.out();
    ASSERT_TRUE(std::regex_search(out, found, listening));
    const std::string port = found[1];
    ASSERT_TRUE(client.start()) << client.process().err();
    std::string reply;
    ASSERT_EQ(client.control("MANUAL HUB ADD,127.0.0.1:" + port, &reply), 0) << reply;
    ASSERT_TRUE(zvtest::waitUntil([&] {
        client.control("LIST", &reply);
        return reply.find("(testhub.1)") != std::string::npos;
    })) << reply;

    struct Step
    {
        std::string command;
        std::string reply;
    };
    const Step steps[] = {
        {"LIST REVERSE,TS-0001", "REVERSE CLIENTS: \n"},
        {"ADD REVERSE,TS-0001,192.0.2.5:7573", "OK\n"},
        {"ADD REVERSE,TS-0001,192.0.2.6", "OK\n"},
        {"LIST REVERSE,TS-0001", "REVERSE CLIENTS: 192.0.2.5:7573,192.0.2.6:7573\n"},
        {"REMOVE REVERSE,TS-0001,192.0.2.5:7573", "OK\n"},
        {"LIST REVERSE,TS-0001", "REVERSE CLIENTS: 192.0.2.6:7573\n"},
        {"SERVER RENAME,127.0.0.1:" + port + ",Desk Hub", "OK\n"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.command);
        EXPECT_EQ(client.control(step.command, &reply), 0) << reply;
        EXPECT_EQ(reply, step.reply);
    }
    EXPECT_TRUE(zvtest::waitUntil([&] {
        client.control("LIST", &reply);
        return reply.find("Desk Hub (") != std::string::npos;
    })) << reply;
    server.signal(SIGTERM);
    EXPECT_TRUE(server.wait(std::chrono::seconds(20)));
}

} // namespace
