#pragma once

#include <set>
#include <string>
#include <vector>

namespace libvyrnet {

// Full names kept in the current culture's order (VyrCulture::Compare) as they come and go, each in
// a few comparisons: the list stays what a stable sort of the names in the order they came would
// give, names that collate alike included. Not thread-safe: the registry holds its lock.
class VyrSortedNames {
public:
    // After every name that collates equal to it.
    void Add(const std::string& name);
    // One name of exactly this text: names exactly alike cannot be told apart, so any one may go.
    void Remove(const std::string& name);
    std::vector<std::string> Sorted() const;

private:
    struct Collated {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    std::multiset<std::string, Collated> Names;
};

} // namespace libvyrnet
