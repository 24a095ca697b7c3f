/*
 * Shows the progress of an update attempt in a small window and paces its steps from the event
 * loop. The constructor builds the widgets, links the reports to the label and bar, and starts a
 * repeating timer plus one immediate step. Each step calls the AutoPatch, whose reports come back
 * through progress() while that step is still running. A step may itself run events, so m_stepping
 * keeps a second one from starting inside it. At the end the dialog closes with 0 whatever the
 * outcome, which stays readable through autoPatch().
 */
#include "AutoPatcherDialog.h"

#include "utils/Logging.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

// As long as a step waits for the script's answer, so a tick may come due during that wait;
// m_stepping turns it away.
constexpr int kStepIntervalMs = 200;

} // namespace

AutoPatcherDialog::AutoPatcherDialog(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    LOG_TRACE("AutoPatcherDialog()");
    // Comes first: progress() writes through the label and bar pointers, which are null until the
    // form is built.
    setupForm();
    // Direct, so the label and bar are already updated when the step's report returns.
    connect(&m_autoPatch, &AutoPatch::progress, this, &AutoPatcherDialog::progress, Qt::DirectConnection);
    progress(QCoreApplication::translate("", "state_checkingforpatch_uc"), -1.0f);
    connect(&m_timer, &QTimer::timeout, this, &AutoPatcherDialog::iterate);
    m_timer.setInterval(kStepIntervalMs);
    m_timer.start();
    // The script is asked for as soon as the dialog's loop runs, not a tick later.
    QTimer::singleShot(0, this, &AutoPatcherDialog::iterate);
}

AutoPatcherDialog::~AutoPatcherDialog() = default;

void AutoPatcherDialog::progress(const QString &state, float progress)
{
    LOG_TRACE("AutoPatcherDialog::progress(%1, %2)", state, progress);
    m_ui.StateLabel->setText(QLocale().toUpper(state));
    // A bar whose minimum and maximum are both 0 is drawn busy. Otherwise the fraction becomes
    // whole percent, cut off and not rounded: 0.25 gives 25, 0.999 gives 99.
    if (progress < 0) {
        m_ui.ProgressBar->setMaximum(0);
        m_ui.ProgressBar->setValue(-1);
    } else {
        m_ui.ProgressBar->setMaximum(100);
        m_ui.ProgressBar->setValue(int(progress * 100));
    }
}

void AutoPatcherDialog::iterate()
{
    if (m_stepping)
        return;
    LOG_TRACE("AutoPatcherDialog::iterate()");
    // A receiver of the step's reports may delete this dialog.
    const QPointer<AutoPatcherDialog> alive(this);
    m_stepping = true;
    const bool over = m_autoPatch.iterate();
    // m_stepping is a member, so it may be touched again only if the dialog outlived the step.
    if (!alive)
        return;
    m_stepping = false;
    if (!over) {
        // What the step waited for has come: the next step need not wait
        // for the tick.
        if (m_autoPatch.nextStepReady())
            QTimer::singleShot(0, this, &AutoPatcherDialog::iterate);
        return;
    }
    LOG_INFO("Patcher complete. Closing dialog.");
    // No later tick may step the finished attempt and call done() again.
    m_timer.stop();
    done(0);
}

void AutoPatcherDialog::setupForm()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("AutoPatcherDialog"));
    resize(290, 74);
    setLayoutDirection(Qt::LayoutDirectionAuto);
    setStyleSheet(QStringLiteral("font-family: 'Open Sans', Helvetica, sans-serif;"));

    m_ui.verticalLayout = new QVBoxLayout(this);
    m_ui.verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    m_ui.verticalLayout->setSpacing(0);
    m_ui.verticalLayout->setContentsMargins(0, 0, 0, 0);

    m_ui.centralWidget = new QFrame(this);
    // The #centralWidget selector below matches this object name; if the two differ, border and
    // background are lost.
    m_ui.centralWidget->setObjectName(QStringLiteral("centralWidget"));
    m_ui.centralWidget->setLayoutDirection(Qt::LayoutDirectionAuto);
    m_ui.centralWidget->setStyleSheet(QStringLiteral(
        "#centralWidget {\n\tborder: 1px solid white;\n\tbackground-color: #f0f0f0;\n}"));

    m_ui.gridLayout = new QGridLayout(m_ui.centralWidget);
    m_ui.gridLayout->setObjectName(QStringLiteral("gridLayout"));
    m_ui.gridLayout->setContentsMargins(10, 10, 10, 10);
    m_ui.gridLayout->setHorizontalSpacing(10);
    m_ui.gridLayout->setVerticalSpacing(0);

    m_ui.Logo = new QLabel(m_ui.centralWidget);
    m_ui.Logo->setObjectName(QStringLiteral("Logo"));
    m_ui.Logo->setStyleSheet(QStringLiteral(
        "background: url(:/VelmorineLive/logo) no-repeat center center;\nmin-width: 51px;\n"
        "min-height: 52px;\nmargin-right: 5px;"));
    m_ui.Logo->setText(QString());
    m_ui.gridLayout->addWidget(m_ui.Logo, 0, 0, 2, 1);

    m_ui.StateLabel = new QLabel(m_ui.centralWidget);
    m_ui.StateLabel->setObjectName(QStringLiteral("StateLabel"));
    m_ui.StateLabel->setStyleSheet(QStringLiteral(
        "font-family: \"Open Sans Extrabold\", Helvetica, sans-serif;\nfont-size: 14px;\n"
        "color: #245269;\nmax-height: 1em;"));
    // Replaced by the constructor's first progress() call before the dialog can be shown.
    m_ui.StateLabel->setText(QCoreApplication::translate("AutoPatcherDialog", "WIRD ABGEFRAGT"));
    m_ui.gridLayout->addWidget(m_ui.StateLabel, 0, 1, 1, 1);

    m_ui.ProgressBar = new QProgressBar(m_ui.centralWidget);
    m_ui.ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    m_ui.ProgressBar->setStyleSheet(QStringLiteral(
        "QProgressBar {\n\ttext-align: center;\n\tpadding: 1px;\n\tmin-width: 200px;\n"
        "\tmin-height: 25px;\n}\n\nQProgressBar::chunk {\n\tbackground-color: "
        "qlineargradient(spread:reflect, x1:0.41735, y1:0.618, x2:0.424, y2:0.062, "
        "stop:0.392045 rgba(0, 174, 211, 255), stop:1 rgba(255, 255, 255, 255));\n}"));
    m_ui.ProgressBar->setMaximum(0);
    m_ui.ProgressBar->setValue(-1);
    m_ui.gridLayout->addWidget(m_ui.ProgressBar, 1, 1, 1, 1);

    m_ui.verticalLayout->addWidget(m_ui.centralWidget);
    QMetaObject::connectSlotsByName(this);
}
