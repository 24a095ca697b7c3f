/*
 * Looks translations up in a hash by context and source text, ignoring disambiguation and plural
 * count; adding the same pair again replaces its text.
 */
#include "support/locale/MapTranslator.h"

void MapTranslator::add(const QString &context, const QString &source, const QString &translation)
{
    m_texts.insert(qMakePair(context, source), translation);
}

QString MapTranslator::translate(const char *context, const char *sourceText, const char *, int) const
{
    return m_texts.value(qMakePair(QString::fromUtf8(context), QString::fromUtf8(sourceText)));
}

bool MapTranslator::isEmpty() const
{
    return m_texts.isEmpty();
}
