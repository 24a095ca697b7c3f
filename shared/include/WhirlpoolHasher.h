#pragma once

#include <cryptopp/whrlpool.h>

#include <cstddef>
#include <string>

// Whirlpool digests of byte texts and files (algorithm number 0, the only one).
class WhirlpoolHasher final
{
public:
    // Throws NotImplemented for any number but 0.
    explicit WhirlpoolHasher(int algorithm);

    void update(const std::string &bytes);
    void update(const void *data, std::size_t count);
    // Feeds the whole file; throws SeriousError when it cannot be opened or
    // read to its end, the hasher then being as it was.
    void hashFile(const std::string &path);
    void hashFile(const std::wstring &path);
    // The raw digest of everything fed since the last digest; starts afresh.
    std::string digest();

private:
    CryptoPP::Whirlpool m_engine;
};
