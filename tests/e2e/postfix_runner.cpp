// Runs the notification tests' private Postfix for a test written in
// another language: prints "port=N dir=D" once it listens, answers each
// "take" line on standard input with the next delivered message (its length
// on one line, then its bytes), and stops the instance at end of input.
#include <cstdio>
#include <cstring>
#include <string>

#include "notify/postfix_server.h"

int main() {
    PostfixServer server;
    if (!server.Start()) {
        fprintf(stderr, "postfix_runner: %s\n", server.error.c_str());
        server.Stop();
        return 3;
    }
    printf("port=%d dir=%s\n", server.port, server.dir.c_str());
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "take", 4) != 0) continue;
        std::string message = server.TakeMessage();
        printf("%zu\n", message.size());
        fwrite(message.data(), 1, message.size(), stdout);
        fflush(stdout);
    }
    server.Stop();
    return 0;
}
