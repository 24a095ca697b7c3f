#pragma once

#include <string>

class QByteArray;
struct gcry_md_handle;

// Message digests through libgcrypt. The library must have been started (the
// client's main does so) before the first digest is taken. Algorithms are
// libgcrypt's numbers (GCRY_MD_WHIRLPOOL for every caller of the client).
class Hasher final
{
public:
    explicit Hasher(int algorithm);
    ~Hasher();
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;

    void write(const void *data, int length);
    void write(const QByteArray &bytes);
    void write(const std::string &bytes);
    // Feeds the whole content of the file at path (UTF-8). Ends the process
    // when the file cannot be opened: callers check that it exists first.
    void writeFile(const std::string &path);
    // Finalises the digest and returns its raw bytes.
    std::string digest();

    static std::string hashString(const std::string &data, int algorithm);
    static std::string hashFile(const std::string &path, int algorithm);
    // Upper-case hexadecimal text, two characters per byte.
    static std::string toHex(const std::string &bytes);

private:
    gcry_md_handle *m_handle = nullptr;
    int m_algorithm;
};
