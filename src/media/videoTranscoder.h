// The re-encode of one video file to an H.264/AAC MP4, on FFmpeg's libraries. It runs only inside
// bramblecrest-transcode, the short-lived process that the program starts for each video it makes
// smaller (videoCompression.cpp), so that a file which hangs or floods a decoder costs only that
// process. Plain C++: nothing of Qt or of the rest of the program is linked here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace bc::media::transcode {

struct Size {
    int width = 0;
    int height = 0;
};

// The size of the re-encoded picture for a picture shown at display size: a long side over 1920 is
// scaled down to 1920, and each side is rounded to an even number of at least 2.
Size outputSize(Size display);
// Bits per second of the re-encoded picture: 1.2 per pixel, within 800000..4000000.
int64_t videoBitrate(Size output);
inline constexpr int64_t kAudioBitrate = 128000;

// Whether this build encodes H.264 at 1920 x 1080.
bool canEncodeH264();

struct TranscodeEvents {
    std::function<void(double seconds)> duration;           // once the input is open (0: unknown)
    std::function<void(int64_t frames, double progress)> frames; // progress 0..1, or -1 when unknown
};

struct TranscodeOutcome {
    bool written = false; // the MP4 is complete at the output path
    std::string reason;   // why not, when not
};

// Reads input (one of the containers of the program's video files, decoded only by the decoders it
// admits) and writes output as an MP4. Stops with "re-encode was not smaller" as soon as the output
// grows past maxOutputBytes.
TranscodeOutcome transcodeToMp4(const std::string &input, const std::string &output, int64_t maxOutputBytes,
                                const TranscodeEvents &events = {});

// The transcode program's exit codes and its lines on standard output: "duration <seconds>",
// "frames <count> <progress>", and "reason <text>" before kNotWritten.
inline constexpr int kTranscodeWritten = 0;
inline constexpr int kTranscodeNotWritten = 3;
inline constexpr int kTranscodeUsage = 64;
inline constexpr int kProbeCannotEncode = 4;

// The program's work: "--probe" asks canEncodeH264; "<input> <output> <max output bytes>" transcodes.
int runTranscodeProgram(int argc, char **argv);

} // namespace bc::media::transcode
