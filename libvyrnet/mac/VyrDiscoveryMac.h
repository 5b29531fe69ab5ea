#pragma once

#include "mac/VyrDiscoveryDnsSd.h"

namespace libvyrnet::mac {

// The discovery registry on macOS and iOS: the dns_sd back-end as it is.
class VyrDiscoveryMac : public VyrDiscoveryDnsSd {
};

} // namespace libvyrnet::mac
