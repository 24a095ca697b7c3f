/*
 * Tracks a set of activities and boils them down to one progress figure and one line of text. A
 * caller keeps the id that addProcess returns and passes it to updateStatus, setRunning and
 * finally removeProcess; a change that takes effect emits stateChanged. The signal goes out
 * without arguments, so a receiver has to ask getStatus and getText, which recompute from the
 * shared processes map and count running entries only. Nothing here takes a lock, so calls must
 * not overlap across threads.
 */
#include "core/GlobalStatus.h"

#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QCoreApplication>
#include <QString>

namespace {

Logging::NamedLogger processLogger("GlobalStatus::Process");

// Ids count 0, 1, 2 ... in order of creation; GlobalStatus::NoProcess lies
// below them, so a holder whose id was never set (or was reset to it) cannot
// update or remove somebody else's activity.
qint64 nextProcessId = 0;

// A key without a translation comes back as its own text. The result is UTF-8, which is what
// QString::fromStdString expects when the log lines convert it back.
std::string translated(const char *key)
{
    return QCoreApplication::translate("GlobalStatus", key).toUtf8().toStdString();
}

std::string countText(std::size_t count, const std::string &key)
{
    return std::to_string(count) + ' ' + translated(key.c_str());
}

} // namespace

// Each construction uses up an id and none is handed out twice, so an id kept after removeProcess
// finds no entry rather than a newer one. Inside the initialisers' parentheses, type means the
// parameter.
GlobalStatus::Process::Process(const std::string &type)
    : type(type)
    , id(nextProcessId++)
    , status(0.0f)
{
    LOGN_TRACE(processLogger, "GlobalStatus::Process::Process");
}

GlobalStatus &GlobalStatus::instance()
{
    static GlobalStatus status;
    return status;
}

GlobalStatus::GlobalStatus()
{
    LOG_TRACE("GlobalStatus::GlobalStatus");
    // Looked up once so that the keys are known to the translator from the start.
    for (const char *key : {"Download", "Install", "Download_plural", "Install_plural"})
        QCoreApplication::translate("GlobalStatus", key);
}

qint64 GlobalStatus::addProcess(const std::string &type, bool running)
{
    LOG_TRACE("GlobalStatus::addProcess %1", QString::fromStdString(type));
    auto process = std::make_shared<Process>(type);
    process->running = running;
    // Read before the next line moves the pointer into the map, because process is null after
    // that.
    const qint64 id = process->id;
    processes.emplace(id, std::move(process));
    // A directly connected slot runs here, before the caller has received the id, and already sees
    // the new entry.
    emit stateChanged();
    LOG_TRACE("GlobalStatus::addProcess %1 %2", QString::fromStdString(type), id);
    return id;
}

void GlobalStatus::updateStatus(qint64 id, float status)
{
    LOG_TRACE("GlobalStatus::updateStatus %1 %2", id, status);
    const auto found = processes.find(id);
    if (found == processes.end()) {
        LOG_ERROR("FAIL! Update on a nonexistent process");
        return;
    }
    LOG_DEBUG("Updating status of %1 %2 to %3", QString::fromStdString(found->second->type), id,
              status);
    found->second->status = status;
    // Sent even if the value is the same as before, unlike in setRunning.
    emit stateChanged();
}

void GlobalStatus::setRunning(qint64 id, bool running)
{
    const auto found = processes.find(id);
    // An unknown id is passed over without an error line, and an unchanged flag emits nothing, so
    // repeating a call causes no extra refresh.
    if (found == processes.end() || found->second->running == running)
        return;
    LOG_DEBUG("%1 %2 %3", QString::fromStdString(found->second->type), id,
              QLatin1String(running ? "runs" : "waits"));
    found->second->running = running;
    emit stateChanged();
}

void GlobalStatus::removeProcess(qint64 id)
{
    LOG_TRACE("GlobalStatus::removeProcess %1", id);
    const auto found = processes.find(id);
    if (found == processes.end()) {
        LOG_ERROR("FAIL! Remove a nonexistent process");
        return;
    }
    // Erased before the signal, so a receiver that calls getStatus or getText gets a result
    // without this entry.
    processes.erase(found);
    LOG_TRACE("emitting stateChanged");
    emit stateChanged();
    LOG_TRACE("done GlobalStatus::removeProcess %1", id);
}

// Waiting entries count as well, so this can be true while getText returns an empty text.
bool GlobalStatus::hasProcess(const std::string &type) const
{
    const QString typeText = QString::fromStdString(type);
    LOG_TRACE("GlobalStatus::hasProcess %1", typeText);
    for (const auto &entry : processes) {
        if (entry.second->type == type) {
            LOG_TRACE("GlobalStatus::hasProcess %1 true", typeText);
            return true;
        }
    }
    LOG_TRACE("GlobalStatus::hasProcess %1 false", typeText);
    return false;
}

// Takes the plain mean of the running entries: 0.5 and 1.0 running beside a waiting 0.2 give 1.5 /
// 2 = 0.75. The figure can fall as work finishes: once the 1.0 entry is removed, the result is
// 0.5.
float GlobalStatus::getStatus() const
{
    LOG_TRACE("GlobalStatus::getStatus");
    float sum = 0.0f;
    qint64 running = 0;
    for (const auto &entry : processes) {
        if (!entry.second->running)
            continue;
        LOG_TRACE("GlobalStatus::getStatus adding %1 to result", entry.second->status);
        sum += entry.second->status;
        ++running;
    }
    // Keeps the division below from being 0 / 0. A result of 0 can therefore mean either no
    // running entry or running entries without progress.
    if (running == 0)
        return 0.0f;
    const float mean = sum / static_cast<float>(running);
    LOG_TRACE("GlobalStatus::getStatus returning based on %1 items", running);
    LOG_TRACE("GlobalStatus::getStatus returning %1", mean);
    return mean;
}

// Tallies running entries by type and words the result by how many types there are. One "Download"
// gives its translation alone, three give "3 " plus the translation of "Download_plural", and one
// "Download" with two "Install" gives "3 " plus the translation of "Processes".
std::string GlobalStatus::getText() const
{
    LOG_TRACE("GlobalStatus::getText");
    std::map<std::string, int> counts;
    std::size_t running = 0;
    for (const auto &entry : processes) {
        if (!entry.second->running)
            continue;
        ++running;
        const std::string &type = entry.second->type;
        const QString typeText = QString::fromStdString(type);
        auto found = counts.find(type);
        if (found == counts.end()) {
            LOG_TRACE("Adding name %1", typeText);
            counts.emplace(type, 1);
        } else {
            LOG_TRACE("Incrementing name %1", typeText);
            ++found->second;
            LOG_TRACE("Incremented name %1 to %2", typeText, found->second);
        }
    }

    std::string text;
    if (running == 0) {
        LOG_TRACE("GlobalStatus::getText returning BLANK");
    } else if (counts.size() == 1 && running == 1) {
        text = translated(counts.begin()->first.c_str());
        LOG_TRACE("GlobalStatus::getText returning single %1", QString::fromStdString(text));
    } else if (counts.size() == 1) {
        text = countText(running, counts.begin()->first + "_plural");
        LOG_TRACE("GlobalStatus::getText returning multi %1", QString::fromStdString(text));
    } else {
        text = countText(running, "Processes");
        LOG_TRACE("GlobalStatus::getText returning varied %1", QString::fromStdString(text));
    }
    return text;
}
