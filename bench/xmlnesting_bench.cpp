// How deeply nested a stanza a thread survives while gloox 1.0.24 parses it, renders it
// (Tag::xml, as the client's debug log does) and frees it: both recurse once per level, so
// the answer is a matter of stack size. Measured on a thread with the plug-in worker's stack
// (PLUGIN_THREAD_STACK_SIZE, the thread that runs the XMPP client) and on one with the pthread
// default, each depth in a forked child so that an overflow costs only the child, and bisected
// between the deepest depth that lived and the shallowest that died. The bound the stream guard
// puts on stanza depth (skxmpp::kMaxStanzaDepth) is printed beside the figures.
// Usage: skarvel_bench_xmlnesting
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include "im/xmpp/streamguard.h"
#include "plugin/instance.h"

namespace {

const char kStreamHeader[] =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

struct Probe {
    std::string stream;  // a stream header and one stanza nested `depth` levels deep
    bool render = false;
    bool delivered = false;
    size_t rendered = 0;
};

// Receives the stanza as the client does; the parser frees it when this returns.
class Receiver : public gloox::TagHandler {
public:
    explicit Receiver(Probe& probe) : probe(probe) {}
    void handleTag(gloox::Tag* tag) override {
        if (tag->name() == "stream") return;
        if (probe.render) probe.rendered = tag->xml().size();
        probe.delivered = true;
    }

private:
    Probe& probe;
};

void* Parse(void* arg) {
    auto* probe = static_cast<Probe*>(arg);
    Receiver receiver(*probe);
    gloox::Parser parser(&receiver);
    parser.feed(probe->stream);
    return nullptr;
}

std::string Nested(size_t depth) {
    std::string s = kStreamHeader;
    s.reserve(s.size() + depth * 7);
    for (size_t i = 0; i < depth; ++i) s += "<a>";
    for (size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
}

// True when a child process got through the stanza on a thread with this stack.
bool Survives(size_t depth, size_t stackSize, bool render) {
    Probe probe{Nested(depth), render};
    const pid_t child = fork();
    if (child == 0) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (stackSize > 0) pthread_attr_setstacksize(&attr, stackSize);
        pthread_t thread;
        if (pthread_create(&thread, &attr, Parse, &probe) != 0) _exit(2);
        pthread_join(thread, nullptr);
        _exit(probe.delivered ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "depth %zu: the probe itself failed (exit %d)\n", depth, WEXITSTATUS(status));
        std::exit(1);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t DeepestSurvived(size_t stackSize, bool render) {
    size_t lived = 1;
    size_t died = 2;
    while (Survives(died, stackSize, render)) {
        lived = died;
        died *= 2;
        if (died > (size_t{1} << 24)) return lived;  // 16 M levels: the stack is not the limit
    }
    while (died - lived > 1) {
        const size_t mid = lived + (died - lived) / 2;
        (Survives(mid, stackSize, render) ? lived : died) = mid;
    }
    return lived;
}

size_t DefaultStackSize() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

}  // namespace

int main() {
    struct Stack {
        const char* thread;
        size_t size;
    };
    const Stack stacks[] = {
        {"plug-in worker \"plugin\"", static_cast<size_t>(PLUGIN_THREAD_STACK_SIZE)},
        {"pthread default", DefaultStackSize()},
    };
    std::printf("%-26s %10s %16s %22s\n", "thread", "stack KiB", "parse + free", "parse + render + free");
    for (const Stack& s : stacks) {
        const size_t freed = DeepestSurvived(s.size, false);
        const size_t rendered = DeepestSurvived(s.size, true);
        std::printf("%-26s %10zu %16zu %22zu\n", s.thread, s.size / 1024, freed, rendered);
    }
    std::printf("stream guard depth bound: %zu\n", skxmpp::kMaxStanzaDepth);
    return 0;
}
