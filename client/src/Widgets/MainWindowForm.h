#pragma once

class QFrame;
class QGridLayout;
class QMainWindow;
class QVBoxLayout;

// The main window's form: a thin frame of eight cells around the content
// layout. The frameless window base uses the cells as its resize sections;
// the skin styles everything here by object name.
//
// The window icon and the skin are resources of the client's library:
// ClientResources::registerAll() must have run first.
class MainWindowForm final
{
public:
    // Builds the widgets on the window, in the order of the fields below.
    void setupUi(QMainWindow *window);

    QFrame *mainWidget = nullptr;
    QVBoxLayout *verticalLayout = nullptr;
    QGridLayout *gridLayout = nullptr;
    QFrame *frameTopLeft = nullptr;
    QFrame *frameLeft = nullptr;
    QFrame *frameBottomLeft = nullptr;
    QFrame *frameBottom = nullptr;
    QFrame *frameTop = nullptr;
    QFrame *frameBottomRight = nullptr;
    QFrame *frameTopRight = nullptr;
    QFrame *frameRight = nullptr;
    QVBoxLayout *contentLayout = nullptr;
};
