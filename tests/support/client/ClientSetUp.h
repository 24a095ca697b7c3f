#pragma once

#include <QString>

namespace TestSupport {

// Sets the client up for a test the way its start-up does: the crypto
// library, the program identity, the working folder and the locale. False
// when the crypto library could not be set up.
bool setUpClient(const QString &workDir, const QString &locale);

} // namespace TestSupport
