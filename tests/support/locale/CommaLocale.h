#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QTemporaryDir>

// A locale whose decimal separator is a comma, built with localedef into a
// temporary folder, for checks that numbers ignore the user's locale.
class CommaLocale final
{
public:
    CommaLocale();
    // Puts the "C" locale and the previous LOCPATH back when applied.
    ~CommaLocale();
    CommaLocale(const CommaLocale &) = delete;
    CommaLocale &operator=(const CommaLocale &) = delete;

    // False when no such locale can be built here; tests then skip.
    bool isValid() const;
    // Makes it this process's locale for everything (LC_ALL).
    bool apply();
    // The system environment with the locale chosen for a child's start-up.
    QProcessEnvironment environment() const;

private:
    QTemporaryDir m_folder;
    bool m_valid = false;
    bool m_applied = false;
    bool m_hadLocalePath = false;
    QByteArray m_localePath;
};
