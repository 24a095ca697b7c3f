#include "settings/Settings.h"

#include "records/StringMultimap.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

namespace {

const QString kFrontEndGroup = QStringLiteral("FrontEndSettings");
// A second place a state is read from; the client itself never writes there.
const QString kLegacyStatePrefix = QStringLiteral("MainApp/Settings");
const QString kP2PPrefix = QStringLiteral("p2p");
// The stored peer-to-peer states, matched exactly as spelt.
const QString kStoredP2PPrefix = kFrontEndGroup + QStringLiteral("/P2P");

} // namespace

QString Settings::getFEState(const QString &name)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = kFrontEndGroup + QLatin1Char('/') + name;
    if (userSettings->contains(key))
        return userSettings->value(key).toString();
    const QString legacyKey = kLegacyStatePrefix + name;
    if (userSettings->contains(legacyKey))
        return userSettings->value(legacyKey).toString();
    return QString();
}

// Not synced: the page writes states often, and QSettings writes them out
// with its next sync or when the client ends.
void Settings::setFEState(const QString &name, const QString &value)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("setFEState %1 %2", name, value);
    userSettings->setValue(kFrontEndGroup + QLatin1Char('/') + name, value);
    if (name.left(kP2PPrefix.size()).toLower() == kP2PPrefix) {
        emit p2pUpdate(name.mid(kP2PPrefix.size()), value);
        LOG_DEBUG("emitted p2pUpdate");
    }
}

// Synced first, so that pending writes are in and other processes' changes are read.
void Settings::getAllFEStates(StringMultimap &states)
{
    Logging::ObjectNDC ndc(m_logContext);
    userSettings->sync();
    const QStringList keys = userSettings->allKeys();
    LOG_DEBUG("getAllFEStates size: %1", keys.size());
    for (const QString &key : keys) {
        if (!key.startsWith(kStoredP2PPrefix))
            continue;
        LOG_DEBUG("Key: %1", key);
        const QString value = userSettings->value(key).toString();
        states.add(key.mid(kStoredP2PPrefix.size()).toStdString(), value.toStdString());
    }
}
