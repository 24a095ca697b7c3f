#pragma once

#include "records/StringMultimap.h"
#include "utils/ObjectContext.h"

#include <QTranslator>

// The application's one translator. The client writes the texts it shows as
// lower_snake_case keys passed to tr(); this answers each key from the
// translation file in the locale of LocaleProvider (the settings) at the
// moment of the call, and hands back unchanged any text that is not a key.
//
// The file is "resources/translations/transdata.strmp" under the current
// folder, a StringMultimap text with one nested map per key holding one UTF-8
// text per client locale text ("GBR_eng"). Tokens such as "0s0" stay in the
// answer; callers replace them.
class Translator final : public QTranslator
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Translator)

public:
    static const char *const FilePath;

    // Reads the translation file; raises StringMultimap::Exception ("Failed to
    // open file") when it cannot be opened.
    explicit Translator(QObject *parent = nullptr);
    ~Translator() override;

    // Safe to call from any thread: the table is only read after the
    // constructor, and the locale is asked on every call.
    QString translate(const char *context, const char *sourceText,
                      const char *disambiguation = nullptr, int n = -1) const override;

private:
    mutable Logging::ObjectContext m_logContext;
    StringMultimap m_table;
};
