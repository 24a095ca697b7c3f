#pragma once

#include <QString>
#include <QVariant>

namespace Platform {
class RegistryStore;
}

// The client's two stores in the registry stand-in, seen the way an
// installer or a second program sees them, for tests that check what the
// client wrote.
namespace ClientRegistry {

// Per user and machine-wide: Software\Velmorworks\VelmorineLive.
Platform::RegistryStore &userStore();
Platform::RegistryStore &machineStore();

// Empties both stores on disk.
void clear();

// Empties the whole stand-in, every hive and key (an installer's entries
// too); false when its folder could not be removed or lies outside the test's
// sandbox.
bool clearAll();

// What another process finds in the file now: a copy read by a QSettings of
// its own, so nothing cached in this process answers.
QVariant diskValue(const QString &file, const QString &key);

} // namespace ClientRegistry
