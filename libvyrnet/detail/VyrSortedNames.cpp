#include "detail/VyrSortedNames.h"

#include "VyrCulture.h"

namespace libvyrnet {

bool VyrSortedNames::Collated::operator()(const std::string& a, const std::string& b) const
{
    return VyrCulture::Compare(a, b) < 0;
}

void VyrSortedNames::Add(const std::string& name)
{
    // A multiset inserts at the end of the range of equal keys.
    Names.insert(name);
}

void VyrSortedNames::Remove(const std::string& name)
{
    auto [it, end] = Names.equal_range(name);
    for (; it != end; ++it) {
        if (*it != name) continue;
        Names.erase(it);
        return;
    }
}

std::vector<std::string> VyrSortedNames::Sorted() const { return {Names.begin(), Names.end()}; }

} // namespace libvyrnet
