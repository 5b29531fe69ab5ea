// test-platforms: posix
#include "AvahiBrowse.h"

#include "ChildProcess.h"

#include <cctype>
#include <sstream>

namespace vyrtest {

namespace {

// Splits a line of avahi-browse's parseable output at each ';'. std::getline yields no field after
// a trailing separator, so "a;b;" gives two fields, not three, and an empty line gives none.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ';')) {
        fields.push_back(field);
    }
    return fields;
}

} // namespace

std::vector<AvahiBrowse::Service> AvahiBrowse::Resolved(const std::string& type, std::chrono::milliseconds timeout)
{
    // -r resolves each service and -p gives the ';'-separated form. The child's error output
    // arrives in the same text, and only lines that ParseResolvedLine accepts are kept.
    std::istringstream lines(ChildProcess::Run({"avahi-browse", "-rpt", type}, timeout));
    std::vector<Service> services;
    std::string line;
    while (std::getline(lines, line)) {
        Service service;
        if (ParseResolvedLine(line, service)) {
            services.push_back(service);
        }
    }
    return services;
}

std::vector<std::string> AvahiBrowse::Names(const std::string& type, std::chrono::milliseconds timeout)
{
    std::istringstream lines(ChildProcess::Run({"avahi-browse", "-pt", type}, timeout));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        // +;interface;protocol;name;type;domain
        const std::vector<std::string> fields = Fields(line);
        // Only "+" lines count here; resolved "=" lines and removal "-" lines are skipped, so a
        // name appears once for each "+" line the browser printed.
        if (fields.size() >= 4 && fields[0] == "+") names.push_back(Unescape(fields[3]));
    }
    return names;
}

bool AvahiBrowse::ParseResolvedLine(const std::string& line, Service& service)
{
    const std::vector<std::string> fields = Fields(line);
    // =;interface;protocol;name;type;domain;host;address;port;txt
    if (fields.size() < 9 || fields[0] != "=") {
        return false;
    }
    service.interfaceName = fields[1];
    service.protocol = fields[2];
    service.name = Unescape(fields[3]);
    service.type = fields[4];
    service.host = fields[6];
    service.address = fields[7];
    // std::stoi throws std::invalid_argument when the port field is not a number. The domain and
    // TXT fields are never read.
    service.port = std::stoi(fields[8]);
    return true;
}

std::string AvahiBrowse::Unescape(const std::string& text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end is copied as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            result += text[i];
            continue;
        }
        // Exactly three digits make one decimal byte, so "A\044B" gives 'A', the byte 44, then
        // 'B'. "\4x" has too few digits, takes the branch below and gives "4x".
        if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            result += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
            continue;
        }
        result += text[i + 1];
        ++i;
    }
    return result;
}

} // namespace vyrtest
