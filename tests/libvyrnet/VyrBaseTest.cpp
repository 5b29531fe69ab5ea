/*
 * Checks that Dispose runs the DisposeInternal override at most once, and that Dispose(false) sets
 * both flags without running it.
 */
#include "VyrBase.h"

#include <gtest/gtest.h>

using libvyrnet::VyrBase;

namespace {

class Counting : public VyrBase {
public:
    int releases = 0;

protected:
    void DisposeInternal() override { ++releases; }
};

TEST(VyrBase, DisposeRunsReleaseOnceAndSetsBothFlags)
{
    Counting c;
    c.Dispose();
    c.Dispose();
    EXPECT_EQ(c.releases, 1);
    EXPECT_TRUE(c.IsDisposing());
    EXPECT_TRUE(c.IsDisposed());
}

TEST(VyrBase, DisposeFalseSetsFlagsWithoutRelease)
{
    Counting c;
    c.Dispose(false);
    EXPECT_EQ(c.releases, 0);
    EXPECT_TRUE(c.IsDisposing());
    EXPECT_TRUE(c.IsDisposed());
}

} // namespace
