// Prints the upper-case hex Whirlpool digest of the file named by its
// argument, the way the client takes it; the process ends however the digest
// ends it.
#include "core/Hasher.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>

#include <gcrypt.h>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    if (argc != 2 || !gcry_check_version("1.5.0"))
        return 2;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    const std::string digest = Hasher::hashFile(argv[1], GCRY_MD_WHIRLPOOL);
    std::printf("%s\n", Hasher::toHex(digest).c_str());
    return 0;
}
