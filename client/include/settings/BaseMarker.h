#pragma once

#include "settings/Settings.h"

#include <string>

// Tells the publisher's marker files ("Base.txt") apart by the text form of
// their Whirlpool digest: 128 upper-case hexadecimal characters, of which two
// positions are overwritten by fixed characters before the comparison, so
// that those two never decide it.
namespace BaseMarker {

constexpr int kMaskPositions[] = {11, 90};

// The digest text with the mask characters written into the mask positions.
std::string masked(std::string digestText);

// The test environment whose expected text equals the masked text exactly
// (the first in the order DEVJA, QA, QA2, DEV, DEV2, DEVLOCAL); LIVE when none does.
Settings::Environment environmentOf(const std::string &maskedDigestText);

// The environment's name as the log lines show it.
const char *label(Settings::Environment environment);

} // namespace BaseMarker
