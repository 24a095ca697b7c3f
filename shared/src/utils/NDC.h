#pragma once

#include "utils/ObjectContext.h"

#include <QString>

#include <memory>

namespace Logging {

// Pushes a text onto the thread's nested diagnostic context for the lifetime
// of the scope. An empty text pushes nothing.
class NDC
{
public:
    explicit NDC(const QString &text);
    virtual ~NDC();
    NDC(const NDC &) = delete;
    NDC &operator=(const NDC &) = delete;

protected:
    NDC() = default;

    bool m_pushed = false;
};

// The first scope of a method: pushes the object's context name unless a scope
// of the same object already has it on a stack. Nested calls therefore show
// the name once; NDC.cpp says how long the object's mark stays set. The
// scope keeps the context's state alive itself: the object may be deleted
// before the scope ends.
class ObjectNDC final : public NDC
{
public:
    explicit ObjectNDC(ObjectContext &context);
    ~ObjectNDC() override;

private:
    const std::shared_ptr<ObjectContext::State> m_state;
};

} // namespace Logging
