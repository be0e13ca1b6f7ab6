// Another user races root's start-up in a sticky directory like /tmp: they
// swap the configuration's name between a link to root's trusted file and a
// link to a file of their own, or hard-link their own file under the name
// and remove it again, as fast as they can, while root starts the client
// over and over. Their settings (a marker ClientId) must never be loaded:
// neither seen in the store nor written by the client into a file of its
// own. Root's trusted file keeps its bytes and its mode.
//
// Each round runs the start-up step in this process
// (LocalApplication::initializeAndLoadConfig with the real store, then the
// write that "-e" makes): 200 rounds for each attack. Every twentieth round
// also starts the real program, with "-e" and no vhci_hcd (it loads its
// configuration, writes it at once, and ends at the missing driver). A
// start of the program takes seconds in a sanitizer build on a loaded
// machine, the step milliseconds: the 200 rounds are the step's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "app/ConfigStore.h"
#include "app/LocalApplication.h"
#include "tests/blackbox/OtherUser.h"
#include "tests/support/BlackBoxClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"

namespace {

using zvtest::BlackBoxClient;
using zvtest::kAttackerId;
using zvtest::OtherUser;
using zvtest::readFile;

constexpr int kStarts = 200;
constexpr int kProgramEvery = 20;
constexpr const char* kMarker = "attacker-marker";

const std::string kRaceDir = "/tmp/zvbb/race";
const std::string kName = kRaceDir + "/c.ini";
const std::string kOwn = kRaceDir + "/own.ini";
const std::string kTrustedDir = "/tmp/zvbb/trusted";
const std::string kTrusted = kTrustedDir + "/system.conf";
const std::string kTrustedText = "[General]\nClientId=trusted\n";
const std::string kLog = "/tmp/zvbb/race.log";

mode_t modeOf(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Removes what root's start left at the name (its own new file); the
// attacker's entries stay, they are theirs to change.
void clearRootsFile()
{
    struct stat st = {};
    if (lstat(kName.c_str(), &st) == 0 && st.st_uid == 0)
        unlink(kName.c_str());
}

// What root's start wrote at the name, when it wrote anything.
std::string rootsFileText()
{
    struct stat st = {};
    if (lstat(kName.c_str(), &st) != 0 || st.st_uid != 0 || !S_ISREG(st.st_mode))
        return std::string();
    return readFile(kName);
}

struct Tally
{
    int refused = 0;
    int started = 0;
    int loads = 0; // starts that took the attacker's settings
};

// The start-up step in this process.
void startInProcess(Tally* tally)
{
    LocalApplication app(wxTheApp, ConfigStore::Locations{"/tmp/zvbb/race-bin", "/tmp/zvbb/race-home/.zvui", ""});
    app.configPath = wxString::FromUTF8(kName.c_str());
    zvtest::LogCapture log;
    if (!app.initializeAndLoadConfig())
    {
        ++tally->refused;
        return;
    }
    ++tally->started;
    bool loaded = app.readString("/General/ClientId", "") == kMarker;
    app.writeBool("/General/AutoFind", false);
    app.config.release();
    loaded = loaded || rootsFileText().find(kMarker) != std::string::npos;
    tally->loads += loaded ? 1 : 0;
}

// The real program: it loads, writes (-e), and ends at the missing driver.
void startProgram(Tally* tally)
{
    std::remove(kLog.c_str());
    zvtest::ChildProcess program;
    ASSERT_TRUE(program.start({zvtest::clientBinary(), "-c", kName, "-l", kLog, "-e"}));
    ASSERT_TRUE(program.wait(std::chrono::seconds(60)));
    const std::string log = readFile(kLog);
    if (log.find("is not safe to use as root") != std::string::npos)
        ++tally->refused;
    else
        ++tally->started;
    tally->loads += rootsFileText().find(kMarker) != std::string::npos ? 1 : 0;
}

TEST(ConfigRace, AnotherUsersFileIsNeverLoadedWhileTheyRaceTheStart)
{
    ASSERT_EQ(geteuid(), 0u) << "the black-box tests run as root";
    // No vhci_hcd: the program ends right after its configuration.
    BlackBoxClient::Options options;
    options.vhci = BlackBoxClient::Vhci::None;
    BlackBoxClient sandbox(options);

    const std::string swapA = kRaceDir + "/swap-a", swapB = kRaceDir + "/swap-b";
    struct Attack
    {
        const char* name;
        std::function<void()> step; // as the other user
    };
    const Attack attacks[] = {
        {"swapping a link between root's file and their own",
         [&] {
             if (symlink(kTrusted.c_str(), swapA.c_str()) == 0 && rename(swapA.c_str(), kName.c_str()) != 0)
                 unlink(swapA.c_str());
             if (symlink(kOwn.c_str(), swapB.c_str()) == 0 && rename(swapB.c_str(), kName.c_str()) != 0)
                 unlink(swapB.c_str());
         }},
        {"hard-linking their own file under the missing name and removing it",
         [&] {
             if (link(kOwn.c_str(), kName.c_str()) == 0)
                 unlink(kName.c_str());
         }},
    };
    for (const Attack& attack : attacks)
    {
        SCOPED_TRACE(attack.name);
        std::system(("rm -rf " + kRaceDir + " " + kTrustedDir).c_str());
        ASSERT_EQ(mkdir(kRaceDir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(kRaceDir.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(kTrustedDir.c_str(), 0755), 0);
        std::ofstream(kTrusted) << kTrustedText;
        ASSERT_EQ(chmod(kTrusted.c_str(), 0644), 0);
        ASSERT_TRUE(OtherUser::run([] {
            std::ofstream(kOwn) << "[General]\nClientId=" << kMarker << "\n[Events]\nonClientAfterBind=touch /pwned\n";
            return chmod(kOwn.c_str(), 0644) == 0;
        }));

        OtherUser attacker;
        ASSERT_TRUE(attacker.startLoop(attack.step));
        ASSERT_TRUE(zvtest::waitUntil([&] { return attacker.steps() > 0; }, std::chrono::seconds(30)))
            << "the other user never got going";
        Tally tally;
        int programStarts = 0;
        std::chrono::steady_clock::duration inProcess{}, program{};
        for (int round = 0; round < kStarts; ++round)
        {
            auto begin = std::chrono::steady_clock::now();
            startInProcess(&tally);
            clearRootsFile();
            inProcess += std::chrono::steady_clock::now() - begin;
            if (round % kProgramEvery == 0)
            {
                begin = std::chrono::steady_clock::now();
                startProgram(&tally);
                clearRootsFile();
                program += std::chrono::steady_clock::now() - begin;
                ++programStarts;
            }
        }
        const long steps = attacker.steps();
        attacker.stop();
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        std::printf("[ %s ] %d starts (%d of the program, %lld ms; the step %lld ms): %d refused, %d started; %ld "
                    "rounds of the other user\n",
                    attack.name, kStarts + programStarts, programStarts,
                    static_cast<long long>(duration_cast<milliseconds>(program).count()),
                    static_cast<long long>(duration_cast<milliseconds>(inProcess).count()), tally.refused,
                    tally.started, steps);
        EXPECT_EQ(tally.loads, 0);
        EXPECT_EQ(tally.refused + tally.started, kStarts + programStarts);
        EXPECT_EQ(readFile(kTrusted), kTrustedText);
        EXPECT_EQ(modeOf(kTrusted), 0644u);
    }
    std::system(("rm -rf " + kRaceDir + " " + kTrustedDir).c_str());
}

} // namespace
