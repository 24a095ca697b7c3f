/*
 * Bundles an error's kind, place and message into an exception and renders them as one line of
 * text.
 */
#include "MyException.h"

#include <cstdio>

const ErrorKind SeriousError{"MyException", 0xFFFF0000u, "Serious Error!!"};
const ErrorKind NotImplemented{"MyException", 0xFFFF0001u, "Not implemented yet"};

MyException::MyException(const ErrorKind &kind, std::string file, std::int32_t line,
                         std::string message)
    : category(kind.category)
    , code(kind.code)
    , kindText(kind.text)
    , line(line)
    , file(std::move(file))
    , message(std::move(message))
{
}

std::string MyException::describe() const
{
    char number[16];
    // 0xFFFF0000 prints as ffff0000; its eight digits and the terminating null fit the buffer.
    std::snprintf(number, sizeof number, "%x", unsigned(code));
    return "Exception " + std::string(number) + " at line " + std::to_string(line) + " in file "
           + file + ": " + kindText + "(" + message + ")";
}
