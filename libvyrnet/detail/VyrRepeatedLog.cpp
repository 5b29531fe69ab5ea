/*
 * Limits log lines per event name and source. Each event keeps when its period began, how many
 * full lines it has written and how many repeats it has counted since then. Write decides under
 * the lock whether to write, count or summarise, and it writes only after releasing the lock;
 * Flush writes out the pending counts. A thread-local pointer, set by Scope and restored when the
 * Scope ends, routes WriteCurrent through the innermost log.
 */
#include "detail/VyrRepeatedLog.h"

#include "VyrLogging.h"

#include <algorithm>
#include <utility>

namespace libvyrnet {

namespace {

// Per thread, so a Scope on one thread never redirects another thread's logging.
thread_local VyrRepeatedLog* CurrentLog = nullptr;

std::string Line(std::string_view event, std::optional<std::string_view> detail)
{
    std::string line(event);
    if (detail) {
        line += ": ";
        line += *detail;
    }
    return line;
}

// Keeps the detail of the latest repeat in the memory of the one before: counting a repeat
// allocates nothing once its detail has been as long.
void Remember(std::optional<std::string>& last, std::optional<std::string_view> detail)
{
    if (!detail)
        last.reset();
    else if (last)
        last->assign(*detail);
    else
        last.emplace(*detail);
}

} // namespace

VyrRepeatedLog::VyrRepeatedLog(Clock::duration period, int fullLines) : Period(period), FullLines(fullLines) {}

void VyrRepeatedLog::Write(std::string_view event, std::optional<std::string_view> detail, std::string_view source)
{
    std::vector<std::pair<std::string, std::string>> summaries;
    std::string line;
    {
        std::scoped_lock lock(Lock);
        const Clock::time_point now = Clock::now();
        const auto known = std::find_if(Events.begin(), Events.end(), [&](const Event& e) {
            return e.Name == event && e.Source == source;
        });
        // An unknown event is written at once. When MaxEvents are already held, their pending
        // summaries are taken and every record is forgotten first, so no count is lost.
        if (known == Events.end()) {
            if (Events.size() >= MaxEvents) {
                TakeSummaries(now, summaries);
                Events.clear();
            }
            Events.push_back(Event{std::string(event), std::string(source), {}, 0, now});
            line = Line(event, detail);
        } else if (now - known->Since < Period && known->Repeats == 0 && known->Written < FullLines) {
            ++known->Written;
            line = Line(event, detail);
        } else if (now - known->Since < Period) {
            ++known->Repeats;
            Remember(known->LastDetail, detail);
            return;
        } else if (known->Repeats == 0) {
            known->Since = now;
            known->Written = 1;
            line = Line(event, detail);
        } else {
            ++known->Repeats;
            Remember(known->LastDetail, detail);
            line = Summary(*known, now);
            known->Repeats = 0;
            known->Since = now;
            // The period that begins with a summary counts from its first event on.
            known->Written = FullLines;
        }
    }
    for (const auto& [summary, from] : summaries) VyrLogging::Write(summary, from);
    VyrLogging::Write(line, source);
}

void VyrRepeatedLog::Flush()
{
    std::vector<std::pair<std::string, std::string>> lines;
    {
        std::scoped_lock lock(Lock);
        TakeSummaries(Clock::now(), lines);
    }
    for (const auto& [line, source] : lines) VyrLogging::Write(line, source);
}

void VyrRepeatedLog::TakeSummaries(Clock::time_point now, std::vector<std::pair<std::string, std::string>>& lines)
{
    for (Event& event : Events) {
        // Events with nothing counted keep their period unchanged.
        if (event.Repeats == 0) continue;
        lines.emplace_back(Summary(event, now), event.Source);
        event.Repeats = 0;
        event.Since = now;
    }
}

std::string VyrRepeatedLog::Summary(const Event& event, Clock::time_point now)
{
    // Whole seconds, truncated, since the event's last written line.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - event.Since).count();
    std::string line = event.Name + " repeated " + std::to_string(event.Repeats) + " times in the last " +
                       std::to_string(seconds) + " s";
    if (event.LastDetail) line += ", the last: " + *event.LastDetail;
    return line;
}

void VyrRepeatedLog::WriteCurrent(std::string_view event, std::optional<std::string_view> detail, std::string_view source)
{
    if (CurrentLog) {
        CurrentLog->Write(event, detail, source);
        return;
    }
    VyrLogging::Write(Line(event, detail), source);
}

// Saves the previous log so that nested Scopes restore it in reverse order.
VyrRepeatedLog::Scope::Scope(VyrRepeatedLog& log) : Outer(CurrentLog) { CurrentLog = &log; }

VyrRepeatedLog::Scope::~Scope() { CurrentLog = Outer; }

} // namespace libvyrnet
