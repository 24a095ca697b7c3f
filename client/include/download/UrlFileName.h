#pragma once

#include <QString>

class QUrl;

// The last non-empty segment of the address's path, or "" when there is none.
QString fileNameFromUrl(const QUrl &url);
