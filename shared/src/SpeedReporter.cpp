#include "SpeedReporter.h"

#include "ElapsedClock.h"
#include "ReportLines.h"

#include <map>
#include <utility>

namespace {

constexpr std::int64_t kReportIntervalUs = 2000000;

// Not owning: every reporter enters itself and leaves in its destructor.
std::map<std::string, const SpeedReporter *> &ids()
{
    static std::map<std::string, const SpeedReporter *> registry;
    return registry;
}

} // namespace

SpeedReporter SpeedReporter::forFetcher(const std::string &target)
{
    return SpeedReporter("download", target, "bps");
}

SpeedReporter SpeedReporter::forJob()
{
    return SpeedReporter("Download", "main", "bps");
}

// Owners keep names unique. Should two live reporters share one anyway, the
// first keeps the entry, so that the second's end cannot take it away.
SpeedReporter::SpeedReporter(std::string kind, std::string name, std::string unit)
    : m_kind(std::move(kind)), m_name(std::move(name)), m_unit(std::move(unit)),
      m_time(elapsedMicroseconds())
{
    ids().emplace(m_name, this);
}

SpeedReporter::~SpeedReporter()
{
    const auto entry = ids().find(m_name);
    if (entry != ids().end() && entry->second == this)
        ids().erase(entry);
}

void SpeedReporter::report(std::uint64_t bytes)
{
    const std::int64_t now = elapsedMicroseconds();
    // A restarted transfer, the first count or a clock set back: only a new
    // interval begins.
    if (m_bytes > bytes || m_bytes == 0 || now < m_time) {
        m_bytes = bytes;
        m_time = now;
        return;
    }
    if (now - m_time < kReportIntervalUs)
        return;

    const double speed =
        static_cast<double>(bytes - m_bytes) / static_cast<double>(now - m_time) * 1000000.0;
    ReportLines::speed(m_kind, speed, m_unit, m_name);
    if (m_total != 0 && bytes <= m_total) {
        // Nothing left is no time left, even when nothing arrived (0 / 0).
        const double remaining =
            bytes == m_total ? 0.0 : static_cast<double>(m_total - bytes) / speed;
        ReportLines::remaining(m_kind, remaining, m_name);
        ReportLines::bytes(m_kind, bytes, m_total, m_name);
    }
    m_bytes = bytes;
    m_time = now;
}

void SpeedReporter::setTotal(std::uint64_t total)
{
    m_total = total;
}

const SpeedReporter *SpeedReporter::find(const std::string &name)
{
    const auto entry = ids().find(name);
    return entry == ids().end() ? nullptr : entry->second;
}
