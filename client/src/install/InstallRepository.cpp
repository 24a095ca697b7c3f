#include "install/InstallRepository.h"

#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "core/GlobalStatus.h"
#include "download/Download.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <iterator>

InstallRepository *InstallRepository::instance()
{
    static InstallRepository repository;
    // Outside the constructor: an install made for a game filed already
    // may reach this function again from its own initialisation.
    static bool following = false;
    if (!following) {
        following = true;
        repository.followCatalogue();
    }
    return &repository;
}

InstallRepository::InstallRepository()
{
    // Installs deleted at exit hand their downloads back and leave the
    // status: both must still be there, so they are built first.
    GlobalStatus::instance();
    DownloadRepository::instance();
    setObjectName(QStringLiteral("InstallRepository"));
    m_timerPatchCheck.setParent(this);
    connect(&m_timerPatchCheck, &QTimer::timeout, this, &InstallRepository::checkForPatches);
    m_timerPatchCheck.start(kPatchCheckIntervalMs);
}

void InstallRepository::followCatalogue()
{
    // One install for each game of the catalogue: those it files from now on
    // and those it holds already.
    GameRepository *games = GameRepository::instance();
    connect(games, &GameRepository::gameAdded, this, &InstallRepository::add, Qt::DirectConnection);
    connect(games, &GameRepository::gameRemoved, this, &InstallRepository::remove, Qt::DirectConnection);
    for (int index = 0; index < games->count(); ++index)
        add(games->getAt(index));
}

InstallRepository::~InstallRepository()
{
    if (!m_mapInstalls.isEmpty())
        clear();
}

bool InstallRepository::add(Game *game)
{
    if (!game)
        return false;
    const QString identifier = game->getIdentifier();
    if (identifier.isEmpty() || m_mapInstalls.contains(identifier))
        return false;
    auto *install = new Install(game);
    m_mapInstalls.insert(identifier, install);
    emit added(install);
    install->initialize();
    return true;
}

bool InstallRepository::remove(Game *game)
{
    if (!game)
        return false;
    const QString identifier = game->getIdentifier();
    Install *install = identifier.isEmpty() ? nullptr : m_mapInstalls.value(identifier);
    if (!install)
        return false;
    emit removed(install);
    m_mapInstalls.remove(identifier);
    delete install;
    return true;
}

bool InstallRepository::clear()
{
    if (m_mapInstalls.isEmpty())
        return true;
    // Each install stays filed while it is deleted, so that the download it
    // hands back is still matched to it; one deleted is taken out at once,
    // so that no listener meets it filed.
    while (!m_mapInstalls.isEmpty()) {
        const auto first = m_mapInstalls.cbegin();
        const QString identifier = first.key();
        delete first.value();
        m_mapInstalls.remove(identifier);
    }
    return true;
}

Install *InstallRepository::findByIdentifier(const QString &identifier)
{
    LOG_TRACE("InstallRepository::findByIdentifier: stdIdentifier=%1, this=%2, map size=%3", identifier,
              Logging::pointerText(this), m_mapInstalls.size());
    Install *install = m_mapInstalls.value(identifier);
    if (install)
        LOG_TRACE("State name: %1", install->getStateName());
    LOG_TRACE("findByIdentifier returning %1", Logging::pointerText(install));
    return install;
}

QObject *InstallRepository::findByIdentifierQ(QString strIdentifier)
{
    LOG_TRACE("findByIdentifierQ %1", strIdentifier);
    return findByIdentifier(strIdentifier);
}

Install *InstallRepository::findByIndex(int index)
{
    LOG_TRACE("findByIndex %1", index);
    if (index < 0) {
        LOG_ERROR("findByIndex returning NULL index < 0");
        return nullptr;
    }
    if (index >= m_mapInstalls.size()) {
        LOG_ERROR("findByIndex returning NULL index >= size");
        return nullptr;
    }
    Install *install = std::next(m_mapInstalls.cbegin(), index).value();
    LOG_TRACE("findByIndex returning %1 (found)", Logging::pointerText(install));
    return install;
}

QObject *InstallRepository::findByIndexQ(int iIndex)
{
    LOG_TRACE("InstallRepository::findByIndex %1", iIndex);
    return findByIndex(iIndex);
}

int InstallRepository::count()
{
    return m_mapInstalls.size();
}

void InstallRepository::connectToDownloadRepository()
{
    DownloadRepository *downloads = DownloadRepository::instance();
    connect(downloads, &DownloadRepository::added, this, &InstallRepository::onDownloadAdded);
    connect(downloads, &DownloadRepository::removed, this, &InstallRepository::onDownloadRemoved);
}

void InstallRepository::onDownloadAdded(Download *download)
{
    if (download)
        emit downloadAdded(findByIdentifier(download->getIdentifier()));
}

void InstallRepository::onDownloadRemoved(Download *download)
{
    if (download)
        emit downloadRemoved(findByIdentifier(download->getIdentifier()));
}

void InstallRepository::checkForPatches()
{
    // A patch check may change states but files and removes no install.
    for (Install *install : qAsConst(m_mapInstalls)) {
        if (install->getState() == Install::INSTALLED)
            install->checkForPatches();
    }
}
