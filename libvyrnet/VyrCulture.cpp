#include "VyrCulture.h"

#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

// What a prefix test needs to know about printable ASCII in one collation, so that texts made of it
// up to the point where they part from the prefix are answered without a string search.
struct AsciiCollation {
    // Collates on its own: in no contraction, expansion or context rule.
    std::array<bool, 128> Alone{};
    // Equal numbers for equal primary weights; 0 for a character without one.
    std::array<uint8_t, 128> Primary{};

    bool IsAlone(char c) const { return c >= ' ' && c <= '~' && Alone[static_cast<unsigned char>(c)]; }
    uint8_t PrimaryOf(char c) const { return Primary[static_cast<unsigned char>(c)]; }
};

std::string PrimaryKey(const icu::Collator& primary, const icu::UnicodeString& text)
{
    uint8_t key[64];
    const int32_t length = primary.getSortKey(text, key, static_cast<int32_t>(sizeof key));
    return std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(std::min<int32_t>(length, sizeof key)));
}

std::unique_ptr<AsciiCollation> BuildAsciiCollation(const icu::RuleBasedCollator& collator)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet contractions;
    icu::UnicodeSet expansions;
    ucol_getContractionsAndExpansions(collator.toUCollator(), contractions.toUSet(), expansions.toUSet(), true, &status);
    // The search refuses numeric collations, so their answers are left to it.
    const bool numeric = collator.getAttribute(UCOL_NUMERIC_COLLATION, status) == UCOL_ON;
    std::unique_ptr<icu::Collator> primary(collator.clone());
    if (U_FAILURE(status) || numeric || !primary)
        return nullptr;
    primary->setStrength(icu::Collator::PRIMARY);

    auto ascii = std::make_unique<AsciiCollation>();
    const std::string none = PrimaryKey(*primary, icu::UnicodeString());
    std::vector<std::string> weights;
    for (char32_t c = ' '; c <= '~'; ++c) {
        ascii->Alone[c] = !expansions.contains(static_cast<UChar32>(c));
        const std::string key = PrimaryKey(*primary, icu::UnicodeString(static_cast<UChar32>(c)));
        if (key == none)
            continue;
        auto found = std::find(weights.begin(), weights.end(), key);
        if (found == weights.end())
            found = weights.insert(weights.end(), key);
        ascii->Primary[c] = static_cast<uint8_t>(found - weights.begin() + 1);
    }
    for (const icu::UnicodeSet* set : {&contractions, &expansions}) {
        icu::UnicodeSetIterator strings(*set);
        strings.skipToStrings();
        while (strings.next()) {
            const icu::UnicodeString& text = strings.getString();
            for (int32_t i = 0; i < text.length(); ++i) {
                if (text.charAt(i) < 0x80)
                    ascii->Alone[text.charAt(i)] = false;
            }
        }
    }
    return ascii;
}

// The tables take tens of millions of instructions to read, so each locale's are read once for all
// threads; what is built is never changed, so threads share it without a lock.
std::shared_ptr<const AsciiCollation> SharedAsciiCollation(const std::string& localeName,
                                                           const icu::RuleBasedCollator& collator)
{
    struct Built {
        std::mutex Lock;
        std::map<std::string, std::shared_ptr<const AsciiCollation>> ByLocale;
    };
    static Built* const built = new Built(); // never destroyed: detached pool threads may still ask at exit
    std::scoped_lock guard(built->Lock);
    auto [entry, added] = built->ByLocale.try_emplace(localeName);
    if (added)
        entry->second = BuildAsciiCollation(collator);
    return entry->second;
}

// The collation search's answer when the printable ASCII at the start of both texts decides it.
// Characters that collate alone each give one collation element, so up to the first byte where the
// texts differ both give the same elements. A whole prefix followed by the end or by another such
// character is a match at the start. Two such characters with different primary weights part the
// elements there, and a match further on would leave a weighed character before it. Anything else
// (other characters, weights that differ below the primary level) is left to the search.
std::optional<bool> AsciiStartsWith(const AsciiCollation& ascii, std::string_view text, std::string_view prefix)
{
    size_t common = 0;
    bool weighed = false;
    while (common < prefix.size() && common < text.size() && text[common] == prefix[common]) {
        if (!ascii.IsAlone(text[common]))
            return std::nullopt;
        weighed = weighed || ascii.PrimaryOf(text[common]) != 0;
        ++common;
    }
    if (common == prefix.size()) {
        // A prefix without a weighed character is left to the search, which refuses some of them.
        if (!weighed)
            return std::nullopt;
        if (common == text.size() || ascii.IsAlone(text[common]))
            return true;
        return std::nullopt;
    }
    if (common == text.size())
        return std::nullopt;
    const char mine = text[common];
    const char theirs = prefix[common];
    if (!ascii.IsAlone(mine) || !ascii.IsAlone(theirs))
        return std::nullopt;
    const uint8_t a = ascii.PrimaryOf(mine);
    const uint8_t b = ascii.PrimaryOf(theirs);
    if (a == 0 || b == 0 || a == b)
        return std::nullopt;
    return false;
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

    // None when the collator is not rule-based or its tables cannot be read.
    const AsciiCollation* Ascii()
    {
        if (!asciiBuilt) {
            asciiBuilt = true;
            if (auto* ruleBased = dynamic_cast<icu::RuleBasedCollator*>(Collator()))
                ascii = SharedAsciiCollation(localeName, *ruleBased);
        }
        return ascii.get();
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
        ascii.reset();
        asciiBuilt = false;
        generalFormat.reset();
    }

    std::string localeName{"\x01"}; // never a real locale name, so the first use fills the cache
    icu::Locale locale;
    bool invariant = true;
    std::unique_ptr<icu::Collator> collator;
    std::shared_ptr<const AsciiCollation> ascii;
    bool asciiBuilt = false;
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
    CultureCache& cache = CultureCache::Current();
    // Every metadata frame is tested against the control texts' openings: the search below costs
    // tens of thousands of instructions, the ASCII answer a few dozen.
    if (const AsciiCollation* ascii = cache.Ascii()) {
        if (const std::optional<bool> known = AsciiStartsWith(*ascii, text, prefix))
            return *known;
    }
    icu::Collator* collator = cache.Collator();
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

std::string VyrCulture::CurrentName() { return icu::Locale::getDefault().getName(); }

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
