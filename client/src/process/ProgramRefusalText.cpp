/*
 * Turns a refusal into text: a translated sentence with the path of the changeable place, or the
 * refusal's own reason when there is none.
 */
#include "process/ProgramRefusalText.h"

bool ProgramRefusalText::othersMayChange(const Platform::ProgramRefusal &refusal)
{
    return refusal.changeable.kind != Platform::ChangeablePlace::Kind::None;
}

QString ProgramRefusalText::of(const Platform::ProgramRefusal &refusal)
{
    using Kind = Platform::ChangeablePlace::Kind;
    // A new kind needs its own case below, or tr() is handed null.
    const char *key = nullptr;
    switch (refusal.changeable.kind) {
    case Kind::None:
        return refusal.reason;
    case Kind::File:
        key = QT_TR_NOOP("other_users_may_change_the_file_0s0");
        break;
    case Kind::Folder:
        key = QT_TR_NOOP("other_users_may_change_the_folder_0s0");
        break;
    case Kind::Link:
        key = QT_TR_NOOP("other_users_may_change_the_link_0s0");
        break;
    }
    // The path goes in after translation, so a translated text must keep the 0s0 marker to show
    // it.
    return tr(key).replace(QLatin1String("0s0"), refusal.changeable.path);
}
