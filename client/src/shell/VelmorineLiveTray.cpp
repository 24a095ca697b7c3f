#include "shell/VelmorineLive.h"

#include "platform/TaskbarList.h"

void VelmorineLive::createTrayIcon() {}
void VelmorineLive::trayActivated(QSystemTrayIcon::ActivationReason) {}
void VelmorineLive::updateResumePauseTrayOptions() {}
void VelmorineLive::toggleDownloads() {}
void VelmorineLive::showTrayMessage(const QString &, const QString &, QSystemTrayIcon::MessageIcon, int) {}
void VelmorineLive::createTaskbarList() {}
void VelmorineLive::setGlobalProgress(const QString &, int, int) {}
void VelmorineLive::applyTaskbarProgress(int, int, int) {}
