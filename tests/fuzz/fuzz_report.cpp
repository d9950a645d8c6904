// The receiver's summary and UTC text on any stamps and figures: the stamps
// of the last read come from the sender, so every Extended80 bit pattern, and
// any double in the figures, must give text without undefined behaviour.
// Input: three 10-byte stamps (next frame, first and last read), then doubles
// for the figures, as far as the input goes.

#include <cstdint>
#include <cstring>
#include <string>

#include "receiver/receiver.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    template <typename Value>
    Value Take(Value fallback)
    {
        if (size < sizeof(Value)) {
            return fallback;
        }
        Value value;
        std::memcpy(&value, data, sizeof value);
        data += sizeof value;
        size -= sizeof value;
        return value;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input{data, size};
    ConsumerFigures consumer;
    consumer.next_frame_time = input.Take(Extended80{});
    consumer.next_frame_time_known = true;
    consumer.first_read_wall = input.Take(Extended80{});
    consumer.last_read_wall = input.Take(Extended80{});
    RunFigures run;
    run.seconds = input.Take(0.0);
    run.sample_rate = input.Take(0.0);
    consumer.stamps.worst_fraction = input.Take(0.0);
    for (Spread *spread : {&consumer.latency_s, &consumer.ring_wait_s}) {
        spread->seen = true;
        spread->min = input.Take(0.0);
        spread->median = input.Take(0.0);
        spread->max = input.Take(0.0);
    }
    consumer.tone.frequency_seen = true;
    consumer.tone.frequency_min_hz = input.Take(0.0);
    consumer.tone.frequency_max_hz = input.Take(0.0);
    consumer.tone.sweeps = 1;
    consumer.tone.sweep_seconds_sum = input.Take(0.0);

    const std::string text = UtcText(consumer.next_frame_time);
    // A time is "YYYY-MM-DD HH:MM:SS.mmm", else it says it is none.
    if (text != UTC_NOT_A_TIME && (text.size() != 23 || text[4] != '-' || text[10] != ' ' || text[19] != '.')) {
        __builtin_trap();
    }
    const std::string json = SummaryJson(run, IntakeFigures{}, consumer);
    if (json.find("\"next_frame_utc\": \"" + text + "\"") == std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
