#pragma once

#include <QHash>
#include <QPair>
#include <QString>
#include <QTranslator>

// A translator of fixed texts, keyed by context and source text. Texts it
// does not hold come back empty, which Qt takes as "not translated".
class MapTranslator final : public QTranslator
{
public:
    void add(const QString &context, const QString &source, const QString &translation);

    QString translate(const char *context, const char *sourceText,
                      const char *disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override;

private:
    QHash<QPair<QString, QString>, QString> m_texts;
};
