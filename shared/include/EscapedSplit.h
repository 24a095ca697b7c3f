#pragma once

#include <string>
#include <vector>

// splitEscaped of the record format for wide texts: appends the pieces of
// text cut at every separator not escaped by an odd run of escape characters,
// each piece unescaped. The separator and the escape are ASCII characters.
void splitEscaped(std::vector<std::wstring> &out, const std::wstring &text, char separator,
                  char escape);
