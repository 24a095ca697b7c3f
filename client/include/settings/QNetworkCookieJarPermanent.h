#pragma once

#include <QNetworkCookieJar>
#include <QString>

// A cookie jar that keeps its cookies across runs: it loads them from the
// per-user settings ("MainWindow/cookies_" + suffix) when it is built and
// writes all of them back when it is destroyed, session cookies included (the
// client restarts itself, and a restart must not log the user out). In
// between it is the plain cookie jar.
class QNetworkCookieJarPermanent final : public QNetworkCookieJar
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QNetworkCookieJarPermanent)

public:
    // Built without a parent; the network access manager it is handed to
    // takes it over.
    explicit QNetworkCookieJarPermanent(const QString &suffix);
    ~QNetworkCookieJarPermanent() override;

    // Writes the cookies of every living jar now. A restart calls it before
    // the next client may start and read them.
    static void saveAll();

private:
    QString settingsKey() const;
    void save() const;

    QString suffix;
};
