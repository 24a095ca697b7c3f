#include "shell/VelmorineLiveView.h"

void VelmorineLiveView::setupProcessWidget() {}
void VelmorineLiveView::updateProcessState() {}
void VelmorineLiveView::onWidgetClicked(QWidget *) {}
void VelmorineLiveView::setProcessProgressLabelFormat(const QString &, int, QChar) {}
