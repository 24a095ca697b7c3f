#pragma once

#include <log4cxx/patternlayout.h>

namespace Logging {

// The pattern layout of our log lines. It differs from the stock one only in
// "%x": an empty context stack prints nothing rather than "null", so lines
// without an object context read "()".
class LogLayout final : public log4cxx::PatternLayout
{
public:
    LogLayout() = default;

protected:
    log4cxx::pattern::PatternMap getFormatSpecifiers() override;
};

} // namespace Logging
