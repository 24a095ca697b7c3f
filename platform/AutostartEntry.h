#pragma once

#include <QString>
#include <QStringList>

namespace Platform {

// Starting a program when the user logs on: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<name>.desktop of the user.
class AutostartEntry final
{
public:
    explicit AutostartEntry(const QString &name);

    QString filePath() const;
    bool exists() const;
    // Exec holds the program path in double quotes, then the arguments.
    bool write(const QString &programPath, const QStringList &arguments);
    bool remove();

    // The Exec text of the entry (quoting and escaping of the desktop entry format).
    static QString execLine(const QString &programPath, const QStringList &arguments);

private:
    QString m_name;
};

} // namespace Platform
