// The web server's extension interface: the records and callbacks through
// which the server hands a request to the extension and the extension
// answers it. Field order and types follow the ISAPI 2.0 interface, so any
// server speaking it can load the extension.
#pragma once

#include "wintypes.h"

#define HSE_VERSION_MAJOR 2
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR)  // 0x20000: ISAPI 2.0
#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

// What HttpExtensionProc returns.
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

// Request codes of ServerSupportFunction.
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1
#define HSE_REQ_SEND_URL 2
#define HSE_REQ_SEND_RESPONSE_HEADER 3
#define HSE_REQ_DONE_WITH_SESSION 4
// A request of brimly-host's own, far above the codes the interface keeps
// for itself and its servers' extensions: when the server holds the whole
// body in a file of its own, it gives the file's system handle (a
// descriptor on POSIX) in *(intptr_t*)lpvBuffer, *lpdwSize being
// sizeof(intptr_t). The file holds the cbTotalBytes bytes of lpbData from
// offset 0, no more, and stays open and unchanged until HttpExtensionProc
// returns; the extension may give it a name, read it and lock it, never
// write it or close the handle. Any other server answers FALSE.
#define HSE_REQ_BRIMLY_BODY_FILE 0x42520001

// The flag of WriteClient's dwReserved that asks for an asynchronous write.
#define HSE_IO_ASYNC 0x2

// The argument of an extension's optional TerminateExtension: it is unloaded now.
#define HSE_TERM_MUST_UNLOAD 1

typedef LPVOID HCONN;

struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;            // size of this record
    DWORD dwVersion;         // version of the interface the server speaks
    HCONN ConnID;            // first argument of every callback
    DWORD dwHttpStatusCode;  // set by the extension
    CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;  // without "?", possibly empty
    LPSTR lpszPathInfo;     // path after the extension's URL
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;  // body length; 0xFFFFFFFF when unknown
    DWORD cbAvailable;   // body bytes already in lpbData
    LPBYTE lpbData;
    LPSTR lpszContentType;

    BOOL(WINAPI* GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL(WINAPI* WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
    BOOL(WINAPI* ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL(WINAPI* ServerSupportFunction)
    (HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize, LPDWORD lpdwDataType);
};

typedef EXTENSION_CONTROL_BLOCK* LPEXTENSION_CONTROL_BLOCK;
typedef HSE_VERSION_INFO* LPHSE_VERSION_INFO;

#if defined(_WIN32)
#define BRIMLY_EXPORT
#else
#define BRIMLY_EXPORT __attribute__((visibility("default")))
#endif

// The two entry points, the only functions the extension exports.
// GetExtensionVersion fills in the interface version (HSE_VERSION) and the
// description, touching nothing shared; HttpExtensionProc handles one
// request, under the extension's one lock, and returns HSE_STATUS_SUCCESS
// whatever happened: every failure reaches the client as a page or a
// redirect.
extern "C" {
BRIMLY_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer);
BRIMLY_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
}

typedef BOOL(WINAPI* PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD(WINAPI* PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
