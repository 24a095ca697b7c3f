/*
 * Puts its own converter behind %x and %ndc, so that an event's context stack is appended as it
 * stands and an empty one adds nothing.
 */
#include "utils/LogLayout.h"

#include <log4cxx/pattern/ndcpatternconverter.h>
#include <log4cxx/spi/loggingevent.h>

namespace Logging {

namespace {

class ContextStackConverter final : public log4cxx::pattern::NDCPatternConverter
{
public:
    void format(const log4cxx::spi::LoggingEventPtr &event, log4cxx::LogString &toAppendTo,
                log4cxx::helpers::Pool &) const override
    {
        event->getNDC(toAppendTo);
    }
};

log4cxx::pattern::PatternConverterPtr newContextStackConverter(const std::vector<log4cxx::LogString> &)
{
    return std::make_shared<ContextStackConverter>();
}

} // namespace

log4cxx::pattern::PatternMap LogLayout::getFormatSpecifiers()
{
    // Starting from the stock map keeps every other conversion word; the assignments below replace
    // just these entries.
    log4cxx::pattern::PatternMap specifiers = PatternLayout::getFormatSpecifiers();
    specifiers[LOG4CXX_STR("x")] = newContextStackConverter;
    specifiers[LOG4CXX_STR("ndc")] = newContextStackConverter;
    return specifiers;
}

} // namespace Logging
