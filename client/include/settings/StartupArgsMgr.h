#pragma once

#include "utils/ObjectContext.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <string>

// The client's command line, parsed once at start: the raw arguments, the
// options ("-x" or "/x" under "-x", "key=value" under "key") and the game the
// client was started for.
class StartupArgsMgr final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StartupArgsMgr)

public:
    // The client's one store, created on the first call and never deleted.
    static StartupArgsMgr *instance();

    // Separate stores serve tools and tests; the client uses instance().
    StartupArgsMgr();
    ~StartupArgsMgr() override;

    void parse(const QStringList &args);
    QString value(const std::string &key) const;
    bool has(const std::string &key) const;

    // These two look at the raw arguments: only "-workdir" and "-autostart"
    // written exactly so count.
    QString getWorkDir() const;
    bool isAutostart() const;

    QString getStartGameId() const;
    QString getStartGameCode() const;
    bool isStartGameStarted() const;
    void setStartGameStarted(bool started);

    void setArgs(const QString &text);
    void parseInstallFileName(const QString &path);

private:
    Logging::ObjectContext m_logContext;
    QString commandLine;
    QStringList arguments;
    QString startGameCode;
    QString startGameId;
    bool startGameStarted = false;
    std::map<std::string, QString> map;
};
