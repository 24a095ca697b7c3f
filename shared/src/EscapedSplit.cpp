#include "EscapedSplit.h"

#include "WString.h"
#include "records/StringMultimap.h"

// An ASCII separator or escape byte never occurs inside the UTF-8 form of
// another character, so cutting the UTF-8 text cuts the wide one.
void splitEscaped(std::vector<std::wstring> &out, const std::wstring &text, char separator,
                  char escape)
{
    std::vector<std::string> pieces;
    splitEscaped(pieces, Utf8String(text), separator, escape);
    for (const std::string &piece : pieces)
        out.push_back(WString(piece));
}
