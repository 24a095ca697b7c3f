#pragma once

#include <QByteArray>

namespace Platform {

// What ties a part held to the file the server has: the answer's ETag, else
// its Last-Modified, sent back as If-Range when the part is resumed, so that
// a server whose file changed answers with the whole new file. One choice
// for every downloader of the programs.
struct RangeValidator
{
    static constexpr int maxBytes = 256;

    // The answer's validator, from its ETag, Last-Modified and Date headers;
    // empty where it has none fit for If-Range: a weak ETag may not go there,
    // nor a Last-Modified less than a second before the answer's Date (a
    // server that stamps every answer anew, which would send every
    // resumption the whole file), and a value with a control byte or of more
    // than maxBytes would go out in a request header.
    static QByteArray choose(const QByteArray &etag, const QByteArray &lastModified,
                             const QByteArray &date = QByteArray());
    // Whether a value kept from an earlier answer (which another hand may
    // have written since) is one that choose() gives as it stands; empty
    // stands for none and is one.
    static bool isChosenForm(const QByteArray &value) { return choose(value, QByteArray()) == value; }
    // Whether an answer to a request with If-Range `sent` is of that file: it
    // repeats the value as its ETag or Last-Modified, or tells no validator
    // at all (a partial answer need not repeat it).
    static bool answerNames(const QByteArray &sent, const QByteArray &etag, const QByteArray &lastModified);

    // The bytes before the cut a resumption asks for again and compares with
    // those held: the last one where a validator ties the part to the file, a
    // few KiB without one, so that a change of the file reaching the cut is
    // seen.
    static constexpr qint64 overlap(bool validated) { return validated ? 1 : 4096; }
};

} // namespace Platform
