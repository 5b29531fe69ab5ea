/*
 * Adapts a libvyrnet sender to a router output. Redirects go through a VyrRedirect kept in the
 * sender, and the not-published reason comes from discovery, looked up by the sender's address.
 */
#include "SenderOutput.h"

#include "VyrDiscovery.h"
#include "VyrRedirect.h"
#include "VyrSend.h"

namespace Lattix {

SenderOutput::SenderOutput(std::shared_ptr<libvyrnet::VyrSend> sender) : sender(std::move(sender)) {}

void SenderOutput::SetRedirect(const std::string& address)
{
    std::shared_ptr<libvyrnet::VyrRedirect> redirect = sender->Redirect.Load();
    // Created on the first call and stored, so later calls reuse it.
    if (!redirect) {
        redirect = std::make_shared<libvyrnet::VyrRedirect>(sender);
        sender->Redirect.Store(redirect);
    }
    redirect->SetRedirect(address);
}

std::string SenderOutput::NotPublishedReason() const
{
    return libvyrnet::VyrDiscovery::GetInstance()->NotPublishedReason(sender->Address());
}

void SenderOutput::Dispose()
{
    sender->Dispose();
}

} // namespace Lattix
