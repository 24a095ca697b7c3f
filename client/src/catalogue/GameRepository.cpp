/*
 * Fetches the game list, turns it into Game objects and answers questions about games and locales.
 * init() starts the fetch and waits in its own event loop; a finished download or a cached copy
 * goes through the parse, whose end signal stops the loop, while failures step through the
 * fallbacks. Both ways to add a game, from a list entry or a variant map, meet in fileGame(), and
 * the map it fills owns the games until removeGame() deletes them. The parsed list is shared with
 * the games read from it, so it lasts as long as one of them needs it.
 */
#include "catalogue/GameRepository.h"

#include "catalogue/Game.h"
#include "download/DownloadKind.h"
#include "platform/PathSegment.h"
#include "platform/RegistryReadPass.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QIODevice>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

namespace {

// Counts every failed attempt of the process; its value picks the next stage.
int gameListFailures = 0;

QString text(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

std::string bytes(const QString &text)
{
    return text.toLocal8Bit().toStdString();
}

// The item between double quotes, escaped as a JSON string: catalogue text
// reaches a page that holds the script bridge.
void appendQuoted(std::string &out, const std::string &item)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : item) {
        // char may be signed: without the cast a byte from 0x80 up could be negative and pass for
        // a control character.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// open, the quoted items separated by commas, close.
template<typename Items>
QString quotedList(const Items &items, char open, char close)
{
    std::string out(1, open);
    bool first = true;
    for (const std::string &item : items) {
        if (!first)
            out += ',';
        first = false;
        appendQuoted(out, item);
    }
    out += close;
    return text(out);
}

} // namespace

GameRepository *GameRepository::instance()
{
    static GameRepository repository;
    return &repository;
}

GameRepository::GameRepository() : m_gameList(std::make_shared<const StringMultimap>())
{
    setObjectName(QStringLiteral("GameRepository"));
}

GameRepository::~GameRepository()
{
    Logging::ObjectNDC ndc(m_logContext);
    deleteAllGames();
}

// False comes back at once when the base address is empty. Otherwise the call blocks in the loop,
// and the flag tells afterwards whether the fallbacks had run out.
bool GameRepository::init()
{
    Logging::ObjectNDC ndc(m_logContext);
    m_bGameListAvailable = true;
    connect(this, &GameRepository::gameListIsParsed, &m_eventLoop, &QEventLoop::quit);
    connect(this, &GameRepository::noGameListAvailable, this,
            &GameRepository::handleNoGameListAvailableAndQuitLoop);
    if (!fetchGameList())
        return false;
    // Without a list the client runs on in here, with no games, until it quits.
    m_eventLoop.exec(QEventLoop::AllEvents);
    if (m_bGameListAvailable)
        return true;
    emit error(tr("application_can_not_start_because_a_gamelist_could_not_be_found_do_you_have_a_"
                  "internet_connection"));
    return false;
}

// True means only that the request was started; the outcome comes through the two slots.
bool GameRepository::fetchGameList()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString base = Settings::instance()->getConfigBaseUrl();
    if (base.isEmpty()) {
        emit error(tr("game_list_url_is_empty"));
        return false;
    }
    connect(&m_fileFetcher, &FileFetcherHttp::done, this, &GameRepository::onGameListFileFetchDone,
            Qt::UniqueConnection);
    connect(&m_fileFetcher, &FileFetcherHttp::failed, this,
            &GameRepository::onGameListFileFetchFailed, Qt::UniqueConnection);
    // Empty, not null: null credentials would select the fixed ones.
    m_fileFetcher.init(base + QStringLiteral("/Gamelist_Global"), QStringLiteral(""),
                       QStringLiteral(""));
    m_fileFetcher.fetch();
    return true;
}

// Network answers and cached copies both end here. The signal follows the parse, so whoever it
// wakes finds the games filed.
void GameRepository::onGameListFileFetchDone(QByteArray byteArray)
{
    parseGameList(byteArray);
    emit gameListIsParsed();
}

// Moves one stage on with each failure: the first tries the fallback address, the second a cached
// copy of the list named in the settings, the third a cached gamelist.json; from the fourth on
// there is no list.
void GameRepository::onGameListFileFetchFailed()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Game list file fetch failed");
    Settings *settings = Settings::instance();
    switch (++gameListFailures) {
    case 1:
        m_fileFetcher.init(settings->getGameListUrlFallback(), QStringLiteral(""), QStringLiteral(""));
        m_fileFetcher.fetch();
        break;
    case 2:
        // A missing copy counts as a failure too: calling this method again raises the counter to
        // 3 and tries the next copy at once.
        if (!loadCachedCopy(settings->getConfigBaseUrl() + QLatin1Char('/') + settings->getGameListName(),
                            "Json with your locale was loaded from cache."))
            onGameListFileFetchFailed();
        break;
    case 3:
        if (!loadCachedCopy(settings->getConfigBaseUrl() + QStringLiteral("/gamelist.json"),
                            "Json fall-back file was loaded from cache."))
            emit noGameListAvailable();
        break;
    default:
        emit noGameListAvailable();
        break;
    }
}

// Points the fetcher at the address without fetching and takes what its cache holds, then follows
// the path of a finished download. False means there was no copy; one that was found counts as
// success whatever it contains.
bool GameRepository::loadCachedCopy(const QString &address, const char *logLine)
{
    m_fileFetcher.init(address, QStringLiteral(""), QStringLiteral(""));
    const std::unique_ptr<QIODevice> copy(m_fileFetcher.getCachedData());
    if (!copy)
        return false;
    onGameListFileFetchDone(copy->readAll());
    LOG_DEBUG(QString::fromLatin1(logLine));
    return true;
}

void GameRepository::handleNoGameListAvailableAndQuitLoop()
{
    // The loop goes on: the window shows itself without games and the client
    // runs until it is quit.
    m_bGameListAvailable = false;
}

// Replaces the current list and files the games of the user's locale from it. Games filed before
// stay, and an entry with the identifier of one of them is refused by fileGame().
bool GameRepository::parseGameList(const QByteArray &data)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Parsing gamelist of size %1", data.size());
    // A list read again replaces the one before (the client reads one); the
    // games of the one before keep their entries.
    m_gameList = std::make_shared<const StringMultimap>();
    m_mapLocaleGames.clear();
    // Parsed in a separate object and stored only when complete: if the parse throws, m_gameList
    // remains the empty list set above.
    auto list = std::make_shared<StringMultimap>();
    list->parse(std::string_view(data.constData(), std::size_t(data.size())));
    m_gameList = std::move(list);
    LOG_TRACE("Done parsing gamelist");

    const std::string locale = bytes(Settings::instance()->getLocale());
    const StringMultimap::ValueList &locales = m_gameList->values("locale");
    if (std::find(locales.begin(), locales.end(), locale) != locales.end())
        LOG_DEBUG("Found locale %1", text(locale));
    else
        LOG_WARN("Couldn't find locale %1.", text(locale));

    // Comes before the games, since reading a game looks up its download kind.
    DownloadKind::readFromGameList(*m_gameList);

    const StringMultimap &localeNode = currentLocaleNode();
    const std::size_t gameCount = localeNode.childCount("Games");
    LOG_INFO("Read list with %1 games", qulonglong(gameCount));
    // The games and their installs read the same few registry keys: each is
    // opened once for the whole list.
    const Platform::RegistryReadPass registryPass;
    std::vector<std::string> identifiers;
    for (std::size_t index = 0; index < gameCount; ++index) {
        const StringMultimap &entry = localeNode.child("Games", std::uint32_t(index));
        // One bad entry costs its own game, not the catalogue.
        if (!entry.has("id")) {
            LOG_WARN("Game list entry %1 has no id; skipped", qulonglong(index));
            continue;
        }
        const std::string &identifier = entry.value("id");
        if (!Platform::isPlainPathSegment(identifier)) {
            LOG_WARN("Game identifier '%1' is not a plain name; entry skipped", text(identifier));
            continue;
        }
        try {
            // The pointer shares ownership with the whole list but points at this entry: nothing
            // is copied, and a game keeps the list it came from in memory.
            addGame(text(identifier), std::shared_ptr<const StringMultimap>(m_gameList, &entry));
        } catch (const std::exception &failure) {
            LOG_WARN("Game '%1' skipped: %2", text(identifier), QString::fromUtf8(failure.what()));
            continue;
        }
        identifiers.push_back(identifier);
    }

    LOG_TRACE("Creating map of games for other %1 locales", qulonglong(locales.size()));
    // Turns the locales offered per game into games per locale. If the list has en and fr, and
    // game a offers en and de, only en gets a; de is no locale of the list and is dropped.
    for (const std::string &listLocale : locales) {
        for (const std::string &identifier : identifiers) {
            for (const std::string &offered : localeNode.values("locales_" + identifier)) {
                if (offered == listLocale)
                    m_mapLocaleGames[listLocale].push_back(identifier);
            }
        }
    }
    return true;
}

// The reference leads into m_gameList or to a static empty node, so it should not be kept across a
// new parse.
const StringMultimap &GameRepository::currentLocaleNode() const
{
    // Looked up directly: the locale comes from the user's settings, and one
    // that is no valid key is only a locale the list does not have.
    static const StringMultimap none;
    const StringMultimap::Children &locales = m_gameList->child("GameSet").children();
    const auto found = locales.find(bytes(Settings::instance()->getLocale()));
    return found == locales.end() || found->second.empty() ? none : found->second.front();
}

bool GameRepository::addGame(const QString &identifier, const StringMultimap &entry)
{
    return addGame(identifier, std::make_shared<const StringMultimap>(entry));
}

// Refuses an entry without any text value here, because Game::readFromGameList() would return
// silently and fileGame() would file a blank game.
bool GameRepository::addGame(const QString &identifier, std::shared_ptr<const StringMultimap> entry)
{
    const StringMultimap::Elements &elements = entry->elements();
    if (std::all_of(elements.begin(), elements.end(),
                    [](const auto &element) { return element.second.empty(); }))
        return false;
    return fileGame(identifier, [&entry](Game &game, const QString &id) { game.readFromGameList(id, entry); });
}

bool GameRepository::addGameFromVariantMap(const QString &identifier, const QVariantMap &entry)
{
    if (entry.isEmpty())
        return false;
    return fileGame(identifier, [&entry](Game &game, const QString &id) { game.readFromVariantMap(id, entry); });
}

// False means an empty, duplicate or unusable identifier; on a duplicate the game filed first
// stays as it is and the reader is not run.
bool GameRepository::fileGame(const QString &identifier, const std::function<void(Game &, const QString &)> &read)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (identifier.isEmpty() || m_mapGames.contains(identifier))
        return false;
    // The identifier names files, folders and registry values of the game.
    if (!Platform::isPlainPathSegment(identifier)) {
        LOG_WARN("Game identifier '%1' is not a plain name; entry skipped", identifier);
        return false;
    }
    // A reader that throws leaves nothing filed.
    auto game = std::make_unique<Game>();
    read(*game, identifier);
    Game *filed = game.release();
    // Filed before the signal, so a listener can already find the game by its identifier. From
    // here on the map owns it.
    m_mapGames.insert(identifier, filed);
    emit gameAdded(filed);
    return true;
}

// Signals first and deletes after, so a listener can still use the game and look it up. True means
// it was found and is gone, whether deleted here or by a listener.
bool GameRepository::removeGame(const QString &identifier)
{
    if (identifier.isEmpty())
        return false;
    Game *game = m_mapGames.value(identifier);
    if (!game)
        return false;
    emit gameRemoved(game);
    // A listener of the removal may have removed the game already.
    if (m_mapGames.value(identifier) == game) {
        m_mapGames.remove(identifier);
        delete game;
    }
    return true;
}

// Takes the first key anew each round: listeners may remove games too, and an iterator held across
// the signal could dangle.
bool GameRepository::deleteAllGames()
{
    if (m_mapGames.isEmpty())
        return true;
    // Each game is still filed while its install goes, and gone before the next.
    while (!m_mapGames.isEmpty())
        removeGame(m_mapGames.firstKey());
    return true;
}

bool GameRepository::clear()
{
    return deleteAllGames();
}

Game *GameRepository::findByIdentifier(QString strIdentifier)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("GameRepository::findByIdentifier");
    Game *game = m_mapGames.value(strIdentifier);
    LOG_TRACE("GameRepository::findByIdentifier returning %1", Logging::pointerText(game));
    return game;
}

QObject *GameRepository::findByIdentifierFE(QString strIdentifier)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("GameRepository::findByIdentifierFE");
    return findByIdentifier(strIdentifier);
}

Game *GameRepository::getAt(int index)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("GameRepository::getAt %1", index);
    if (index < 0 || index >= m_mapGames.size())
        return nullptr;
    // The map is sorted by identifier, so an index is a place in that order and may shift when
    // games come or go: with a and c filed index 1 is c, and after adding b it is b.
    Game *game = std::next(m_mapGames.cbegin(), index).value();
    LOG_TRACE("GameRepository::getAt returning %1", Logging::pointerText(game));
    return game;
}

int GameRepository::count() const
{
    return m_mapGames.size();
}

const StringMultimap &GameRepository::getGameListNode() const
{
    return *m_gameList;
}

// Links signal to signal by name, so the receiver needs no known class, only an error(QString)
// signal of its own to pass the text on.
void GameRepository::connectErrorSignal(QObject *receiver)
{
    connect(this, SIGNAL(error(QString)), receiver, SIGNAL(error(QString)));
}

QString GameRepository::getLocales()
{
    Logging::ObjectNDC ndc(m_logContext);
    const StringMultimap::ValueList &locales = m_gameList->values("locale");
    LOG_DEBUG("Reading %1 locales", qulonglong(locales.size()));
    return quotedList(locales, '[', ']');
}

QString GameRepository::localesForGame(QString game)
{
    Logging::ObjectNDC ndc(m_logContext);
    const StringMultimap::ValueList &locales = currentLocaleNode().values("locales_" + bytes(game));
    LOG_DEBUG("Reading %1 locales for game %2", qulonglong(locales.size()), game);
    return quotedList(locales, '[', ']');
}

// Answers from the map built by the last parse. Games a and b give {"a","b"}, and an unknown
// locale looks like one without games.
QString GameRepository::gamesForLocale(QString locale)
{
    const auto found = m_mapLocaleGames.find(bytes(locale));
    if (found == m_mapLocaleGames.end())
        return QStringLiteral("{}");
    return quotedList(found->second, '{', '}');
}

// Covers the locales of the list, not just the user's, as an object of objects: en with a game a
// called Alpha gives {"en":{"a":"Alpha"}}.
QString GameRepository::localeMatrix()
{
    Logging::ObjectNDC ndc(m_logContext);
    std::string out(1, '{');
    bool firstLocale = true;
    for (const auto &[locale, nodes] : m_gameList->child("GameSet").children()) {
        if (nodes.empty())
            continue;
        if (!firstLocale)
            out += ',';
        firstLocale = false;
        appendQuoted(out, locale);
        out += ":{";
        bool firstGame = true;
        const StringMultimap &localeNode = nodes.front();
        for (std::size_t index = 0; index < localeNode.childCount("Games"); ++index) {
            const StringMultimap &entry = localeNode.child("Games", std::uint32_t(index));
            // An entry of another locale is not checked by the parse.
            if (!entry.has("id") || !entry.has("loc_name"))
                continue;
            if (!firstGame)
                out += ',';
            firstGame = false;
            appendQuoted(out, entry.value("id"));
            out += ':';
            appendQuoted(out, entry.value("loc_name"));
        }
        out += '}';
    }
    out += '}';
    const QString matrix = text(out);
    LOG_TRACE("Returning locale matrix: %1", matrix);
    return matrix;
}

// Adds the games found under result and then games in the answer, keyed by identifier. An answer
// to another request, or one without games, is reported and adds nothing; a game already filed is
// kept, as fileGame() refuses the duplicate.
void GameRepository::fetchedGameList(int requestId, QVariantMap answer)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (requestId != m_iRequestId) {
        emit error(tr("error_on_loading_gamelist"));
        return;
    }
    const QVariantMap games =
        answer.value(QStringLiteral("result")).toMap().value(QStringLiteral("games")).toMap();
    if (games.isEmpty()) {
        emit error(tr("error_on_loading_gamelist"));
        return;
    }
    for (auto game = games.cbegin(); game != games.cend(); ++game)
        addGameFromVariantMap(game.key(), game.value().toMap());
}
