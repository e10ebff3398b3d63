// The update check and install: a release description fetched over HTTPS, a
// newer version's executable downloaded, its minisign signature verified
// against the compiled-in key, and only then moved over the installed one.
// Each step is a part of its own in updater/; this is what callers include.
#pragma once

#include "platform/plugins/updater/downloads.h"
#include "platform/plugins/updater/install.h"
#include "platform/plugins/updater/minisign.h"
#include "platform/plugins/updater/release.h"
#include "platform/plugins/updater/settings.h"
