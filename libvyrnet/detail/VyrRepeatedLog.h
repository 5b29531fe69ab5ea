#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libvyrnet {

// The log of one connection or one receiver for the events a peer can make it repeat at will
// (invalid texts, refused connects): the first of each event (or the first fullLines of it in a
// period) is written, its repeats are counted and written as one summary, "<event> repeated N
// times in the last M s", at most once a period. Any thread; the log is written outside its lock.
class VyrRepeatedLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit VyrRepeatedLog(Clock::duration period = std::chrono::minutes(1), int fullLines = 1);
    VyrRepeatedLog(const VyrRepeatedLog&) = delete;
    VyrRepeatedLog& operator=(const VyrRepeatedLog&) = delete;

    // event is what counts as the same: chosen by the code, at most a name that the owner keeps
    // (a target address); detail, when given, follows it after ": " and may differ from one repeat to the next.
    // Both are safe to log already (outside text through VyrLogText).
    void Write(std::string_view event, std::optional<std::string_view> detail, std::string_view source);
    // Writes the summaries of the repeats counted since the last line: at the owner's end.
    void Flush();

    // Writes through the log of the innermost Scope on this thread, or straight to the process log.
    static void WriteCurrent(std::string_view event, std::optional<std::string_view> detail, std::string_view source);

    // For its lifetime, WriteCurrent on this thread writes through the given log: code that handles
    // one peer's input (parsers it calls among them) logs as that peer's.
    class Scope {
    public:
        explicit Scope(VyrRepeatedLog& log);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        VyrRepeatedLog* const Outer;
    };

private:
    struct Event {
        std::string Name;
        std::string Source;
        std::optional<std::string> LastDetail;
        int64_t Repeats = 0;
        // When the event's last line was written.
        Clock::time_point Since;
        // Lines written in full since the period began at Since.
        int Written = 1;
    };

    static std::string Summary(const Event& event, Clock::time_point now);
    // Writes the summaries of the counted repeats; under Lock, the lines are written after it.
    void TakeSummaries(Clock::time_point now, std::vector<std::pair<std::string, std::string>>& lines);

    // Owners that follow many targets forget what they have seen beyond this many events.
    static constexpr std::size_t MaxEvents = 16;

    const Clock::duration Period;
    const int FullLines;
    std::mutex Lock;
    std::vector<Event> Events;
};

} // namespace libvyrnet
