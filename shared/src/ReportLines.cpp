#include "ReportLines.h"

#include <charconv>

namespace {

std::FILE *g_testOutput = nullptr;

// Builds one line field by field and writes it whole.
class Line final
{
public:
    explicit Line(const char *type) : m_text("##") { m_text += type; }

    Line &text(const std::string &field)
    {
        m_text += ' ';
        m_text += field;
        return *this;
    }

    Line &integer(std::uint64_t value)
    {
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        return text(std::string(digits, end.ptr));
    }

    // to_chars formats as printf does in the "C" locale, so a decimal comma of
    // the process locale never reaches the line.
    Line &real(double value)
    {
        char digits[32];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value,
                                                       std::chars_format::general, 6);
        return text(std::string(digits, end.ptr));
    }

    // A failed write (nobody reads any more) costs only the line.
    void write()
    {
        m_text += "^^\n";
        std::FILE *stream = g_testOutput ? g_testOutput : stdout;
        std::fwrite(m_text.data(), 1, m_text.size(), stream);
        std::fflush(stream);
    }

private:
    std::string m_text;
};

} // namespace

namespace ReportLines {

// Widened first, so that a stored 0.1f still prints as 0.1.
void totalProgress(float progress)
{
    Line("total_progress").real(static_cast<double>(progress)).write();
}

void entryProgress(std::uint64_t id, float fraction)
{
    Line("entry_progress").integer(id).real(static_cast<double>(fraction)).write();
}

void speed(const std::string &kind, double bytesPerSecond, const std::string &unit,
           const std::string &name)
{
    Line("speed").text(kind).real(bytesPerSecond).text(unit).text(name).write();
}

void remaining(const std::string &kind, double seconds, const std::string &name)
{
    Line("remainung").text(kind).real(seconds).text(name).write();
}

void bytes(const std::string &kind, std::uint64_t done, std::uint64_t total,
           const std::string &name)
{
    Line("bytes").text(kind).integer(done).integer(total).text(name).write();
}

void setOutputForTest(std::FILE *stream)
{
    g_testOutput = stream;
}

} // namespace ReportLines
