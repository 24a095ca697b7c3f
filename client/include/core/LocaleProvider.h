#pragma once

#include <QString>

// Where the translators read the locale they answer in. Core lies below the
// settings, which hold the locale: they install their source at start-up, and
// it is asked on every call, so a change of locale shows at once. Until one
// is installed the locale is empty, in which no key has a text.
class LocaleProvider final
{
public:
    using Source = QString (*)();

    LocaleProvider() = delete;

    // Safe from any thread, as the translators that read it.
    static void install(Source source);
    static QString locale();
};
