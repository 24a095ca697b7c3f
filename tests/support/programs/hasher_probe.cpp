// Prints the upper-case hex Whirlpool digest of the file named by its
// argument, the way the client takes it; the process ends however the digest
// ends it.
#include "core/Hasher.h"
#include "platform/ProgramIdentity.h"
#include "settings/ClientStartup.h"

#include <QCoreApplication>

#include <gcrypt.h>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    if (argc != 2 || !ClientStartup::initCrypto())
        return 2;
    const std::string digest = Hasher::hashFile(argv[1], GCRY_MD_WHIRLPOOL);
    std::printf("%s\n", Hasher::toHex(digest).c_str());
    return 0;
}
