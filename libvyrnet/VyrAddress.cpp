/*
 * Splits, builds and writes source addresses of the form "MACHINE (Name)" with a port and a
 * bounded list of IP addresses. Create and GetName split a full name at its first "(", Create
 * trims the machine part and both drop the last character of the name part; LimitNameLength then
 * cuts the name at a character boundary so the whole fits one DNS label. Address lists go through
 * NewestOf outside the lock and are merged into a fresh copy under it, so a snapshot from
 * Addresses() is never changed. FromXML reads the document ToXML writes, matching elements by
 * exact name and gathering text without recursion.
 */
#include "VyrAddress.h"

#include "VyrCulture.h"
#include "detail/VyrLogText.h"
#include "detail/VyrMetadataUtils.h"
#include "VyrPlatform.h"
#include "detail/VyrUtils.h"
#include "detail/VyrXmlWriter.h"

#include <pugixml.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace libvyrnet {

namespace {



// One character of a UTF-8 text: its code point (negative for a malformed sequence, which stands
// for one U+FFFD) and where its bytes end.
struct Character {
    UChar32 code;
    size_t end;
};

// U8_NEXT moves past at least one byte even on a malformed sequence, so every loop built on this
// always advances; a malformed sequence gives a negative code.
Character NextCharacter(std::string_view text, size_t index)
{
    auto position = static_cast<int32_t>(index);
    UChar32 code;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), position, static_cast<int32_t>(text.size()), code);
    return {code, static_cast<size_t>(position)};
}

// The longest start of the text of at most `bytes` bytes that ends at a character boundary: a
// DNS label holds bytes, and a name cut inside a character would be no valid UTF-8.
std::string_view Utf8Prefix(std::string_view text, size_t bytes)
{
    // Stops at the first character whose last byte would pass the limit: for "aé" (é takes two
    // bytes) and a limit of 2, "a" ends at 1 and is kept, é ends at 3 and is not, giving "a".
    size_t index = 0;
    while (index < text.size()) {
        const Character c = NextCharacter(text, index);
        if (c.end > bytes) {
            break;
        }
        index = c.end;
    }
    return text.substr(0, index);
}

bool IsWhiteSpace(UChar32 code)
{
    // A malformed sequence counts as no white space, so Trim stops at it and u_isUWhiteSpace never
    // sees a negative value.
    return code >= 0 && u_isUWhiteSpace(code);
}

std::string_view Trim(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    size_t start = 0;
    // Skips leading Unicode White_Space characters, such as U+3000, not only ASCII blanks.
    while (start < text.size()) {
        const Character c = NextCharacter(text, start);
        if (!IsWhiteSpace(c.code)) {
            break;
        }
        start = c.end;
    }
    auto end = static_cast<int32_t>(text.size());
    // Steps back one character at a time but never below start, so a text of blanks only, already
    // consumed by the forward loop, is not scanned again and comes out empty.
    while (end > static_cast<int32_t>(start)) {
        int32_t previous = end;
        UChar32 code;
        U8_PREV(bytes, static_cast<int32_t>(start), previous, code);
        if (!IsWhiteSpace(code)) {
            break;
        }
        end = previous;
    }
    return text.substr(start, static_cast<size_t>(end) - start);
}

std::string_view WithoutLastCharacter(std::string_view text)
{
    // Drops the last character whatever it is, not only a ")": "Cam 1)" gives "Cam 1", "Cam)x"
    // gives "Cam)". Callers pass the text after a "(" that OpeningParenthesisWithRoom found to
    // have at least one byte after it.
    auto end = static_cast<int32_t>(text.size());
    U8_BACK_1(reinterpret_cast<const uint8_t*>(text.data()), 0, end);
    return text.substr(0, static_cast<size_t>(end));
}

void AppendCodePoint(std::string& text, UChar32 code)
{
    // The values UnescapeFullName passes lie in 0..999, below the surrogates, so each encodes in
    // one or two bytes.
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, code);
    text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

// Position of the first "(" when both a machine part before it and a name part after it can exist.
std::optional<size_t> OpeningParenthesisWithRoom(std::string_view fullName)
{
    const size_t position = fullName.find('(');
    // For "(x)" the parenthesis opens the text and for "PC (" it ends it, so both give no
    // position; "PC (Cam)" gives 3.
    if (position == std::string_view::npos || position == 0 || position + 1 == fullName.size()) {
        return std::nullopt;
    }
    return position;
}

// True when the element's name is exactly this one; a default namespace around it does not matter.
bool IsElement(pugi::xml_node node, const char* name)
{
    // pugixml names carry their prefix, so "v:Name" does not match "Name".
    return node.type() == pugi::node_element && std::string_view(node.name()) == name;
}

pugi::xml_node FirstChildElement(pugi::xml_node parent, const char* name)
{
    // Only direct children are searched and the first match wins; later elements of the same name
    // are ignored.
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (IsElement(child, name)) {
            return child;
        }
    }
    return {};
}

// All text of the element's descendants in document order, walked without recursion so that
// deeply nested input cannot exhaust the stack.
std::string TextContent(pugi::xml_node element)
{
    std::string text;
    // Descends to a first child when there is one, otherwise moves to the next sibling, climbing
    // first while there is none.
    for (pugi::xml_node node = element.first_child(); node;) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text += node.value();
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbing back to the element ends the walk, so nodes beside or above the element are
        // never read.
        while (!node.next_sibling()) {
            node = node.parent();
            if (node == element) {
                return text;
            }
        }
        node = node.next_sibling();
    }
    return text;
}

int32_t ParsePort(const std::string& text)
{
    // When this parse fails, the rest only chooses which exception to throw; no value is
    // recovered. The port is not limited to 1..65535 here.
    if (const std::optional<int32_t> port = VyrCulture::TryParseInt32(text)) {
        return *port;
    }
    std::string_view digits = Trim(text);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // An optional sign and ASCII digits only, after trimming, is a number that overflows, as
    // "99999999999"; anything else, such as "80a" or an empty text, is no number at all.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // The offending text passes through VyrLogText::Outside before it enters the message.
        throw std::out_of_range("Port value is too large or too small for a 32-bit integer: " + VyrLogText::Outside(text));
    }
    throw std::invalid_argument("Port value is not a 32-bit integer: " + VyrLogText::Outside(text));
}

} // namespace

VyrAddress::VyrAddress(std::string name, int32_t port)
    : VyrAddress(VyrPlatform::GetInstance().GetMachineName(), std::move(name), port)
{
}

VyrAddress::VyrAddress(std::string machineName, std::string name, int32_t port)
    : Name(std::move(name)), MachineName(std::move(machineName)), Port(port),
      addresses(std::make_shared<const IPAddressList>())
{
    // Only Name is shortened; MachineName stays as given. addresses starts as an empty list, so
    // Addresses() never returns null.
    LimitNameLength();
}

void VyrAddress::LimitNameLength()
{
    const size_t nameLength = Name.size();
    // The 3 extra bytes are the " (" and ")" that ToString puts around Name.
    const size_t fullLength = MachineName.size() + nameLength + 3;
    if (fullLength <= MaxFullNameBytes) {
        return;
    }
    const size_t excess = fullLength - MaxFullNameBytes;
    // When the machine name alone uses up the room, Name is left whole and the full name stays
    // over the limit: machine 70 bytes and name 5 give an excess of 10.
    if (nameLength <= excess) {
        return;
    }
    // Machine 20 bytes and name 50 give 73 bytes, 10 too many, so Name keeps at most its first 40
    // bytes at a character boundary; blanks the cut leaves at either end are trimmed too, which
    // can leave it shorter.
    Name = std::string(Trim(Utf8Prefix(Name, nameLength - excess)));
}

bool VyrAddress::AddAddress(asio::ip::address ip)
{
    // True only when the address ends up newly held; a link-local IPv6 or an address already held
    // gives false.
    return !AddAddresses({ip}).empty();
}

VyrAddress::IPAddressList VyrAddress::NewestOf(const IPAddressList& ips)
{
    IPAddressList newest;
    // Walks from the end so the latest occurrence of an address wins, and stops once MaxAddresses
    // distinct ones are found.
    for (auto it = ips.rbegin(); it != ips.rend() && newest.size() < MaxAddresses; ++it) {
        asio::ip::address ip = *it;
        if (ip.is_v4()) {
            ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
        } else if (ip.to_v6().is_link_local()) {
            continue;
        }
        if (std::find(newest.begin(), newest.end(), ip) == newest.end()) {
            newest.push_back(ip);
        }
    }
    // Restores list order: [A, B, A] is walked as A, B and returned as [B, A], the later A
    // counting as newest.
    std::reverse(newest.begin(), newest.end());
    return newest;
}

VyrAddress::IPAddressList VyrAddress::AddAddresses(const IPAddressList& ips)
{
    // Filtering and mapping happen before the lock is taken, so the locked part only compares,
    // copies and swaps.
    const IPAddressList newest = NewestOf(ips);
    const std::scoped_lock lock(addressesLock);
    IPAddressList added;
    std::copy_if(newest.begin(), newest.end(), std::back_inserter(added), [this](const asio::ip::address& ip) {
        return std::find(addresses->begin(), addresses->end(), ip) == addresses->end();
    });
    if (added.empty()) {
        return added;
    }
    // The held list is copied, never changed in place: a reader holding the old pointer keeps a
    // complete list.
    auto list = std::make_shared<IPAddressList>(*addresses);
    list->insert(list->end(), added.begin(), added.end());
    // Entries go from the front: 15 held and 3 added make 18, and the first 2 are erased. At most
    // MaxAddresses are added and they sit at the end, so every returned address is still held.
    if (list->size() > MaxAddresses) {
        list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(MaxAddresses));
    }
    // Those VyrUtils::IsIPv4 accepts move to the front; stable_partition keeps the order within
    // each group.
    std::stable_partition(list->begin(), list->end(), VyrUtils::IsIPv4);
    addresses = std::move(list);
    return added;
}

std::shared_ptr<const VyrAddress::IPAddressList> VyrAddress::Addresses() const
{
    // Only the pointer copy needs the lock; the caller then reads the list without it.
    const std::scoped_lock lock(addressesLock);
    return addresses;
}

bool VyrAddress::HasAddress(const asio::ip::address& ip) const
{
    // Held IPv4 addresses are in mapped IPv6 form, so the argument matches only when given in the
    // same form.
    const std::shared_ptr<const IPAddressList> present = Addresses();
    return std::find(present->begin(), present->end(), ip) != present->end();
}

std::string VyrAddress::ToString() const
{
    // No trimming or escaping: the parts are joined as stored.
    return MachineName + " (" + Name + ")";
}

std::string VyrAddress::LimitFullName(std::string_view fullName)
{
    // A text that fits is returned untouched, even one Create would refuse or whose spacing it
    // would change.
    if (fullName.size() <= MaxFullNameBytes) return std::string(fullName);
    const std::shared_ptr<VyrAddress> address = Create(fullName, 0);
    // A longer text is rebuilt from Create's parts, whose constructor cuts Name, so "PC    (long
    // name)" comes back as "PC (" plus the cut name and ")". A text Create refuses comes back
    // whole, still too long.
    return address ? address->ToString() : std::string(fullName);
}

std::string VyrAddress::ToXML() const
{
    VyrXmlWriter writer;
    writer.WriteStartElement("VyrAddress");
    writer.WriteElementString("Name", ToString());
    // Port is written in plain decimal from one atomic load.
    writer.WriteElementString("Port", std::to_string(Port.load()));
    // The Removed element is written only when set; FromXML treats its absence as false.
    if (Removed) {
        writer.WriteElementString("Removed", "True");
    }
    writer.WriteStartElement("Addresses");
    // Addresses come from one snapshot, in held order, IPv4 in mapped form.
    for (const asio::ip::address& ip : *Addresses()) {
        writer.WriteElementString("IPAddress", ip.to_string());
    }
    writer.WriteEndElement();
    writer.WriteEndElement();
    return writer.ToString();
}

std::shared_ptr<VyrAddress> VyrAddress::FromXML(std::string_view text)
{
    const auto document = VyrMetadataUtils::TryParse(text);
    if (!document) {
        return nullptr;
    }
    const pugi::xml_node root = document->document_element();
    // Elements are matched by exact name, so a prefixed root gives null.
    if (!IsElement(root, "VyrAddress")) {
        return nullptr;
    }
    const pugi::xml_node name = FirstChildElement(root, "Name");
    const pugi::xml_node port = FirstChildElement(root, "Port");
    if (!name || !port) {
        return nullptr;
    }
    // ParsePort throws here, before Create sees the name, so a bad Port throws even when the Name
    // would give null.
    const int32_t portNumber = ParsePort(TextContent(port));
    std::shared_ptr<VyrAddress> address = Create(TextContent(name), portNumber);
    if (!address) {
        return nullptr;
    }
    IPAddressList listed;
    // Every Addresses element is read, not only the first; IPAddress texts asio cannot parse are
    // skipped without error.
    for (pugi::xml_node list = root.first_child(); list; list = list.next_sibling()) {
        if (!IsElement(list, "Addresses")) {
            continue;
        }
        for (pugi::xml_node item = list.first_child(); item; item = item.next_sibling()) {
            if (!IsElement(item, "IPAddress")) {
                continue;
            }
            asio::error_code error;
            const asio::ip::address ip = asio::ip::make_address(TextContent(item), error);
            if (!error) {
                listed.push_back(ip);
            }
        }
    }
    // The collected list takes the path of any other addition: link-local IPv6 dropped, IPv4
    // mapped, at most MaxAddresses kept.
    address->AddAddresses(listed);
    const pugi::xml_node removed = FirstChildElement(root, "Removed");
    // Compared lower-cased, so "True", "TRUE" and "true" all set the flag; any other text leaves
    // it false.
    if (removed && VyrCulture::ToLower(TextContent(removed)) == "true") {
        address->Removed = true;
    }
    return address;
}

bool VyrAddress::IsValid(std::string_view text)
{
    // Only presence is tested, not order: ")(" passes here and is refused by Create.
    return !text.empty() && text.find('(') != std::string_view::npos && text.find(')') != std::string_view::npos;
}

std::shared_ptr<VyrAddress> VyrAddress::Create(std::string_view fullName, int32_t port)
{
    if (!IsValid(fullName)) {
        return nullptr;
    }
    const std::optional<size_t> position = OpeningParenthesisWithRoom(fullName);
    if (!position) {
        return nullptr;
    }
    // "PC (Cam 1)" splits at 3 into machine "PC", trimmed, and name "Cam 1"; the port is stored as
    // given, unchecked.
    return std::make_shared<VyrAddress>(std::string(Trim(fullName.substr(0, *position))),
                                        std::string(WithoutLastCharacter(fullName.substr(*position + 1))), port);
}

std::string VyrAddress::GetMachineName(std::string_view fullName)
{
    // Without "(" find gives npos and the whole trimmed text is the machine name; unlike Create, a
    // "(" at the start is accepted, "(x)" giving an empty machine name.
    return std::string(Trim(fullName.substr(0, fullName.find('('))));
}

std::string VyrAddress::GetName(std::string_view fullName)
{
    const std::optional<size_t> position = OpeningParenthesisWithRoom(fullName);
    if (!position) {
        // Empty for a text Create would refuse for want of room around "(".
        return {};
    }
    return std::string(WithoutLastCharacter(fullName.substr(*position + 1)));
}

std::string VyrAddress::UnescapeFullName(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    // escaping is set after a backslash; digits, value and asciiDigits collect a "\DDD" escape.
    bool escaping = false;
    int digits = 0;
    bool asciiDigits = true;
    UChar32 value = 0;
    for (size_t index = 0; index < text.size();) {
        const size_t start = index;
        const Character c = NextCharacter(text, index);
        index = c.end;
        const std::string_view bytes = text.substr(start, c.end - start);
        if (!escaping) {
            if (c.code == '\\') {
                escaping = true;
                digits = 0;
                asciiDigits = true;
                value = 0;
                continue;
            }
            // Bytes are copied as received, a malformed sequence included.
            result += bytes;
            continue;
        }
        // Digits are recognised by Unicode category, so a non-ASCII digit also counts toward the
        // three but spoils the value.
        if (c.code >= 0 && u_charType(c.code) == U_DECIMAL_DIGIT_NUMBER) {
            ++digits;
            if (c.code >= '0' && c.code <= '9') {
                value = value * 10 + (c.code - '0');
            } else {
                asciiDigits = false;
            }
            if (digits == 3) {
                // Three ASCII digits give a code point: "My\032Cam" reads 0, 3, 2, value 32, and
                // becomes "My Cam". An escape with any non-ASCII digit is dropped with nothing
                // appended.
                if (asciiDigits) {
                    AppendCodePoint(result, value);
                }
                escaping = false;
            }
            continue;
        }
        // A non-digit ends the escape and is kept, while the backslash and any digits before it
        // are dropped: "\(" gives "(", "\12x" gives "x". A text ending inside an escape loses that
        // escape.
        result += bytes;
        escaping = false;
    }
    return result;
}

} // namespace libvyrnet
