#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libvyrnet {

// The one place that applies the current culture (ICU's default locale, which follows LC_ALL and
// LANG) to text. When that locale names no real culture (C, POSIX, unset) the invariant culture
// applies: root collation and case mapping, dates as MM/dd/yyyy HH:mm:ss.
class VyrCulture {
public:
    static std::string ToUpper(std::string_view text);
    static std::string ToLower(std::string_view text);

    // Collation order: negative, zero or positive.
    static int Compare(std::string_view a, std::string_view b);

    // Culture-sensitive prefix test (an empty prefix always matches).
    static bool StartsWith(std::string_view text, std::string_view prefix);

    // Optional leading and trailing white space, an optional sign, decimal digits.
    static std::optional<int32_t> TryParseInt32(std::string_view text);

    // The name of the current culture: a change of it changes what the calls here give.
    static std::string CurrentName();

    // Local date and time: the short date with a four-digit year, a blank, the medium time.
    static std::string FormatGeneralDateTime(std::chrono::system_clock::time_point when);
};

} // namespace libvyrnet
