// Using a server's device end to end: `zvclient -t USE` and STOP USING
// against a scripted server, the device reaching the (fake) kernel, refused
// binds, device passwords, auto-use rules and the before-bind hook.
#include <gtest/gtest.h>

#include "tests/blackbox/ApiHubClient.h"
#include "tests/fakekernel/FakeVhci.h"
#include "tests/fakekernel/KernelPort.h"

namespace {

using zvtest::ApiHubClient;
using zvtest::ControlReply;

TEST(UseDevice, UseAnswersOkOnceInUseAndStopUsingOnceFree)
{
    ApiHubClient hub;
    ASSERT_TRUE(hub.start());

    const ControlReply used = hub.run("USE,testhub.7");
    EXPECT_EQ(used.code, 0) << used;
    EXPECT_EQ(used.text, "OK");
    EXPECT_TRUE(hub.waitForMessage(zvts::kUseDevice, 7));
    // The bound device reaches the kernel through vhci_hcd.
    std::shared_ptr<fakekernel::KernelPort> port = hub.client().vhci()->waitForAttach();
    ASSERT_TRUE(port) << hub.client().log();
    ControlReply list = hub.run("LIST");
    EXPECT_NE(list.text.find("   --> Widget (testhub.7) (In-use by you)\n"), std::string::npos) << list.text;

    const ControlReply stopped = hub.run("STOP USING,testhub.7");
    EXPECT_EQ(stopped.code, 0) << stopped;
    EXPECT_EQ(stopped.text, "OK");
    EXPECT_TRUE(hub.waitForMessage(zvts::kStopUsingDevice, 7));
    EXPECT_TRUE(hub.client().vhci()->waitForDetach(port->port())) << hub.client().log();
    list = hub.run("LIST");
    EXPECT_NE(list.text.find("   --> Widget (testhub.7) \n"), std::string::npos) << list.text;
    EXPECT_TRUE(hub.client().vhci()->errors().empty());
}

} // namespace
