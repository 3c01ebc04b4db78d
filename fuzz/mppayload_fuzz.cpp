// Payloads and store records from any bytes: whatever the names and texts, a payload's JSON
// text parses back (the send path ends the process otherwise), and so does each store's text.
#include "im/morrowgate/jsonstores.h"
#include "im/morrowgate/mpdatapacket.h"
#include "plugin/jsonnumbers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Reads the input as entries: a kind byte, then a name and a text, each a length byte and bytes.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    bool More() const { return p < end; }
    uint8_t Byte() { return p < end ? *p++ : 0; }
    std::string Text() {
        size_t length = Byte();
        if (length > static_cast<size_t>(end - p)) length = static_cast<size_t>(end - p);
        std::string text(reinterpret_cast<const char*>(p), length);
        p += length;
        return text;
    }

private:
    const uint8_t* p;
    const uint8_t* end;
};

template <class Number>
Number From(const std::string& text) {
    Number value{};
    memcpy(&value, text.data(), text.size() < sizeof(value) ? text.size() : sizeof(value));
    return value;
}

void MustParse(const std::string& text) {
    Json::Value back;
    if (!JsonRead(text, back)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    morrowgate::MPPayload payload;
    morrowgate::MPGameRecord game("game");
    morrowgate::MPPlayerRecord player("id", "nick");
    for (int i = 0; i < 256 && input.More(); ++i) {
        const uint8_t kind = input.Byte();
        const std::string name = input.Text();
        const std::string text = input.Text();
        switch (kind % 4) {
            case 0:
                payload.setString(name, text);
                game.setString(name, text);
                break;
            case 1:
                payload.setInt(name, From<int>(text));
                player.setInt(name, From<int>(text));
                break;
            case 2:
                payload.setDouble(name, From<double>(text));
                game.setDouble(name, From<double>(text));
                break;
            default: {
                // A field text made elsewhere, read as an Int or a Double.
                const auto type = kind & 4 ? morrowgate::MP_FIELD_INT : morrowgate::MP_FIELD_DOUBLE;
                payload.putField(std::make_unique<morrowgate::MPField>(morrowgate::MPField{name, type, text}));
                player.putField(std::make_unique<morrowgate::MPField>(morrowgate::MPField{name, type, text}));
            }
        }
    }
    const std::string text = morrowgate::payloadText(payload);
    if (text.empty() || text.back() != '\n') abort();
    MustParse(text);

    morrowgate::GameStore games;
    games.setGameRecord(game);
    games.appendGameRecord("rows", game);
    MustParse(games.gameJson());
    morrowgate::PlayerStore players;
    players.setPlayerRecord(player);
    players.appendPlayerRecord("nick", "id", "rows", player);
    MustParse(players.playerJson("id"));
    return 0;
}
