#pragma once

#include <atomic>

namespace log4cxx {
class Logger;
}

namespace Logging {

// A logger looked up by name on first use, after the configuration has been
// ensured. Racing first users agree on one logger through compare-and-swap.
// Meant as a file-level static: the constructor is constant so it is ready
// before any dynamic initialisation runs.
class NamedLogger final
{
public:
    constexpr explicit NamedLogger(const char *name) : m_name(name), m_logger(nullptr) {}
    NamedLogger(const NamedLogger &) = delete;
    NamedLogger &operator=(const NamedLogger &) = delete;

    [[gnu::always_inline]] log4cxx::Logger *logger()
    {
        log4cxx::Logger *cached = m_logger.load(std::memory_order_acquire);
        return cached ? cached : lookUp();
    }
    const char *name() const { return m_name; }

private:
    log4cxx::Logger *lookUp();

    const char *m_name;
    std::atomic<log4cxx::Logger *> m_logger;
};

} // namespace Logging
