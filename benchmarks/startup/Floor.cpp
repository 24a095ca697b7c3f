// The floor of the start-up benchmark: the least a program does to show the
// front end, one QWebView loading one address. Prints, once the load has
// finished, "loaded <ms on the monotonic clock> <ok> <marker> <address>", where the
// marker says whether the page holds the front end's game table; then runs
// until it is ended.
//   bench_startup_floor <address>
#include <QApplication>
#include <QUrl>
#include <QWebElement>
#include <QWebFrame>
#include <QWebView>

#include <cstdio>
#include <ctime>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: bench_startup_floor <address>\n", stderr);
        return 2;
    }
    QWebView view;
    QObject::connect(&view, &QWebView::loadFinished, [&view](bool ok) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        const bool marker = !view.page()->mainFrame()->findFirstElement(QStringLiteral("table#games")).isNull();
        std::printf("loaded %lld %d %s %s\n", ms, int(ok), marker ? "games-table" : "none",
                    view.url().toString().toUtf8().constData());
        std::fflush(stdout);
    });
    view.show();
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    return app.exec();
}
