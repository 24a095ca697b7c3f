/*
 * Feeds memory and whole files into one running Whirlpool state and returns the digest as raw
 * bytes, not hex. Successive updates hash the concatenation of their inputs, so their order
 * matters.
 */
#include "WhirlpoolHasher.h"

#include "MyException.h"
#include "StringFormat.h"
#include "WString.h"
#include "platform/FileAccess.h"

#include <cstdio>
#include <memory>

WhirlpoolHasher::WhirlpoolHasher(int algorithm)
{
    // Refusing other numbers here lets the remaining methods assume Whirlpool.
    if (algorithm != 0)
        VLX_THROW(NotImplemented, formatString("Hashing algorithm %d", algorithm));
}

void WhirlpoolHasher::update(const std::string &bytes)
{
    update(bytes.data(), bytes.size());
}

void WhirlpoolHasher::update(const void *data, std::size_t count)
{
    m_engine.Update(static_cast<const CryptoPP::byte *>(data), count);
}

void WhirlpoolHasher::hashFile(const std::wstring &path)
{
    hashFile(Utf8String(path));
}

void WhirlpoolHasher::hashFile(const std::string &path)
{
    // Never blocks on a FIFO or reads a device without end.
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(
        Platform::openRegularFile(path, Platform::FileOpening::Read), &std::fclose);
    if (!file)
        VLX_THROW(SeriousError, formatString("Failed to open file '%s' for hashing", path.c_str()));
    // Fed into a copy, so that a read failing half-way leaves this hasher as it was.
    CryptoPP::Whirlpool engine(m_engine);
    unsigned char block[1024];
    std::size_t count;
    while ((count = std::fread(block, 1, sizeof block, file.get())) > 0)
        engine.Update(block, count);
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must
    // be asked before the copy is taken over.
    if (std::ferror(file.get()))
        VLX_THROW(SeriousError, formatString("Failed to read file '%s' for hashing", path.c_str()));
    m_engine = engine;
}

std::string WhirlpoolHasher::digest()
{
    std::string bytes(m_engine.DigestSize(), '\0');
    // Final also restarts the engine, so calling digest() again without new input gives the hash
    // of an empty message.
    m_engine.Final(reinterpret_cast<CryptoPP::byte *>(bytes.data()));
    return bytes;
}
