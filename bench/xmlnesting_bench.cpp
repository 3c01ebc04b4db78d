// How deeply nested a stanza a thread survives while gloox 1.0.24 parses it, renders it
// (Tag::xml, as the client's debug log does) and frees it: both recurse once per level, so
// the answer is a matter of stack size. Measured on a thread with the plug-in worker's stack
// (PLUGIN_THREAD_STACK_SIZE, the thread that runs the XMPP client) and on one with the pthread
// default, each depth in a forked child so that an overflow costs only the child, and bisected
// between the deepest depth that lived and the shallowest that died. The bound the stream guard
// puts on stanza depth (skxmpp::kMaxStanzaDepth) is printed beside the figures.
// Usage: skarvel_bench_xmlnesting
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include "im/xmpp/streamguard.h"
#include "plugin/instance.h"

namespace {

const char kStreamHeader[] =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

struct Stanza {
    std::string stream;  // a stream header and one stanza nested `depth` levels deep
    bool render = false;
    bool delivered = false;
    size_t rendered = 0;
};

// Receives the stanza as the client does; the parser frees it when this returns.
class Receiver : public gloox::TagHandler {
public:
    explicit Receiver(Stanza& stanza) : stanza(stanza) {}
    void handleTag(gloox::Tag* tag) override {
        if (tag->name() == "stream") return;
        if (stanza.render) stanza.rendered = tag->xml().size();
        stanza.delivered = true;
    }

private:
    Stanza& stanza;
};

void* Parse(void* arg) {
    auto* stanza = static_cast<Stanza*>(arg);
    Receiver receiver(*stanza);
    gloox::Parser parser(&receiver);
    parser.feed(stanza->stream);
    return nullptr;
}

std::string Nested(size_t depth) {
    std::string s = kStreamHeader;
    s.reserve(s.size() + depth * 7);
    for (size_t i = 0; i < depth; ++i) s += "<a>";
    for (size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
}

// How a child that parsed the stanza on a thread with this stack ended: 0 when it got through,
// else the signal that killed it, or -1 when it failed otherwise.
int Probe(size_t depth, size_t stackSize, bool render) {
    Stanza stanza{Nested(depth), render};
    const pid_t child = fork();
    if (child == 0) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (stackSize > 0) pthread_attr_setstacksize(&attr, stackSize);
        pthread_t thread;
        if (pthread_create(&thread, &attr, Parse, &stanza) != 0) _exit(1);
        pthread_join(thread, nullptr);
        _exit(stanza.delivered ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

struct Limit {
    size_t lived = 1;  // the deepest stanza the thread got through
    int death = 0;     // how it ended one level deeper
};

Limit DeepestSurvived(size_t stackSize, bool render) {
    Limit limit;
    size_t died = 2;
    while ((limit.death = Probe(died, stackSize, render)) == 0) {
        limit.lived = died;
        died *= 2;
        if (died > (size_t{1} << 24)) return limit;  // 16 M levels: the stack is not the limit
    }
    while (died - limit.lived > 1) {
        const size_t mid = limit.lived + (died - limit.lived) / 2;
        const int death = Probe(mid, stackSize, render);
        if (death == 0) {
            limit.lived = mid;
        } else {
            died = mid;
            limit.death = death;
        }
    }
    return limit;
}

std::string Figure(const Limit& limit) {
    const char* signal = limit.death > 0 ? sigabbrev_np(limit.death) : nullptr;
    const std::string how = signal ? std::string("SIG") + signal : "failed";
    return std::to_string(limit.lived) + " (" + how + " at " + std::to_string(limit.lived + 1) + ")";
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
    std::printf("deepest stanza a thread gets through, and how it ends one level deeper\n");
    std::printf("%-26s %10s  %-36s %s\n", "thread", "stack KiB", "parse + free", "parse + render + free");
    for (const Stack& s : stacks) {
        const std::string freed = Figure(DeepestSurvived(s.size, false));
        const std::string rendered = Figure(DeepestSurvived(s.size, true));
        std::printf("%-26s %10zu  %-36s %s\n", s.thread, s.size / 1024, freed.c_str(), rendered.c_str());
    }
    std::printf("stream guard depth bound: %zu\n", skxmpp::kMaxStanzaDepth);
    return 0;
}
