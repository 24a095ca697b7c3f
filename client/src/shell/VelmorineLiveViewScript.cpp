#include "shell/VelmorineLiveView.h"

QString VelmorineLiveView::openFileDialog(const QString &, bool) { return QString(); }
QString VelmorineLiveView::dirSelectDialogue(const QString &, const QString &) { return QString(); }
int VelmorineLiveView::browserURL(const QString &) { return 0; }
void VelmorineLiveView::debug(const QString &) {}
void VelmorineLiveView::setLocale(const QString &) {}
void VelmorineLiveView::restart() {}
void VelmorineLiveView::setBypassCacheOnNextLoad(bool) {}
