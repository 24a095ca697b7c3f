#pragma once

#include <cstdint>
#include <exception>
#include <string>

// One kind of failure of the native programs.
struct ErrorKind final
{
    std::string category;
    std::uint32_t code;
    std::string text;
};

// Every failure of the native code and programs.
extern const ErrorKind SeriousError;
// A request for something the code does not offer.
extern const ErrorKind NotImplemented;

// The one exception of the native programs: a kind, where it was thrown and
// what happened. Its text form is describe(); what() keeps the base class's.
class MyException : public std::exception
{
public:
    MyException(const ErrorKind &kind, std::string file, std::int32_t line, std::string message);

    // "Exception <code in hex> at line <line> in file <file>: <kind>(<message>)"
    std::string describe() const;

    std::string category;
    std::uint32_t code;
    std::string kindText;
    std::int32_t line;
    std::string file;
    std::string message;
};

// Throws with the source position of the throw.
#define VLX_THROW(kind, message) throw MyException((kind), __FILE__, __LINE__, (message))
