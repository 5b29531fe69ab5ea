#include "VyrCulture.h"

#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/stsearch.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>

namespace libvyrnet {

namespace {

icu::UnicodeString FromUtf8(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string ToUtf8(const icu::UnicodeString& text)
{
    std::string result;
    text.toUTF8String(result);
    return result;
}

bool IsInvariant(const icu::Locale& locale)
{
    const std::string_view name = locale.getName();
    return name.empty() || name == "en_US_POSIX" || name == "c" || name == "posix" || name == "root"
        || name == "und";
}

// Widens every run of 'y' outside quoted literals to "yyyy", so short dates show the whole year.
icu::UnicodeString WithFourDigitYear(const icu::UnicodeString& pattern)
{
    icu::UnicodeString result;
    bool quoted = false;
    for (int32_t i = 0; i < pattern.length(); ++i) {
        const char16_t c = pattern.charAt(i);
        if (c == u'\'')
            quoted = !quoted;
        if (quoted || c != u'y') {
            result.append(c);
            continue;
        }
        while (i + 1 < pattern.length() && pattern.charAt(i + 1) == u'y')
            ++i;
        result.append(u"yyyy");
    }
    return result;
}

std::unique_ptr<icu::SimpleDateFormat> CreateGeneralFormat(const icu::Locale& locale, bool invariant)
{
    UErrorCode status = U_ZERO_ERROR;
    if (invariant) {
        auto format = std::make_unique<icu::SimpleDateFormat>(u"MM/dd/yyyy HH:mm:ss", icu::Locale::getRoot(), status);
        return U_SUCCESS(status) ? std::move(format) : nullptr;
    }
    std::unique_ptr<icu::DateFormat> date(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale));
    std::unique_ptr<icu::DateFormat> time(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, locale));
    auto* simpleDate = dynamic_cast<icu::SimpleDateFormat*>(date.get());
    auto* simpleTime = dynamic_cast<icu::SimpleDateFormat*>(time.get());
    if (simpleDate == nullptr || simpleTime == nullptr)
        return nullptr;
    icu::UnicodeString datePattern;
    icu::UnicodeString timePattern;
    simpleDate->toPattern(datePattern);
    simpleTime->toPattern(timePattern);
    const icu::UnicodeString pattern = WithFourDigitYear(datePattern) + u" " + timePattern;
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    return U_SUCCESS(status) ? std::move(format) : nullptr;
}

// ICU collators and formatters are costly to build and not meant to be shared between threads, so
// each thread keeps its own, rebuilt when the default locale changes.
class CultureCache {
public:
    static CultureCache& Current()
    {
        // A plain pointer outlives the thread's destructors, so code that runs after them (an
        // exit handler on the main thread that logs) gets a fresh cache instead of a destroyed one.
        if (!current) {
            current = new CultureCache();
            // Once the reaper has run, the one cache made later on this thread is left to the
            // process's end.
            if (!reaped) reaper.Arm();
        }
        const icu::Locale& locale = icu::Locale::getDefault();
        if (current->localeName != locale.getName())
            current->Reset(locale);
        return *current;
    }

    const icu::Locale& CaseLocale() const { return invariant ? icu::Locale::getRoot() : locale; }

    icu::Collator* Collator()
    {
        if (!collator) {
            UErrorCode status = U_ZERO_ERROR;
            collator.reset(icu::Collator::createInstance(invariant ? icu::Locale::getRoot() : locale, status));
            if (U_FAILURE(status))
                collator.reset();
        }
        return collator.get();
    }

    icu::SimpleDateFormat* GeneralFormat()
    {
        if (!generalFormat)
            generalFormat = CreateGeneralFormat(locale, invariant);
        return generalFormat.get();
    }

private:
    void Reset(const icu::Locale& current)
    {
        localeName = current.getName();
        locale = current;
        invariant = IsInvariant(current);
        collator.reset();
        generalFormat.reset();
    }

    std::string localeName{"\x01"}; // never a real locale name, so the first use fills the cache
    icu::Locale locale;
    bool invariant = true;
    std::unique_ptr<icu::Collator> collator;
    std::unique_ptr<icu::SimpleDateFormat> generalFormat;

    // Frees the thread's cache when the thread ends.
    struct Reaper {
        void Arm() {}
        ~Reaper()
        {
            delete current;
            current = nullptr;
            reaped = true;
        }
    };

    static thread_local CultureCache* current;
    static thread_local bool reaped;
    static thread_local Reaper reaper;
};

thread_local CultureCache* CultureCache::current = nullptr;
thread_local bool CultureCache::reaped = false;
thread_local CultureCache::Reaper CultureCache::reaper;

bool IsAsciiAlphanumeric(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsNumberWhiteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::string VyrCulture::ToUpper(std::string_view text)
{
    return ToUtf8(FromUtf8(text).toUpper(CultureCache::Current().CaseLocale()));
}

std::string VyrCulture::ToLower(std::string_view text)
{
    return ToUtf8(FromUtf8(text).toLower(CultureCache::Current().CaseLocale()));
}

int VyrCulture::Compare(std::string_view a, std::string_view b)
{
    icu::Collator* collator = CultureCache::Current().Collator();
    if (collator == nullptr)
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compareUTF8(
        icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

bool VyrCulture::StartsWith(std::string_view text, std::string_view prefix)
{
    if (prefix.empty())
        return true;
    // An exact byte prefix that ends before ASCII that is no letter or digit cannot be split by a
    // contraction or combining mark, so the collator's answer is known: the common case for the
    // control texts, which are tested on every metadata frame.
    if (text.starts_with(prefix)) {
        if (text.size() == prefix.size())
            return true;
        const char next = text[prefix.size()];
        if (static_cast<unsigned char>(next) < 0x80 && !IsAsciiAlphanumeric(next))
            return true;
    }
    icu::Collator* collator = CultureCache::Current().Collator();
    if (collator == nullptr)
        return text.starts_with(prefix);
    auto* ruleBased = dynamic_cast<icu::RuleBasedCollator*>(collator);
    if (ruleBased == nullptr)
        return text.starts_with(prefix);
    const icu::UnicodeString pattern = FromUtf8(prefix);
    const icu::UnicodeString target = FromUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    icu::StringSearch search(pattern, target, ruleBased, nullptr, status);
    if (U_FAILURE(status))
        return false;
    const int32_t start = search.first(status);
    if (U_FAILURE(status) || start == USEARCH_DONE)
        return false;
    // Only ignorable characters may come before the match.
    return collator->compare(target.tempSubString(0, start), icu::UnicodeString(), status) == UCOL_EQUAL;
}

std::optional<int32_t> VyrCulture::TryParseInt32(std::string_view text)
{
    while (!text.empty() && IsNumberWhiteSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsNumberWhiteSpace(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::string VyrCulture::FormatGeneralDateTime(std::chrono::system_clock::time_point when)
{
    icu::SimpleDateFormat* format = CultureCache::Current().GeneralFormat();
    if (format == nullptr)
        return {};
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    // Recent CLDR data puts a narrow no-break space before the day period; the log uses a blank.
    text.findAndReplace(icu::UnicodeString(u'\u202F'), icu::UnicodeString(u' '));
    return ToUtf8(text);
}

} // namespace libvyrnet
