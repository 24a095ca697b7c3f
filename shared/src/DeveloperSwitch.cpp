#include "DeveloperSwitch.h"

#include "HexText.h"
#include "MyException.h"
#include "ProgramPaths.h"
#include "WString.h"
#include "WhirlpoolHasher.h"

#include <iterator>
#include <string>

namespace {

// One byte of the digest text never decides: its two characters are
// overwritten in the file's digest and written so into the expected ones.
constexpr std::size_t kMaskPosition = 40;
constexpr char kMask[] = "A7";

// The digests of the marker texts (docs/platform/environments.md, "Environments and server
// addresses"), mask written in, in the order of their numbers 1 to 6.
constexpr const char *kExpected[] = {
    // DEVJA
    "157886A56AEE154037805C9C808E22FF2BAB9801A7C8DADDB3D41B22594A58C4"
    "A4DD2B618E1D6954AF6DD38C3324BC58026E917265B7448281243384F7C30148",
    // DEV
    "1123AE9296AF26BE72F9C3C6A5879C81EC6450C7A7577F0BF8B91C3C384177F9"
    "32CF7F51F7F8F666419BC9753DDE3B2EA917A782168D569260C9E8572CAD4247",
    // DEV2
    "11605607AE5A3375A6AEFB7766D1AF7A836CDE4FA79F45AAA327CD0DAB0454A9"
    "619B98C5585BD3E8F05AFFAE79A838AFB42844C5F87E93017FD7277BA6E08CCA",
    // QA
    "FBB6BBFFE1FB1B2A28C9D6CF0EA637DCF06AD0CAA7B17B93DC963EB80B04B3E4"
    "D7EB185DCFCB4E0BDFDFECE62020587705A848C1A39EDCD5DC1DF348DEAF3681",
    // QA2
    "B54E14D8A1EA29A948EF4F2E3C1848196A756D4CA7E885A925EACB5628AB0630"
    "DF888E7697E7F772C8D5F223DFA21EFF35446551C74C2D5C0F7B621C07CDAB8A",
    // DEVLOCAL
    "CF27BE85CF13B14FDA1A9A8B448812B74482E53DA74C1A7113AC456090AAE6C8"
    "751C47B9E0886B7FB62A8F8A31C51F78AA08CC6D99650D068EB6811E5307C877",
};

} // namespace

int developerSwitch()
{
    const std::string path = Utf8String(moduleDirectory() + L"/Base.txt");
    // Only a readable regular file is a marker; the hasher opens it without
    // waiting and checks the opened file, so a FIFO swapped in cannot block.
    WhirlpoolHasher hasher(0);
    try {
        hasher.hashFile(path);
    } catch (const MyException &) {
        return 0;
    }
    std::string text = hexText(hasher.digest());
    text.replace(kMaskPosition, 2, kMask);
    for (std::size_t i = 0; i < std::size(kExpected); ++i) {
        if (text == kExpected[i])
            return int(i) + 1;
    }
    return 0;
}
