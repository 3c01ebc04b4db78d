// The game core's argument vector: "plugin" and the command line split at blanks, with
// single or double quotes around arguments that hold blanks. The page's command buffer ends
// up here, so the vector is sized from the text and never written past its end.
#include <cstdlib>
#include <cstring>

#include "launcher/gamelauncher.h"

char** BuildArgv(const char* commandLine, int32_t* count) {
    static const char PROGRAM[] = "plugin ";
    const size_t length = strlen(commandLine);
    // Every argument after "plugin" takes at least two characters of the command line, or
    // one at its end; one more slot holds the null pointer after the last argument.
    char** argv = static_cast<char**>(calloc(length / 2 + 3, sizeof(char*)));
    char* text = static_cast<char*>(malloc(length + 8));
    if (!argv || !text) {
        free(argv);
        free(text);
        *count = 0;
        return nullptr;
    }
    memcpy(text, PROGRAM, sizeof PROGRAM - 1);
    memcpy(text + sizeof PROGRAM - 1, commandLine, length + 1);

    int32_t n = 0;
    char* p = text;
    while (*p) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        char* end;
        if (*p == '"' || *p == '\'') {
            const char quote = *p++;
            end = strchr(p, quote);
        } else {
            end = strchr(p, ' ');
        }
        argv[n++] = p;
        if (!end) break;
        *end = '\0';
        p = end + 1;
    }
    argv[n] = nullptr;
    *count = n;
    return argv;
}

void FreeArgv(int32_t count, char** argv) {
    if (!argv) return;
    if (count > 0) free(argv[0]);
    free(argv);
}
