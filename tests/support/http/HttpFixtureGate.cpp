/*
 * Flips an atomic flag, setting it before the signal so that receivers find it open.
 */
#include "support/http/HttpFixtureGate.h"

namespace TestSupport {

bool HttpFixtureGate::isOpen() const
{
    return m_open;
}

void HttpFixtureGate::close()
{
    m_open = false;
}

void HttpFixtureGate::open()
{
    m_open = true;
    emit opened();
}

} // namespace TestSupport
