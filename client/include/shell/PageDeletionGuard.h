#pragma once

#include <QObject>

class QEvent;

// Keeps a page from destroying the client's objects it is handed. QtWebKit
// offers a page every public slot of such an object, QObject's deleteLater
// among them; the client never deletes these objects that way itself, so a
// deferred deletion of a protected object is dropped. Deleting it directly
// still works.
class PageDeletionGuard final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PageDeletionGuard)

public:
    // Once per object is enough; protecting it again changes nothing.
    static void protect(QObject *object);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    PageDeletionGuard() = default;
    ~PageDeletionGuard() override = default;
};
