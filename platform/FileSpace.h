#pragma once

#include <QtGlobal>

class QFile;

namespace Platform {

// Grows the open file to `bytes` (0 empties it) and backs every byte with real
// disk blocks, so that the space is held against other writers: a length that
// merely extends the file (sparse) would hold nothing. False when the file
// system cannot give that much; the caller then drops the file.
bool reserveFileSpace(QFile &file, qint64 bytes);

} // namespace Platform
