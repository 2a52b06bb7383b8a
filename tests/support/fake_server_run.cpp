// Kept apart from the fake server itself so that tests of single
// operations need not link the entry points.
#include "support/fake_server.h"

FakeResponse RunRequest(const FakeRequest& req) {
    FakeSession session(req);
    DWORD r = HttpExtensionProc(session.ecb());
    FakeResponse resp = session.response();
    resp.returned = r;
    return resp;
}
