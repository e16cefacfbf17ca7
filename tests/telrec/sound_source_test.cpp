// The telephone card's PipeWire source, picked from pw-dump's output.
#include "sound_source.h"

#include <gtest/gtest.h>

namespace {

using telrec::pipewire_source;

// Abridged from pw-dump on a desktop with a telephone (card 2) and the
// built-in card (card 0); pw-dump's first document, then a change.
const char* const kDump = R"([
  {"id": 30, "type": "PipeWire:Interface:Node",
   "info": {"props": {"media.class": "Audio/Sink", "alsa.card": "2",
                      "node.name": "alsa_output.usb-vtel_USB_Phone_A1B2-00.analog-stereo",
                      "object.serial": 61}}},
  {"id": 31, "type": "PipeWire:Interface:Node",
   "info": {"props": {"media.class": "Audio/Source", "alsa.card": 0,
                      "node.name": "alsa_input.pci-0000_00_1b.0.analog-stereo",
                      "object.serial": 40}}},
  {"id": 32, "type": "PipeWire:Interface:Node",
   "info": {"props": {"media.class": "Audio/Source", "alsa.card": "2",
                      "node.name": "alsa_input.usb-vtel_USB_Phone_A1B2-00.mono-fallback",
                      "object.serial": 62}}},
  {"id": 33, "type": "PipeWire:Interface:Link", "info": null}
]
[{"id": 32, "info": null}]
)";

TEST(TelrecSoundSource, TheCardsSourceNodeIsFoundByItsCardNumber)
{
    EXPECT_EQ(pipewire_source(kDump, 2), "pipewire:NODE=62");  // the source, not the sink
    EXPECT_EQ(pipewire_source(kDump, 0), "pipewire:NODE=40");  // the number as a number
    EXPECT_EQ(pipewire_source(kDump, 1), std::nullopt);
    EXPECT_EQ(pipewire_source("", 2), std::nullopt);
    EXPECT_EQ(pipewire_source("[{\"info\": {\"props\": 7}}]", 2), std::nullopt);
    EXPECT_EQ(pipewire_source("{\"not\": \"a list\"}", 2), std::nullopt);
    EXPECT_EQ(pipewire_source("[{\"info\": {\"props\": {\"media.class\": \"Audio/Source\", "
                              "\"alsa.card\": \"2\"}}}]",
                              2),
              std::nullopt);  // no serial: nothing telsnd could name
}

}  // namespace
