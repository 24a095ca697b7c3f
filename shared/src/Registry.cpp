/*
 * Reads, writes and deletes registry-style values in a settings store chosen by hive and key path.
 * Where key and value name come as one path, the last backslash parts them. Reading, writing and
 * deleting escape the name in the same way, so a value is found again under the name it was
 * written with. Reads go through readValue and answer a missing or wrongly typed value with an
 * empty result, while writes and deletions sync the store and raise SeriousError when that fails.
 */
#include "Registry.h"

#include "EscapedSplit.h"
#include "LastSeparator.h"
#include "MyException.h"
#include "platform/RegistryKeyPath.h"
#include "platform/RegistryStore.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <vector>

namespace {

// The largest value a read takes, in bytes of UTF-16.
constexpr int kValueBufferBytes = 8192;

struct RegistryPath
{
    QString keyPath;
    QString valueName;
};

// "\" and "/" separate groups in the store, so inside a value name they and
// the escape character itself are written as %XX.
QString storedValueName(const std::wstring &name)
{
    QString stored = QString::fromStdWString(name);
    // The percent sign must go first: replaced last, it would escape the other escapes too, and
    // "a/b" would end as "a%252Fb" instead of "a%2Fb".
    stored.replace(QLatin1Char('%'), QLatin1String("%25"));
    stored.replace(QLatin1Char('\\'), QLatin1String("%5C"));
    stored.replace(QLatin1Char('/'), QLatin1String("%2F"));
    return stored;
}

RegistryPath splitRegistryPath(const std::wstring &registryPath)
{
    const auto [keyPath, valueName] = splitAtLastSeparator(registryPath, L'\\');
    return {QString::fromStdWString(keyPath), storedValueName(valueName)};
}

int keyComponents(const QString &keyPath)
{
    // Empty parts do not count, so a doubled or trailing separator leaves the number unchanged:
    // "Software\\A\" has 2 components.
    return keyPath.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts).size();
}

bool typeAccepted(const QVariant &value, int expectedType)
{
    if (expectedType == kAnyRegistryType)
        return true;
    // A list satisfies a request for a multi-string alone, never one for a plain string or a
    // number.
    if (value.type() == QVariant::StringList)
        return expectedType == kRegistryMultiString;
    if (!value.canConvert<QString>())
        return false;
    if (expectedType == kRegistryString)
        return true;
    if (expectedType == kRegistryDword) {
        bool isNumber = false;
        // Text passes as a number if it is decimal and fits a signed 32-bit int: "12" does,
        // "4294967295" does not.
        value.toString().toInt(&isNumber, 10);
        return isNumber;
    }
    return false;
}

QString valueText(const QVariant &value)
{
    if (value.type() != QVariant::StringList)
        return value.toString();
    QString text;
    for (const QString &item : value.toStringList())
        text += item + QChar(0);
    // Every item ends in a null and the list in one more: "a" and "b" become a, 0, b, 0, 0, five
    // characters.
    return text + QChar(0);
}

// The value, when it exists and its type is accepted.
std::optional<QVariant> readValue(RegistryHive hive, const std::wstring &registryPath, int expectedType)
{
    const RegistryPath path = splitRegistryPath(registryPath);
    if (path.keyPath.isEmpty())
        return std::nullopt;
    Platform::RegistryStore store(hive, path.keyPath);
    if (!store.contains(path.valueName))
        return std::nullopt;
    const QVariant value = store.value(path.valueName);
    if (!typeAccepted(value, expectedType))
        return std::nullopt;
    return value;
}

void writeValue(RegistryHive hive, const QString &keyPath, const QString &valueName,
                const QVariant &value, const std::wstring &failureText)
{
    if (!keyPath.isEmpty()) {
        Platform::RegistryStore store(hive, keyPath);
        store.setValue(valueName, value);
        // The write counts as done only once the sync succeeds; an empty key path ends in the same
        // error.
        if (store.sync())
            return;
    }
    VLX_THROW(SeriousError, Utf8String(failureText));
}

} // namespace

std::unique_ptr<Platform::RegistryStore> openRegistryKey(RegistryHive hive, const std::wstring &keyPath,
                                                         bool writable, bool /*view64*/)
{
    // A writable open accepts a key that does not exist yet, a read-only one returns null for it.
    // The caller owns the store.
    if (keyPath.empty() || (!writable && !registryKeyExists(hive, keyPath)))
        return nullptr;
    return std::make_unique<Platform::RegistryStore>(hive, QString::fromStdWString(keyPath));
}

bool registryKeyExists(RegistryHive hive, const std::wstring &keyPath)
{
    const QString path = QString::fromStdWString(keyPath);
    if (path.isEmpty())
        return false;
    Platform::RegistryStore store(hive, path);
    if (!QFileInfo(store.fileName()).isFile())
        return false;
    constexpr int kFileLevel = 3;
    // Up to three components, the store's file is proof enough. A deeper key, such as
    // "Software\A\B\C", must also hold something, so an empty one counts as absent.
    return keyComponents(path) <= kFileLevel || !store.allKeys().isEmpty();
}

bool registryValueExists(RegistryHive hive, const std::wstring &registryPath, int expectedType)
{
    return readValue(hive, registryPath, expectedType).has_value();
}

WString readRegistryString(RegistryHive hive, const std::wstring &registryPath, int expectedType)
{
    const std::optional<QVariant> value = readValue(hive, registryPath, expectedType);
    if (!value)
        return WString();
    const QString text = valueText(*value);
    const bool isList = value->type() == QVariant::StringList;
    // A plain string needs room for a terminating null, which a list's text already includes. So
    // 4095 characters make 8192 bytes and still fit, while 4096 read as an empty string, although
    // registryValueExists reports the value.
    const int bytes = (text.size() + (isList ? 0 : 1)) * 2;
    if (bytes > kValueBufferBytes)
        return WString();
    return WString(text.toStdWString());
}

void writeRegistryDword(RegistryHive hive, const std::wstring &registryPath, std::uint32_t value)
{
    const RegistryPath path = splitRegistryPath(registryPath);
    // Stored signed, so that typeAccepted can parse it again: 0xFFFFFFFF is kept as -1, where
    // 4294967295 would be refused on reading.
    writeValue(hive, path.keyPath, path.valueName, static_cast<qint32>(value), registryPath);
}

void writeRegistryString(RegistryHive hive, const std::wstring &keyPath, const std::wstring &valueName,
                         const std::wstring &text)
{
    writeValue(hive, QString::fromStdWString(keyPath), storedValueName(valueName),
               QString::fromStdWString(text), keyPath);
}

void writeRegistryString(RegistryHive hive, const std::wstring &registryPath, const std::wstring &text)
{
    const auto [keyPath, valueName] = splitAtLastSeparator(registryPath, L'\\');
    // The name is passed on unescaped, because the other overload escapes it; doing so twice would
    // store it under a different name.
    writeRegistryString(hive, keyPath, valueName, text);
}

void deleteRegistryValue(RegistryHive hive, const std::wstring &registryPath)
{
    const RegistryPath path = splitRegistryPath(registryPath);
    if (!path.keyPath.isEmpty()) {
        Platform::RegistryStore store(hive, path.keyPath);
        // remove() would take a sub-key of that name with it.
        if (store.contains(path.valueName))
            store.remove(path.valueName);
        // Deleting a value that is not there succeeds too, as long as the store syncs.
        if (store.sync())
            return;
    }
    VLX_THROW(SeriousError, Utf8String(path.keyPath.toStdWString()));
}

// On failure hive and path are left as they were.
bool parseRegistryHive(RegistryHive &hive, std::wstring &path)
{
    std::vector<std::wstring> pieces;
    splitEscaped(pieces, path, '\\', '\\');
    if (pieces.size() < 2)
        return false;
    QString root = QString::fromStdWString(pieces.front());
    if (root == QLatin1String("HKLM"))
        root = Platform::RegistryLocation::hiveName(RegistryHive::LocalMachine);
    else if (root == QLatin1String("HKCU"))
        root = Platform::RegistryLocation::hiveName(RegistryHive::CurrentUser);
    const auto parsed = Platform::RegistryKeyPath::parse(root + QLatin1Char('\\'));
    if (!parsed)
        return false;
    hive = parsed->hive;
    // Cuts by the root's length as written, not its expanded form: "HKCU\Software\X" loses 5
    // characters and leaves "Software\X".
    path.erase(0, pieces.front().size() + 1);
    return true;
}
