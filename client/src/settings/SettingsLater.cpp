#include "settings/Settings.h"

#include "utils/Logging.h"
#include "utils/NDC.h"

// Page methods whose behaviour is completed with the instance and environment
// work. Until then each keeps to what it can honestly promise.

// The hand-over to the launcher is completed with the instance and environment work.
void Settings::restart()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_INFO("Restart");
}
