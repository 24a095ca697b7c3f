#pragma once

#include <QByteArray>
#include <QtGlobal>

// What identified the file an HTTP download's partial file was written from:
// its total size (0 when not known) and its validator (an ETag or a
// Last-Modified date, Platform::RangeValidator; empty for none). Kept as a
// user attribute of the partial file itself, so that it lives and goes with
// the part; a file system that keeps none gives a part of unknown origin.
struct PartOrigin
{
    qint64 total = 0;
    QByteArray validator;

    // The origin kept with the file open on `fd`; nothing known when it
    // keeps none or one that does not read as one.
    static PartOrigin read(int fd);
    // A part made anew keeps no origin of the bytes it held before.
    static void forget(int fd);
    // Kept with the file open on `fd`, in place of the one it had; an origin
    // of nothing known removes that. False when the file cannot keep it.
    bool keep(int fd) const;
};
