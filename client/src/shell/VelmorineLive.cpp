#include "shell/VelmorineLive.h"

#include "platform/TaskbarList.h"
#include "shell/VelmorineLiveView.h"

VelmorineLive::VelmorineLive(QWidget *parent, Qt::WindowFlags flags)
    : MainWindow(parent, flags)
{
    setObjectName(QStringLiteral("VelmorineLiveWindow"));
    view = new VelmorineLiveView(this);
}

VelmorineLive::~VelmorineLive() = default;

void VelmorineLive::init() {}
QSize VelmorineLive::sizeHint() const { return QSize(1105, 724); }
bool VelmorineLive::confirmQuit() { return true; }
bool VelmorineLive::handleInstanceCommand(const QString &) { return false; }
void VelmorineLive::onDownloadAdded(Install *) {}
void VelmorineLive::onDownloadRemoved(Install *) {}
void VelmorineLive::onInstallAdded(Install *) {}
void VelmorineLive::onInstallRemoved(Install *) {}
void VelmorineLive::onDownloadAddedD(Download *) {}
void VelmorineLive::onDownloadRemovedD(Download *) {}
void VelmorineLive::onDestruct() {}
void VelmorineLive::restart() {}
void VelmorineLive::setLocale(const QString &) {}
void VelmorineLive::restoreFromSystemTray() {}
void VelmorineLive::minimizeToSystemTray() {}
void VelmorineLive::showMsgBox(const QString &, QMessageBox::Icon, QMessageBox::StandardButtons,
                               QMessageBox::StandardButton *, bool, const QString &, QIcon *) {}
void VelmorineLive::onGameListInitDone() {}
void VelmorineLive::onCloseRequest() {}
void VelmorineLive::quit() {}
void VelmorineLive::mousePressEvent(QMouseEvent *) {}
void VelmorineLive::mouseReleaseEvent(QMouseEvent *) {}
void VelmorineLive::closeEvent(QCloseEvent *) {}
void VelmorineLive::showEvent(QShowEvent *event) { MainWindow::showEvent(event); }
void VelmorineLive::loadFonts() {}
void VelmorineLive::loadSkin() {}
