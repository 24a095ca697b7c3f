#pragma once

#include "AutoPatch.h"
#include "utils/ObjectContext.h"

#include <QDialog>
#include <QTimer>

class QFrame;
class QGridLayout;
class QLabel;
class QProgressBar;
class QVBoxLayout;

// The small frameless window shown while the launcher checks for and fetches
// a client update: it drives its AutoPatch one step per timer tick (the
// first step, and one whose fetch has ended, at once) and shows the reported
// state in capitals above a progress bar. It closes itself when the update
// attempt is over.
class AutoPatcherDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AutoPatcherDialog)

public:
    explicit AutoPatcherDialog(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~AutoPatcherDialog() override;

    const AutoPatch &autoPatch() const { return m_autoPatch; }

public slots:
    void progress(const QString &state, float progress);

private slots:
    void iterate();

private:
    struct Form
    {
        QVBoxLayout *verticalLayout = nullptr;
        QFrame *centralWidget = nullptr;
        QGridLayout *gridLayout = nullptr;
        QLabel *Logo = nullptr;
        QLabel *StateLabel = nullptr;
        QProgressBar *ProgressBar = nullptr;
    };

    void setupForm();

    Logging::ObjectContext m_logContext;
    Form m_ui;
    QTimer m_timer;
    // A step runs events, among them another request for a step: that one
    // waits for the next tick.
    bool m_stepping = false;
    // Destroyed first: a download under way ends with it.
    AutoPatch m_autoPatch;
};
