// Idle connections leave their buffers untouched: the resident memory that subscribed connections
// cost while nothing but the greeting has passed stays within a small bound per connection, on the
// sender's side (accepted connections) and on the receiver's (each connection a receiver opens
// counted). CTest runs each test in a process of its own, as the measurement needs.
#include "Environment.h"
#include "IdleCost.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using libvyrnet::VyrFrameType;

constexpr double BoundKiB = 16;

// The parameter is the kinds a receiver asks for.
class VyrIdleConnection : public ::testing::TestWithParam<VyrFrameType> {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers' allocators touch and shadow every allocation";
#endif
        // The log goes there (Windows keeps it in ProgramData whatever the variable says).
        Folder = vyrtest::MakeTemporaryFolder("vyr-idle-storage");
        vyrtest::SetEnvironment("VYR_STORAGE_PATH", Folder.string().c_str());
    }
    void TearDown() override
    {
        if (!Folder.empty()) fs::remove_all(Folder);
    }

    fs::path Folder;
};

TEST_F(VyrIdleConnection, SubscribedAcceptedConnectionsStayWithinTheirResidentBound)
{
    const auto perConnection = vyrtest::AcceptedConnectionKiB(200);
    ASSERT_TRUE(perConnection.has_value()) << "the connections were not all accepted and subscribed";
    EXPECT_LE(*perConnection, BoundKiB);
}

// One process per kind of receiver: the sender's process is forked before this one starts threads.
TEST_P(VyrIdleConnection, SubscribedReceiversStayWithinTheirResidentBoundWithEveryConnectionCounted)
{
#ifdef _WIN32
    GTEST_SKIP() << "the sender's process is forked, which Windows cannot";
#else
    const auto perReceiver = vyrtest::ReceiverKiB(100, GetParam());
    ASSERT_TRUE(perReceiver.has_value()) << "the receivers were not all connected and subscribed";
    EXPECT_LE(*perReceiver, BoundKiB);
#endif
}

INSTANTIATE_TEST_SUITE_P(Kinds, VyrIdleConnection,
                         ::testing::Values(VyrFrameType::Video | VyrFrameType::Metadata,
                                           VyrFrameType::Video | VyrFrameType::Audio | VyrFrameType::Metadata),
                         [](const ::testing::TestParamInfo<VyrFrameType>& kinds) {
                             return HasFlag(kinds.param, VyrFrameType::Audio) ? "VideoAudioMetadata" : "VideoMetadata";
                         });

} // namespace
