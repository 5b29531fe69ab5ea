#pragma once

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace libvyrnet {

// One source: the two parts of its full name "MACHINE (Name)", its sender's port, the IP addresses
// under which it is reached and the flag that announces its withdrawal to a discovery server.
// Addresses have identity only; the registry finds them by full name.
class VyrAddress {
public:
    using IPAddressList = std::vector<asio::ip::address>;

    // A real host has a handful of addresses; a longer list is a flood, of which the newest are kept.
    static constexpr std::size_t MaxAddresses = 16;

    // The machine name comes from the platform object (upper-cased there).
    VyrAddress(std::string name, int32_t port);
    // The machine name is used as given.
    VyrAddress(std::string machineName, std::string name, int32_t port);

    VyrAddress(const VyrAddress&) = delete;
    VyrAddress& operator=(const VyrAddress&) = delete;

    std::string Name;
    std::string MachineName;
    // Written in place by the registry under its lock and read by receivers without one.
    std::atomic<int32_t> Port;
    std::atomic<bool> Removed{false};

    // At most MaxAddresses, the newest: IPv4 addresses as IPv4-mapped IPv6, all of them before the
    // others, each group in order of addition. The list is replaced, never changed in place, so a snapshot is always complete.
    std::shared_ptr<const IPAddressList> Addresses() const;

    // DNS-SD's limit of an instance name, in UTF-8 bytes: one DNS label.
    static constexpr size_t MaxFullNameBytes = 63;

    // Shortens Name, at a character boundary, so that the full name fits MaxFullNameBytes where
    // the name can absorb it.
    void LimitNameLength();
    // False when the address is IPv6 link-local or already held.
    bool AddAddress(asio::ip::address ip);
    // Adds each address in turn as AddAddress does, keeping the MaxAddresses newest of the held list
    // (the held list's order stands for its age). Linear in the list; the newly held are answered.
    IPAddressList AddAddresses(const IPAddressList& ips);
    // The last MaxAddresses distinct addresses of the list that AddAddress would take, IPv4 mapped,
    // in list order: all that adding the whole list could leave held. Linear in the list.
    static IPAddressList NewestOf(const IPAddressList& ips);
    bool HasAddress(const asio::ip::address& ip) const;

    // The full name.
    std::string ToString() const;
    // The full name under which a source this text names is published and listed: a text that
    // fits MaxFullNameBytes as it is, a longer one as Create and LimitNameLength cut it. Every
    // look-up by full name goes through it, so the uncut text finds the source.
    static std::string LimitFullName(std::string_view fullName);
    // The address document sent to a discovery server. Throws std::invalid_argument for a name that
    // holds a character XML cannot carry (see VyrXmlWriter): such a source is not announced.
    std::string ToXML() const;

    // True when the text is not empty and holds both "(" and ")".
    static bool IsValid(std::string_view text);
    // An address from a received full name, or null when the text has no room for both parts.
    static std::shared_ptr<VyrAddress> Create(std::string_view fullName, int32_t port);
    static std::string GetMachineName(std::string_view fullName);
    static std::string GetName(std::string_view fullName);
    // Decodes the DNS presentation escapes ("\\(" and "\\040") of a name received from DNS-SD.
    static std::string UnescapeFullName(std::string_view text);
    // Reads an address document; null when it is not one. A Port text that is not a 32-bit integer
    // throws std::invalid_argument or std::out_of_range.
    static std::shared_ptr<VyrAddress> FromXML(std::string_view text);

private:
    // Guards only the exchange of the list pointer, so a reader always gets a whole list while
    // another thread replaces it; nothing is ever called under it.
    mutable std::mutex addressesLock;
    std::shared_ptr<const IPAddressList> addresses;
};

} // namespace libvyrnet
