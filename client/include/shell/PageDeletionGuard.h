#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QEvent;

// Keeps a page from destroying the client's objects it can reach. QtWebKit
// offers a page every public slot of such an object, QObject's deleteLater
// among them, and reaches further objects from it: its named children (by
// name, and theirs in turn), the objects its properties hold, and the
// installs, games, downloads and setups that the repositories hand out. The
// client never deletes any of these that way while the page can reach them,
// so a deferred deletion of one is dropped. Deleting directly still works,
// and so does a deferred deletion once the object is out of reach (taken off
// its parent, or no longer filed with an install).
class PageDeletionGuard final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PageDeletionGuard)

public:
    // The object and the objects its properties hold, as the page is given
    // them. Protecting an object again changes nothing.
    static void protect(QObject *object);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    PageDeletionGuard() = default;
    ~PageDeletionGuard() override = default;

    void addRoot(QObject *object);
    bool isRoot(const QObject *object) const;
    bool reachable(QObject *object) const;

    QList<QPointer<QObject>> m_roots;
};
