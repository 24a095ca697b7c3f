#include "core/TextReplacer.h"

#include "utils/Logging.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QVector>

#include <cstdlib>

namespace {

// A line longer than this is read, replaced and written in several pieces.
constexpr int kReadLimit = 4099;

enum class SaveResult { Saved, OpenFailed, WriteFailed };

// Writes beside the file and renames over it only when everything was
// written, so a failure leaves the file as it was. Unbuffered: QSaveFile's
// commit() misses a write that fails in its closing flush and would put the
// cut-short file in place; unbuffered, the write itself comes back short.
SaveResult saveFile(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return SaveResult::OpenFailed;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return SaveResult::WriteFailed;
    }
    return file.commit() ? SaveResult::Saved : SaveResult::WriteFailed;
}

const QRegularExpression &placeholderPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\{([a-zA-Z0-9]+)\\}"));
    return pattern;
}

} // namespace

TextReplacer::TextReplacer(QObject *parent)
    : QObject(parent)
{
    addConst(QStringLiteral("test"), QStringLiteral("###TEST!!!!###"));
    addFunc(QStringLiteral("lang"), &TextReplacer::lang);
}

TextReplacer::~TextReplacer() = default;

void TextReplacer::addConst(const QString &type, const QString &text)
{
    Q_ASSERT(consts.find(type) == consts.end());
    Q_ASSERT(funcs.find(type) == funcs.end());
    consts.insert(type, text);
}

void TextReplacer::addFunc(const QString &type, const Function &function)
{
    Q_ASSERT(consts.find(type) == consts.end());
    Q_ASSERT(funcs.find(type) == funcs.end());
    funcs.insert(type, function);
}

QString TextReplacer::findReplaceable(const QString &text, int &start, QString &name,
                                      QString &argument, int &end) const
{
    LOG_TRACE("Getting replaceable in string '%1'", text);
    const QRegularExpression &pattern = placeholderPattern();
    LOG_TRACE("Regex is: '%1'", pattern.pattern());
    const QRegularExpressionMatch match = pattern.match(text, start);
    LOG_TRACE("index is %1", match.hasMatch() ? match.capturedStart() : -1);
    if (!match.hasMatch())
        return QString();
    start = match.capturedStart();
    end = match.capturedEnd();
    name = match.captured(1);
    // The placeholder form has no argument part: functions get an empty text.
    argument = QString();
    return match.captured(0);
}

QString TextReplacer::replacementFor(const QString &name, const QString &argument) const
{
    const auto constant = consts.constFind(name);
    if (constant != consts.cend())
        return constant.value();
    const auto function = funcs.constFind(name);
    if (function != funcs.cend())
        return function.value()(argument);
    return QString();
}

QString TextReplacer::replace(const QString &text) const
{
    return substitute(text, Encoding::Text);
}

// Every search starts again at the beginning, so a replacement can bring new
// placeholders. Each character remembers the names whose expansion produced
// it; a placeholder lying wholly inside its own expansion is removed, which
// cuts every cycle while leaving all other results as a plain rescan gives them
// (one made partly of other text is replaced as usual).
// With Utf8Bytes the text holds bytes as Latin-1 characters and replacements
// go in as their UTF-8 bytes.
QString TextReplacer::substitute(const QString &text, Encoding encoding) const
{
    QVector<QSet<QString>> ancestries{QSet<QString>()};
    QVector<int> origin(text.size(), 0);
    QString result = text;
    for (;;) {
        int start = 0;
        int end = 0;
        QString name;
        QString argument;
        if (findReplaceable(result, start, name, argument, end).isEmpty())
            return result;

        // The expansions that hold every character of the placeholder.
        QSet<QString> ancestry = ancestries.at(origin.at(start));
        for (int index = start + 1; index < end; ++index)
            ancestry.intersect(ancestries.at(origin.at(index)));
        QString replacement;
        if (ancestry.contains(name)) {
            LOG_WARN("Placeholder '%1' recurs in its own replacement; removed", name);
        } else {
            replacement = replacementFor(name, argument);
            if (encoding == Encoding::Utf8Bytes)
                replacement = QString::fromLatin1(replacement.toUtf8());
            ancestry.insert(name);
            ancestries.append(ancestry);
        }
        result.replace(start, end - start, replacement);
        origin.remove(start, end - start);
        origin.insert(start, replacement.size(), ancestries.size() - 1);
    }
}

void TextReplacer::replaceInFile(const QString &path) const
{
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly))
        fail("Failed to open file '%1'", path);
    QList<QByteArray> pieces;
    char buffer[kReadLimit];
    while (!input.atEnd()) {
        const qint64 length = input.readLine(buffer, kReadLimit);
        // Writing back what was read before an error would cut the file short.
        if (length < 0 || input.error() != QFileDevice::NoError)
            fail("Failed to read file '%1'", path);
        pieces.append(QByteArray(buffer, int(length)));
        LOG_TRACE("Got line '%1'", QString::fromUtf8(pieces.last()));
    }
    input.close();
    LOG_TRACE("Got %1 setup file lines", pieces.size());

    QByteArray output;
    for (const QByteArray &piece : pieces) {
        LOG_TRACE("Doing replace in line '%1'", QString::fromUtf8(piece));
        output += substitute(QString::fromLatin1(piece.constData(), piece.size()), Encoding::Utf8Bytes)
                      .toLatin1();
    }
    switch (saveFile(path, output)) {
    case SaveResult::Saved:
        return;
    case SaveResult::OpenFailed:
        fail("Failed to open file '%1'", path);
    case SaveResult::WriteFailed:
        fail("Failed to write file '%1'", path);
    }
}

QString TextReplacer::lang(const QString &text)
{
    return QCoreApplication::translate("QObject", text.toUtf8().constData());
}

void TextReplacer::fail(const char *message, const QString &path) const
{
    LOG_FATAL(message, path);
    std::exit(1);
}
