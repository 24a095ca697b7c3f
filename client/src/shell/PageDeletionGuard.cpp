#include "shell/PageDeletionGuard.h"

#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QEvent>

namespace {

Logging::NamedLogger guardLogger("PageDeletionGuard");

} // namespace

void PageDeletionGuard::protect(QObject *object)
{
    static PageDeletionGuard guard;
    // Installing the same filter again only moves it to the front.
    object->installEventFilter(&guard);
}

bool PageDeletionGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::DeferredDelete)
        return false;
    LOGN_WARN(guardLogger, "Deletion of %1 \"%2\" refused",
              QString::fromLatin1(watched->metaObject()->className()), watched->objectName());
    return true;
}
