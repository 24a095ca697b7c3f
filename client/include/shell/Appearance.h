#pragma once

namespace log4cxx {
class Logger;
}

// The main window's fonts and skin, loaded before its form is built. The
// log lines go to the caller's logger, the main window's class logger.
namespace Appearance {

// Adds every readable "*.ttf" file under the resources folder's "fonts" and
// its subfolders to the application's fonts. Files the font database refuses
// count all the same; a missing folder counts 0. Returns the count.
int loadFonts(log4cxx::Logger *logger);

// Sets the compiled-in style sheet for the application's layout direction on
// the whole application; false, with no style sheet set, when it cannot be read.
bool loadSkin(log4cxx::Logger *logger);

} // namespace Appearance
