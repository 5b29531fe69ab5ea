/*
 * Makes each router output a libvyrnet sender at default quality, wrapped in a SenderOutput, and
 * lists sources from the discovery registry.
 */
#include "NetworkTransport.h"

#include "SenderOutput.h"

#include "VyrDiscovery.h"
#include "VyrSend.h"

namespace Lattix {

std::unique_ptr<IMatrixOutput> NetworkTransport::CreateOutput(const std::string& name)
{
    return std::make_unique<SenderOutput>(libvyrnet::VyrSend::Create(name, libvyrnet::VyrQuality::Default));
}

std::vector<std::string> NetworkTransport::GetAddresses()
{
    libvyrnet::VyrDiscovery::NameArray names = libvyrnet::VyrDiscovery::GetInstance()->GetAddresses();
    // A null name array gives no sources.
    if (!names)
        return {};
    return *names;
}

} // namespace Lattix
