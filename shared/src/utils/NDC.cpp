#include "utils/NDC.h"

#include "utils/ObjectContext.h"

#include <QMutexLocker>

#include <log4cxx/ndc.h>

namespace Logging {

namespace {
void pushText(const QString &text)
{
    log4cxx::NDC::push(text.toStdString());
}

void popText()
{
    log4cxx::NDC::pop();
}
} // namespace

NDC::NDC(const QString &text)
{
    if (!text.isEmpty()) {
        pushText(text);
        m_pushed = true;
    }
}

NDC::~NDC()
{
    if (m_pushed)
        popText();
}

// The context's mark is per object while the stacks are per thread: the mark
// stays set from the first scope that finds it clear until the next scope of
// that object ends, whichever that is. A scope on a second thread meanwhile
// pushes nothing.
ObjectNDC::ObjectNDC(ObjectContext &context) : m_state(context.m_state)
{
    QMutexLocker lock(&m_state->mutex);
    if (!m_state->pushed) {
        if (!m_state->name.isEmpty()) {
            pushText(m_state->name);
            m_pushed = true;
        }
        m_state->pushed = true;
    }
}

ObjectNDC::~ObjectNDC()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->pushed = false;
}

} // namespace Logging
