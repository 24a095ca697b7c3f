#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A temporary working folder for the translator: made the current folder
// while the object lives (the translator reads its file relative to it), the
// previous current folder restored afterwards.
class TranslationFolder final
{
public:
    TranslationFolder();
    ~TranslationFolder();
    TranslationFolder(const TranslationFolder &) = delete;
    TranslationFolder &operator=(const TranslationFolder &) = delete;

    // Writes the translation file with these bytes.
    void writeFile(const QByteArray &text);
    // Copies the translation file that ships with the client.
    void copyShippedFile();

private:
    QTemporaryDir m_dir;
    QString m_previous;
};
