#pragma once

#include <QByteArray>

namespace Platform {

// What ties a part held to the file the server has: the answer's ETag, else
// its Last-Modified, sent back as If-Range when the part is resumed, so that
// a server whose file changed answers with the whole new file. One choice
// for every downloader of the programs. Empty where the answer has no value
// fit for If-Range: a weak ETag may not go there, and a value with a control
// byte or of more than maxBytes would go out in a request header.
struct RangeValidator
{
    static constexpr int maxBytes = 256;

    static QByteArray choose(const QByteArray &etag, const QByteArray &lastModified);

    // The bytes before the cut a resumption asks for again and compares with
    // those held: the last one where a validator ties the part to the file, a
    // few KiB without one, so that a change of the file reaching the cut is
    // seen.
    static constexpr qint64 overlap(bool validated) { return validated ? 1 : 4096; }
};

} // namespace Platform
