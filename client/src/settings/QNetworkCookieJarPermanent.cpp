#include "settings/QNetworkCookieJarPermanent.h"

#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QNetworkCookie>
#include <QSet>

namespace {

// Jars are made, used and destroyed on the GUI thread only.
QSet<QNetworkCookieJarPermanent *> &livingJars()
{
    static QSet<QNetworkCookieJarPermanent *> jars;
    return jars;
}

Platform::SettingsStore userStore()
{
    return Platform::SettingsStore(Platform::SettingsStore::Scope::User,
                                   QCoreApplication::organizationName(),
                                   QCoreApplication::applicationName());
}

// The stored form: each cookie's full Set-Cookie form followed by "\n",
// nothing else, so an empty jar gives the empty text.
QString toStoredText(const QList<QNetworkCookie> &cookies)
{
    QString text;
    for (const QNetworkCookie &cookie : cookies)
        text += QString::fromUtf8(cookie.toRawForm(QNetworkCookie::Full)) + QLatin1Char('\n');
    return text;
}

// Read back as UTF-8, the encoding it was written in, whatever the system's
// 8-bit encoding is.
QList<QNetworkCookie> fromStoredText(const QString &text)
{
    return QNetworkCookie::parseCookies(text.toUtf8());
}

} // namespace

QNetworkCookieJarPermanent::QNetworkCookieJarPermanent(const QString &suffix)
    : QNetworkCookieJar(nullptr)
    , suffix(suffix)
{
    setAllCookies(fromStoredText(userStore().value(settingsKey(), QString()).toString()));
    livingJars().insert(this);
}

QNetworkCookieJarPermanent::~QNetworkCookieJarPermanent()
{
    livingJars().remove(this);
    save();
}

void QNetworkCookieJarPermanent::saveAll()
{
    for (const QNetworkCookieJarPermanent *jar : qAsConst(livingJars()))
        jar->save();
}

QString QNetworkCookieJarPermanent::settingsKey() const
{
    return QStringLiteral("MainWindow/cookies_") + suffix;
}

// Every cookie the jar holds is written, expired or not; an empty jar stores
// the empty text. Closing the store writes the file.
void QNetworkCookieJarPermanent::save() const
{
    Platform::SettingsStore store = userStore();
    store.setValue(settingsKey(), toStoredText(allCookies()));
}
