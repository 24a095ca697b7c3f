/*
 * Maps the digest text of a marker file to a server environment through a fixed table. A caller
 * first passes the text through masked, which overwrites characters at fixed positions, and then
 * gives the result to environmentOf. The table rows have the same mask written in, so an unmasked
 * digest need not match its row. Text without a row counts as LIVE.
 */
#include "settings/BaseMarker.h"

namespace BaseMarker {

namespace {

struct Marker
{
    Settings::Environment environment;
    const char *label;
    const char *maskedDigest;
};

// Expected digest texts, mask written in, in the order they are compared.
// The marker texts behind them are listed in docs/platform/environments.md.
constexpr Marker kMarkers[] = {
    {Settings::DEVJA, "DEVJA",
     "157886A56AE7154037805C9C808E22FF2BAB980125C8DADDB3D41B22594A58C4"
     "A4DD2B618E1D6954AF6DD38C3354BC58026E917265B7448281243384F7C30148"},
    {Settings::QA, "QA",
     "FBB6BBFFE1F71B2A28C9D6CF0EA637DCF06AD0CAA6B17B93DC963EB80B04B3E4"
     "D7EB185DCFCB4E0BDFDFECE62050587705A848C1A39EDCD5DC1DF348DEAF3681"},
    {Settings::QA2, "QA2",
     "B54E14D8A1E729A948EF4F2E3C1848196A756D4CABE885A925EACB5628AB0630"
     "DF888E7697E7F772C8D5F223DF521EFF35446551C74C2D5C0F7B621C07CDAB8A"},
    {Settings::DEV, "DEV",
     "1123AE9296A726BE72F9C3C6A5879C81EC6450C7C3577F0BF8B91C3C384177F9"
     "32CF7F51F7F8F666419BC9753D5E3B2EA917A782168D569260C9E8572CAD4247"},
    {Settings::DEV2, "DEV2",
     "11605607AE573375A6AEFB7766D1AF7A836CDE4FA99F45AAA327CD0DAB0454A9"
     "619B98C5585BD3E8F05AFFAE795838AFB42844C5F87E93017FD7277BA6E08CCA"},
    {Settings::DEVLOCAL, "DEVLOCAL",
     "CF27BE85CF17B14FDA1A9A8B448812B74482E53D8F4C1A7113AC456090AAE6C8"
     "751C47B9E0886B7FB62A8F8A31551F78AA08CC6D99650D068EB6811E5307C877"},
};

constexpr char kMaskCharacters[] = {'7', '5'};

// More characters than positions would make masked read past the position list; fewer would leave
// positions unmasked.
static_assert(sizeof(kMaskCharacters) == sizeof(kMaskPositions) / sizeof(int),
              "one character for each mask position");

} // namespace

std::string masked(std::string digestText)
{
    for (std::size_t i = 0; i < sizeof(kMaskCharacters); ++i) {
        const auto position = std::size_t(kMaskPositions[i]);
        // A text too short to reach a position is left as it is there, so an empty text comes back
        // empty.
        if (position < digestText.size())
            digestText[position] = kMaskCharacters[i];
    }
    return digestText;
}

Settings::Environment environmentOf(const std::string &maskedDigestText)
{
    for (const Marker &marker : kMarkers) {
        // Compares the whole text with case, so lower-case hex digits would not match.
        if (maskedDigestText == marker.maskedDigest)
            return marker.environment;
    }
    // LIVE has no row, so this result also tells the caller that nothing matched.
    return Settings::LIVE;
}

const char *label(Settings::Environment environment)
{
    for (const Marker &marker : kMarkers) {
        if (marker.environment == environment)
            return marker.label;
    }
    return "LIVE";
}

} // namespace BaseMarker
