#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vyrtest {

// Runs the daemon's own command-line browser (avahi-browse), a DNS-SD client this project did not
// write, and reads its resolved services.
class AvahiBrowse {
public:
    struct Service {
        std::string interfaceName;
        std::string protocol; // "IPv4" or "IPv6"
        std::string name;     // unescaped instance name
        std::string type;
        std::string host;
        std::string address;
        int port = 0;
    };

    // One pass of `avahi-browse -rpt type`: every service it resolved.
    static std::vector<Service> Resolved(const std::string& type, std::chrono::milliseconds timeout);

    // One pass of `avahi-browse -pt type` without resolving: the names of the services the daemon
    // knows now, once per interface and protocol.
    static std::vector<std::string> Names(const std::string& type, std::chrono::milliseconds timeout);

    // Parses one line of avahi-browse's parseable output; only resolved ("=") lines give a service.
    static bool ParseResolvedLine(const std::string& line, Service& service);

    // Undoes the browser's escaping of names: "\DDD" is a decimal byte, "\c" the character c.
    static std::string Unescape(const std::string& text);
};

} // namespace vyrtest
