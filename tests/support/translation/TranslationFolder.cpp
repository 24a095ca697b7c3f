/*
 * Moves the process into a temporary folder and puts a translation file there, either a test's own
 * text or the shipped one. The current folder belongs to the whole process, so two such objects
 * must end in reverse order.
 */
#include "support/translation/TranslationFolder.h"

#include "core/Translator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TranslationFolder::TranslationFolder()
    : m_previous(QDir::currentPath())
{
    // Ends the test run, since going on would use the real working folder.
    if (!m_dir.isValid() || !QDir::setCurrent(m_dir.path()))
        qFatal("no temporary working folder");
}

TranslationFolder::~TranslationFolder()
{
    // Leaves the folder before m_dir deletes it; some systems refuse to remove a current folder.
    QDir::setCurrent(m_previous);
}

void TranslationFolder::writeFile(const QByteArray &text)
{
    const QString path = m_dir.filePath(QString::fromLatin1(Translator::FilePath));
    // The translator's path may name a subfolder, which a new temporary folder lacks.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        qFatal("cannot write the translation file");
}

void TranslationFolder::copyShippedFile()
{
    QFile shipped(QStringLiteral(VLX_SOURCE_DIR "/") + QString::fromLatin1(Translator::FilePath));
    if (!shipped.open(QIODevice::ReadOnly))
        qFatal("the shipped translation file is missing");
    writeFile(shipped.readAll());
}
