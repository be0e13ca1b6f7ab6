// Checks the sandbox the black-box tests run in: private tmpfs mounts and a
// private network namespace with only the loopback interface.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <ifaddrs.h>

#include <set>
#include <string>

namespace {

TEST(Sandbox, RunsOnPrivateTmpfsAndLoopbackOnly)
{
    for (const char* dir : {"/tmp", "/run", "/sys/bus/platform/drivers", "/sys/devices/platform"})
    {
        struct statfs fs{};
        ASSERT_EQ(statfs(dir, &fs), 0) << dir;
        EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC)) << dir;
    }
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::set<std::string> names;
    for (struct ifaddrs* it = list; it; it = it->ifa_next)
        names.insert(it->ifa_name);
    freeifaddrs(list);
    EXPECT_EQ(names, std::set<std::string>{"lo"});
}

} // namespace
