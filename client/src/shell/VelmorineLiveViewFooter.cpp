/*
 * Builds the footer of the live view and keeps its progress display in step with the shared
 * GlobalStatus. Setup creates the left, centre and right frames, fills the centre with a label, a
 * bar and a percentage, then runs the first refresh. Each refresh reads text and progress afresh
 * from GlobalStatus, so callers pass no values, and it drives the main window's taskbar progress
 * along with the footer. The page can change how the percentage is written, which refreshes at
 * once, and a click on the display is passed on as a signal.
 */
#include "shell/VelmorineLiveView.h"

#include "Widgets/MainWindowForm.h"
#include "core/GlobalStatus.h"
#include "shell/VelmorineLive.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Taskbar state indexes of the main window.
const int kTaskbarNoProgress = 0;
const int kTaskbarNormal = 2;
// The widest the percentage may be padded to, either way.
const int kMaxFieldWidth = 1024;

// The parent owns the frame and deletes it, so callers may keep a bare pointer.
QFrame *namedFrame(const QString &name, QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->show();
    return frame;
}

} // namespace

void VelmorineLiveView::setupProcessWidget()
{
    // Has no parent until addLayout() at the end hands it to the form's content layout.
    m_pFooterLayout = new QHBoxLayout();
    m_pFooterLayout->setContentsMargins(0, 0, 0, 0);
    m_pFooterLayout->setSpacing(0);

    // Made on the form's widget from the start, so that showing a frame never
    // opens a window of its own.
    QWidget *footerParent = m_pForm->mainWidget;
    m_pFooterCenter = namedFrame(QStringLiteral("footerCenter"), footerParent);
    auto *centerLayout = new QHBoxLayout(m_pFooterCenter);
    centerLayout->setContentsMargins(0, 0, 0, 0);
    centerLayout->setSpacing(0);

    m_pProcessWidget = new QWidget(m_pFooterCenter);
    m_pProcessWidget->setObjectName(QStringLiteral("processWidget"));
    m_pProcessWidget->hide();
    m_pProcessWidget->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    m_pProcessWidget->setCursor(Qt::PointingHandCursor);

    m_pProcessLayout = new QHBoxLayout(m_pProcessWidget);
    m_pProcessLayout->setContentsMargins(0, 0, 0, 0);
    m_pProcessLayout->setSpacing(10);

    m_pProcessLabel = new QLabel(m_pProcessWidget);
    m_pProcessLabel->setObjectName(QStringLiteral("processLabel"));
    m_pProcessLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);

    m_pProcessProgressBar = new QProgressBar(m_pProcessWidget);
    m_pProcessProgressBar->setObjectName(QStringLiteral("processProgressBar"));
    m_pProcessProgressBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // Finer than the label's whole percentages: a progress of 0.125 sets the bar to 1250 while the
    // label reads 12.
    m_pProcessProgressBar->setMaximum(10000);
    LOG_DEBUG("Setting progress to 0");
    m_pProcessProgressBar->setValue(0);
    m_pProcessProgressBar->setTextVisible(false);

    m_pProcessProgressLabel = new QLabel(m_pProcessWidget);
    m_pProcessProgressLabel->setObjectName(QStringLiteral("processProgressLabel"));
    m_pProcessProgressLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    m_strLabelFormat = QStringLiteral("%1%");
    m_iFieldWidth = 0;
    m_fillChar = QLatin1Char(' ');

    m_pProcessLayout->addStretch();
    m_pProcessLayout->addWidget(m_pProcessLabel, 0, Qt::AlignLeft | Qt::AlignVCenter);
    m_pProcessLayout->addWidget(m_pProcessProgressBar, 0, Qt::AlignCenter);
    m_pProcessLayout->addWidget(m_pProcessProgressLabel, 0, Qt::AlignRight | Qt::AlignVCenter);
    m_pProcessLayout->addStretch();

    LOG_TRACE("Initial updateProcessState");
    // Must come after the label, bar and percentage are made: the refresh checks only
    // m_pProcessWidget for null, then uses all of them.
    updateProcessState();
    LOG_TRACE("done Initial updateProcessState");

    centerLayout->addStretch();
    centerLayout->addWidget(m_pProcessWidget, 0, Qt::AlignCenter);
    centerLayout->addStretch();

    m_pFooterLeft = namedFrame(QStringLiteral("footerLeft"), footerParent);
    m_pFooterRight = namedFrame(QStringLiteral("footerRight"), footerParent);

    // The order of these calls sets the places from left to right; the centre frame was created
    // first.
    m_pFooterLayout->addWidget(m_pFooterLeft);
    m_pFooterLayout->addWidget(m_pFooterCenter);
    m_pFooterLayout->addWidget(m_pFooterRight);
    m_pForm->contentLayout->addLayout(m_pFooterLayout);
}

void VelmorineLiveView::updateProcessState()
{
    // The page may set a label format before the footer exists.
    if (!m_pProcessWidget)
        return;
    LOG_DEBUG("updateProcessState");
    const GlobalStatus &status = GlobalStatus::instance();
    const QString text = QString::fromStdString(status.getText());
    float progress = status.getStatus();
    // Cutting NaN or an infinity to an integer is undefined.
    if (!std::isfinite(progress))
        progress = 0.0f;

    // Either one is enough to show the display: a text at progress 0 appears with 0%, and progress
    // without a text appears with an empty label.
    if (!text.isEmpty() || progress != 0.0f) {
        LOG_TRACE("Setting progress to %1", progress);
        m_pProcessWidget->show();
        m_pProcessLabel->setText(text);
        m_pProcessProgressBar->setValue(int(float(m_pProcessProgressBar->maximum()) * progress));
        // Cut, not rounded, so 0.999 still reads 99 and does not claim completion early.
        const qint64 percentage = qint64(progress * 100.0f);
        // The width pads the number alone, not the whole label: with "%1%", 42 and spaces, width 5
        // gives "   42%" and width -5 gives "42   %".
        m_pProcessProgressLabel->setText(m_strLabelFormat.arg(percentage, m_iFieldWidth, 10, m_fillChar));
        m_pMainWindow->applyTaskbarProgress(kTaskbarNormal, int(percentage), 100);
    } else {
        m_pProcessWidget->hide();
        m_pMainWindow->applyTaskbarProgress(kTaskbarNoProgress, -1, -1);
    }
    LOG_DEBUG("done updateProcessState");
}

// Compares with the direct parent only, so the process widget and its label, bar and percentage
// count, but anything nested deeper would not.
void VelmorineLiveView::onWidgetClicked(QWidget *widget)
{
    if (m_pProcessWidget && widget
        && (widget == m_pProcessWidget || widget->parent() == m_pProcessWidget))
        emit progressBarClicked();
}

void VelmorineLiveView::setProcessProgressLabelFormat(const QString &format, int fieldWidth, QChar fillChar)
{
    m_strLabelFormat = format;
    // The page's number pads a label: a width past any screen's would only
    // exhaust the memory. A negative width pads on the right.
    m_iFieldWidth = qBound(-kMaxFieldWidth, fieldWidth, kMaxFieldWidth);
    // Differs only when the bound applied: 5000 becomes 1024 and is logged, while -20 passes
    // unchanged.
    if (m_iFieldWidth != fieldWidth) {
        Logging::ObjectNDC ndc(m_logContext);
        LOG_WARN("Field width %1 held to %2", fieldWidth, m_iFieldWidth);
    }
    m_fillChar = fillChar;
    // Rewrites a visible label in the new format at once; before the footer exists this returns
    // early and only the stored values change.
    updateProcessState();
}
