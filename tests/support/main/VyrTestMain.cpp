// The main of every library test program: the library ends in order before the program returns,
// as it does in the programs that use it.
#include "VyrLibrary.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    libvyrnet::VyrLibrary library;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
