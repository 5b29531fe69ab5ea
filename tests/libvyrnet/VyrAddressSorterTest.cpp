/*
 * Tests VyrAddressSorter::Compare, a three-way comparison by full name. Sorting with it follows
 * collation order rather than code points, ports play no part, and a null on either side compares
 * as equal.
 */
#include "detail/VyrAddressSorter.h"

#include "VyrAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using libvyrnet::VyrAddress;
using libvyrnet::VyrAddressSorter;

namespace {

TEST(VyrAddressSorter, OrdersFullNamesByCollationNotCodePoints)
{
    std::vector<std::shared_ptr<VyrAddress>> addresses;
    // Code-point order would give A, a, b; the expected result puts lowercase a before A, and both
    // before b.
    for (const char* name : {"b", "A", "a"}) {
        addresses.push_back(std::make_shared<VyrAddress>("STUDIO", name, 1));
    }
    const VyrAddressSorter sorter;
    std::sort(addresses.begin(), addresses.end(),
              [&](const auto& x, const auto& y) { return sorter.Compare(x.get(), y.get()) < 0; });
    std::vector<std::string> names;
    for (const auto& address : addresses) {
        names.push_back(address->ToString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"STUDIO (a)", "STUDIO (A)", "STUDIO (b)"}));
}

TEST(VyrAddressSorter, EqualFullNamesCompareEqualAndAbsentAddressesCompareZero)
{
    const VyrAddress first("PC", "Cam", 1);
    const VyrAddress second("PC", "Cam", 2);
    const VyrAddress other("PC", "Dam", 1);
    const VyrAddressSorter sorter;
    EXPECT_EQ(sorter.Compare(&first, &second), 0);
    EXPECT_LT(sorter.Compare(&first, &other), 0);
    EXPECT_GT(sorter.Compare(&other, &first), 0);
    // A null on either side, or on both, yields zero rather than an ordering.
    EXPECT_EQ(sorter.Compare(&first, nullptr), 0);
    EXPECT_EQ(sorter.Compare(nullptr, &first), 0);
    EXPECT_EQ(sorter.Compare(nullptr, nullptr), 0);
}

} // namespace
