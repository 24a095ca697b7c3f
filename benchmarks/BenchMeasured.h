#pragma once

// Runs a program through a measuring process that reports on one line
// "<wall s> <CPU s> <peak RSS KiB> <exit status>", maybe with further fields
// of its own after them.
#include "BenchFigures.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// Fills figures from the measuring process's line and answers whether the
// measured program exited with 0; false as well when the measuring process
// failed or its line does not hold exactly 4 + extraFields fields. The
// further fields go to extra.
inline bool runMeasuring(const QString &measuring, const QStringList &arguments, Figures *figures,
                         int extraFields = 0, QList<QByteArray> *extra = nullptr)
{
    QProcess measure;
    measure.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    measure.start(measuring, arguments);
    if (!measure.waitForFinished(-1) || measure.exitStatus() != QProcess::NormalExit || measure.exitCode() != 0)
        return false;
    const QList<QByteArray> fields = measure.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 4 + extraFields)
        return false;
    figures->wallSeconds = fields.at(0).toDouble();
    figures->cpuSeconds = fields.at(1).toDouble();
    figures->peakRssMiB = fields.at(2).toDouble() / 1024.0;
    if (extra)
        *extra = fields.mid(4);
    return fields.at(3) == "0";
}
