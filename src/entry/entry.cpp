#include <cstring>
#include <mutex>

#include "isapi.h"
#include "platform/files.h"
#include "records.h"
#include "server/output.h"
#include "server/pages.h"
#include "settings/settings.h"
#include "upload/leftovers.h"
#include "upload/outcome.h"
#include "upload/spool.h"
#include "text.h"

// The one lock of the extension, held for the whole of every request; it
// exists from load to unload and needs no set-up.
static std::mutex RequestLock;

extern "C" BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    pVer->dwExtensionVersion = HSE_VERSION;
    TextCopy(pVer->lpszExtensionDesc, BRIMLY_DESCRIPTION);
    return TRUE;
}

// Sends the page or hands the upload over that the path information asks for.
static void RouteRequest(EXTENSION_CONTROL_BLOCK* ecb) {
    const char* pathInfo = ecb->lpszPathInfo ? ecb->lpszPathInfo : "";
    if (TextEqualsNoCase(pathInfo, "/dump")) {
        if (strcmp(gSettings.EnableDump, "1") == 0) {
            SendDumpPage(ecb);
        } else {
            SendErrorPage(ecb, "Dump Service Disabled!.", 602);
        }
    } else if (TextEqualsNoCase(pathInfo, "/about")) {
        SendAboutPage(ecb);
    } else {
        ProcessUpload(ecb);
    }
}

extern "C" DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    std::lock_guard<std::mutex> hold(RequestLock);

    // Nothing of the previous request's settings may reach this one; an empty
    // SpoolPath also keeps a request without settings from deleting anything.
    memset(&gSettings, 0, sizeof gSettings);
    if (!BuildInitFilePath(pECB)) {
        SendErrorPage(pECB, "FATAL ERROR: Unable to build the extension initialization file.", 601);
    } else if (!LoadSettings()) {
        SendErrorPage(pECB, "FATAL ERROR: Unable to read the extension initialization file.", 603);
    } else {
        ApplyTargetSubdirectory(pECB->lpszQueryString);
        RouteRequest(pECB);
    }

    // The spool file this request held is gone with it. Without one, a
    // spool file of another request (another extension or process with the
    // same TargetDir) is held and stays; one that a crash left goes, and so
    // (at the first request after a start) do the temporary files of
    // stores that a crash left in TargetDir.
    if (!CloseRequestFiles() && gSettings.SpoolPath[0] != '\0') DeleteUnlockedFile(gSettings.SpoolPath);
    if (gSettings.SpoolPath[0] != '\0') RemoveStoreLeftovers(gSettings.SpoolPath);
    return HSE_STATUS_SUCCESS;
}
