#pragma once

// A list of texts as exec takes it (argv, envp): null-terminated, kept alive
// as long as the object.
#include <QByteArray>
#include <QStringList>

#include <vector>

class ExecTexts final
{
public:
    explicit ExecTexts(const QStringList &texts)
    {
        for (const QString &text : texts)
            m_texts.push_back(text.toLocal8Bit());
        for (QByteArray &text : m_texts)
            m_pointers.push_back(text.data());
        m_pointers.push_back(nullptr);
    }

    char **data() { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_texts;
    std::vector<char *> m_pointers;
};
