// test-labels: threaded
// A sender closed while a receiver is connected leaves that connection in TIME-WAIT on its port; a
// sender started again at once still gets the port, while a second live sender cannot share it.
// The test runs in a network namespace of its own, where no other program holds or waits on ports.
#include "ForkedChild.h"
#include "RawReceiver.h"
#include "VyrAddress.h"
#include "detail/VyrControlTexts.h"
#include "VyrSend.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <memory>

using namespace libvyrnet;
using vyrtest::RawReceiver;
using vyrtest::WaitUntil;

namespace {

uint16_t PortOf(const VyrSend& sender) { return static_cast<uint16_t>(sender.Address()->Port.load()); }

TEST(VyrSendRestart, RestartedSenderTakesItsPortBackWhileALiveOneStillHoldsItAlone)
{
    const int status = vyrtest::RunInPrivateNetwork([] {
        auto first = VyrSend::Create("Restarted", VyrQuality::Default);
        const uint16_t port = PortOf(*first);
        {
            RawReceiver receiver(port);
            receiver.WriteText(VyrControlTexts::SubscribeMetadata);
            ASSERT_TRUE(WaitUntil([&] { return first->Channels() && first->Channels()->size() == 1; }));
            // The sender closes first, so its end of the connection waits in TIME-WAIT.
            first->Dispose();
            ASSERT_TRUE(receiver.SeesClose());
        }

        const auto again = VyrSend::Create("Restarted", VyrQuality::Default);
        EXPECT_EQ(PortOf(*again), port);
        const auto second = VyrSend::Create("Second", VyrQuality::Default);
        EXPECT_NE(PortOf(*second), port);

        second->Dispose();
        again->Dispose();
    });
    EXPECT_EQ(status, 0);
}

} // namespace
