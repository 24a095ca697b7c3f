#include "shell/PageDeletionGuard.h"

#include "catalogue/Game.h"
#include "download/Download.h"
#include "install/Install.h"
#include "install/InstallRepository.h"
#include "setup/Setup.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaProperty>

namespace {

Logging::NamedLogger guardLogger("PageDeletionGuard");

// Whether an install hands the object out as its download or setup.
bool heldByAnInstall(const QObject *object)
{
    if (!qobject_cast<const Download *>(object) && !qobject_cast<const Setup *>(object))
        return false;
    InstallRepository *installs = InstallRepository::instance();
    for (int i = 0; i < installs->count(); ++i) {
        Install *install = installs->findByIndex(i);
        if (install && (install->getDownloadQ() == object || install->getSetupQ() == object))
            return true;
    }
    return false;
}

} // namespace

void PageDeletionGuard::protect(QObject *object)
{
    static PageDeletionGuard guard;
    QCoreApplication *application = QCoreApplication::instance();
    if (!object || !application)
        return;
    // One filter for the whole application: a deletion is judged when it is
    // due, against what the page can reach then. Installing it again only
    // moves it to the front.
    application->installEventFilter(&guard);
    guard.addRoot(object);
    const QMetaObject *meta = object->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.userType() == QMetaType::QObjectStar)
            guard.addRoot(property.read(object).value<QObject *>());
    }
}

void PageDeletionGuard::addRoot(QObject *object)
{
    if (!object || isRoot(object))
        return;
    m_roots.removeAll(QPointer<QObject>());
    m_roots.append(object);
}

bool PageDeletionGuard::isRoot(const QObject *object) const
{
    for (const QPointer<QObject> &root : m_roots) {
        if (root == object)
            return true;
    }
    return false;
}

bool PageDeletionGuard::reachable(QObject *object) const
{
    // The client deletes installs and games directly, never later.
    if (qobject_cast<Install *>(object) || qobject_cast<Game *>(object) || heldByAnInstall(object))
        return true;
    // The page finds a child only by its name, from an object it reaches.
    for (QObject *at = object; at; at = at->parent()) {
        if (isRoot(at))
            return true;
        if (at->objectName().isEmpty())
            return false;
    }
    return false;
}

bool PageDeletionGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::DeferredDelete || !reachable(watched))
        return false;
    LOGN_WARN(guardLogger, "Deletion of %1 \"%2\" refused",
              QString::fromLatin1(watched->metaObject()->className()), watched->objectName());
    return true;
}
