#pragma once

#include "download/Download.h"

#include <QString>

#include <functional>

class StringMultimap;

// One row of the table of download kinds: everything that sets one kind of
// game download apart from the others. The table is the one place that knows
// every kind; the catalogue reads a game's source through it, and an install
// makes, reports and cleans up the game's download by its game's row. A kind
// whose class lies in a library above this one has that library provide the
// row's functions (provide()).
struct DownloadKind final
{
    enum class NoteLevel { Debug, Info };
    // Tells the reader of the catalogue what a source gave, in the reader's log.
    using Note = std::function<void(NoteLevel, const QString &)>;
    // Reads the game's catalogue source into its download address and
    // torrent address; answers why the source is refused, or nothing.
    using ReadSource = QString (*)(const StringMultimap &source, const QString &identifier, const Note &note,
                                   QString &downloadUrl, QString &torrentUrl);
    // A new download filed in the download repository; null when refused.
    using Create = Download *(*)(const QString &address, const QString &identifier);
    // Has what the game's download left deleted; answers why it cannot, or nothing.
    using DeleteFiles = QString (*)(const QString &identifier, const QString &address);
    // The setup program a finished download of the address leaves in the
    // download folder, or nothing.
    using LeftOverFile = QString (*)(const QString &address);
    // The folder in the download folder that downloads of the kind make for
    // the game (identifier, address), or nothing.
    using GameFolder = QString (*)(const QString &identifier, const QString &address);

    Download::Type type;
    // The game list's "type" number of a source; 0 for a kind no source names.
    int catalogueType;
    // The program that carries the download out; empty for the client itself.
    QString downloaderName;
    bool torrent;
    // The whole the tracker is told progress in; 0 for bytes.
    qint64 trackerScale;
    // What an install logs before it makes a download of a kind that is no torrent.
    const char *creationNote;
    ReadSource readSource;
    // Reads what the kind takes from the whole game list; may be null.
    void (*readGameList)(const StringMultimap &list);
    Create create;
    // What the download left once its setup program is removed, and the
    // names under which a kill left what the background remover was
    // removing.
    DeleteFiles deleteSetupFiles;
    // What a finished download left when the client ended before removing
    // it; null for the same as deleteSetupFiles.
    DeleteFiles deleteCompletedFiles;
    LeftOverFile leftOverSetupFile;
    GameFolder gameFolder;

    // The row of the catalogue's "type" number; null for a number no kind has.
    static const DownloadKind *forCatalogueType(qint64 catalogueType);
    // The first row of the class type: the kind of a game read from an answer map.
    static const DownloadKind &of(Download::Type type);
    // Every kind's reading of the game list's own nodes.
    static void readFromGameList(const StringMultimap &list);
    // Completes every row of the class type with the functions of a library
    // above this one; true, for use in a static initialiser.
    static bool provide(Download::Type type, ReadSource readSource, Create create, DeleteFiles deleteSetupFiles,
                        DeleteFiles deleteCompletedFiles);
};
