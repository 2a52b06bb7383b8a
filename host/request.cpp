/*
 * Gives back what a request holds; StopReceiving may run before the destructor calls it again,
 * since it clears its marks once the counts are given back.
 */
#include "request.h"

#include <unistd.h>

#include "worker.h"

Request::~Request() {
    if (fileFd >= 0) close(fileFd);
    StopReceiving();
    if (stage == ExtensionStage::Admitted) worker->Release();
    if (stream) stream->Cancel();
    if (answer) answer->Fail();
}

void Request::StopReceiving() {
    if (countedReceiving) --host.receiving;
    countedReceiving = false;
    if (!countedBody.empty()) host.clients.DropBody(countedBody);
    countedBody.clear();
}

void Request::MarkBodyDone() {
    bodyDone = true;
    if (answer) answer->SetBodyDone();
}
