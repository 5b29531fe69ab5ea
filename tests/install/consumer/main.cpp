// Touches the library's own code and its dependencies (ICU, pugixml), so a link that misses one fails.
#include "VyrAddress.h"
#include "VyrCulture.h"
#include "VyrLibrary.h"
#include "VyrRedirect.h"
#include "VyrSettings.h"

#include <iostream>

int main()
{
    const libvyrnet::VyrLibrary library;
    const libvyrnet::VyrAddress address(libvyrnet::VyrCulture::ToUpper("studio"), "Cam 1", 6400);
    const auto read = libvyrnet::VyrAddress::FromXML(address.ToXML());
    if (!read) return 1;
    std::cout << libvyrnet::VyrRedirect::ToXML(read->ToString()) << '\n';
    return 0;
}
